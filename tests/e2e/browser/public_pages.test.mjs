// Browser test of the public pages: the footer leads to the five pages in both languages,
// each with its shipped title, and the cookie notice of the compliance settings is accepted
// once and stays away afterwards.
import * as h from './harness.mjs';

const stems = ['help', 'terms', 'privacy', 'contact', 'about'];

function shippedTitle(locale, stem) {
  return h.packs(`public/${stem}.json`)[locale]['page.title'];
}

h.runTest('public_pages', async (t) => {
  const { server } = await h.installedSite(t, {
    setup: ({ project }) => project.write('cache/compliance_settings.json', JSON.stringify({ enabled: true })),
  });
  const { browser, page } = await h.browserFor(t, server);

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
