// Browser test of the public pages: the footer leads to the five pages in both languages,
// each with its shipped title, and the cookie notice of the compliance settings is accepted
// once and stays away afterwards.
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';

const stems = ['help', 'terms', 'privacy', 'contact', 'about'];

function shippedTitle(locale, stem) {
  const file = path.join(h.sourceDir, 'site', 'language', locale, 'public', `${stem}.json`);
  return JSON.parse(fs.readFileSync(file, 'utf8'))['page.title'];
}

h.runTest('public_pages', async (t) => {
  const db = t.defer(await h.createDatabase({ schema: true }));
  const project = t.defer(h.makeProject());
  const port = await h.freePort();
  project.writeConfig(h.installedConfig({ port, db }));
  project.writeLock();
  project.write('cache/compliance_settings.json', JSON.stringify({ enabled: true }));
  const server = t.defer(await h.startServer({ project }));
  const browser = t.defer(await h.launchBrowser());
  const page = await browser.newPage();

  await page.goto(`${server.url}/`, { waitUntil: 'load' });
  const notice = page.locator('#cookie-consent');
  await notice.waitFor({ state: 'visible' });
  await h.screenshot(page, 'cookie-notice');
  await notice.locator('[data-cookie-accept]').click();
  await notice.waitFor({ state: 'hidden' });

  for (const locale of ['en', 'zh-cn']) {
    await page.goto(`${server.url}/?wq_locale=${locale}`, { waitUntil: 'load' });
    for (const stem of stems) {
      const link = page.locator(`footer a[href="/${stem}"]`).first();
      const [res] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), link.click()]);
      h.assertEqual(res.status(), 200, `${locale} /${stem} status`);
      h.assertEqual(new URL(page.url()).pathname, `/${stem}`, `${locale} /${stem} address`);
      h.assertEqual(await page.locator('article h1').innerText(), shippedTitle(locale, stem), `${locale} ${stem} title`);
      h.assert(!(await notice.isVisible()), `the accepted notice stays away on ${locale} /${stem}`);
      await h.screenshot(page, `${stem}-${locale}`);
    }
    // The compliance links of the footer lead to the sections of the privacy page.
    await page.locator('footer a[href="/privacy#ccpa"]').click();
    await page.locator('section#ccpa h2').waitFor();
    h.assert(await page.locator('section#data-rights h2').isVisible(), `${locale} data-rights section`);
  }
  h.assertEqual(JSON.stringify(browser.problems), '[]', 'page problems');
});
