// Browser walk through the whole installation wizard on a fresh project directory: language,
// agreement, database settings, schema import, administrator, then the self-restart into
// installed mode and the installed home page.
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';

// Our server processes running from dir (the relaunched one is not a child of this test).
function serversIn(dir) {
  const bin = fs.realpathSync(h.serverBinary);
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readlinkSync(`/proc/${name}/exe`) !== bin) continue;
      if (fs.readlinkSync(`/proc/${name}/cwd`) !== dir) continue;
      out.push(Number(name));
    } catch {
      // gone or not ours to read
    }
  }
  return out;
}

async function untranslated(page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll('[data-i18n]'))
      .filter((el) => el.textContent.trim() === '' || el.textContent === el.getAttribute('data-i18n'))
      .map((el) => el.getAttribute('data-i18n')),
  );
}

h.runTest('install_wizard', async (t) => {
  const db = t.defer(await h.createDatabase({ schema: false }));
  const project = t.defer(h.makeProject());
  const dir = fs.realpathSync(project.dir);
  const port = await h.freePort();
  project.writeConfig({ server: { host: '127.0.0.1', port } });
  const server = t.defer(await h.startServer({ project }));
  // Whatever runs from the project directory at the end (the relaunched server) is stopped.
  t.defer(async () => {
    for (const pid of serversIn(dir)) {
      if (pid === server.process.pid) continue;
      process.kill(pid, 'SIGTERM');
      for (let i = 0; i < 100 && fs.existsSync(`/proc/${pid}`); i++) await new Promise((r) => setTimeout(r, 50));
    }
  });
  const browser = t.defer(await h.launchBrowser());
  const page = await browser.newPage();

  // Both languages render every text.
  await page.goto(`${server.url}/install?lang=zh-cn`, { waitUntil: 'load' });
  h.assertEqual(await page.locator('#step1 h1').innerText(), '选择语言', 'Chinese heading');
  h.assertEqual((await untranslated(page)).join(','), '', 'untranslated keys (zh-cn)');
  await h.screenshot(page, 'wizard-language-zh-cn');
  await page.goto(`${server.url}/install?lang=EN-us`, { waitUntil: 'load' });
  h.assertEqual(await page.getAttribute('html', 'lang'), 'en', 'html lang');
  h.assertEqual(await page.locator('#step1 h1').innerText(), 'Choose your language', 'English heading');
  h.assertEqual((await untranslated(page)).join(','), '', 'untranslated keys (en)');
  const cookie = (await browser.context.cookies(server.url)).find((c) => c.name === 'tl_install_lang');
  h.assertEqual(cookie && cookie.value, 'en', 'tl_install_lang cookie');

  // Agreement.
  await page.click('#langNext');
  await page.locator('#agreementText h2').first().waitFor();
  h.assert((await page.locator('#agreementText').innerText()).includes('No warranty'), 'agreement text shown');
  h.assert(await page.locator('#agreeNext').isDisabled(), 'next waits for the agreement');
  await page.check('#agreeBox');
  await h.screenshot(page, 'wizard-agreement');
  await page.click('#agreeNext');

  // Database: a wrong port first, then the real settings.
  await page.locator('#dbHost').waitFor();
  await page.waitForFunction(() => document.querySelector('#dbHost').value !== '');
  await page.fill('#dbHost', db.host);
  await page.fill('#dbPort', '1');
  await page.fill('#dbUser', db.user);
  await page.fill('#dbPass', db.password);
  await page.fill('#dbName', db.name);
  await page.click('#dbTest');
  await page.locator('#dbResult.bad').waitFor();
  h.assert((await page.locator('#dbResult').innerText()).includes('Database connection failed'), 'failure shown');
  h.assert(await page.locator('#dbNext').isDisabled(), 'next stays off after a failed test');
  await page.fill('#dbPort', String(db.port));
  await page.click('#dbTest');
  await page.locator('#dbResult.ok').waitFor();
  await h.screenshot(page, 'wizard-database');
  await page.click('#dbNext');

  // Schema import with its record list.
  page.once('dialog', (d) => d.accept());
  await page.click('#importRun');
  await page.locator('#importResult.ok').waitFor({ timeout: 60000 });
  const records = await page.locator('#importRecords li').allInnerTexts();
  h.assert(records.length >= 5, `record list, got ${records.length}`);
  h.assert(records[0].startsWith('[1] ✓ OK: CREATE TABLE tl_'), `first record ${records[0]}`);
  await h.screenshot(page, 'wizard-import');
  await page.click('#importNext');

  // Administrator: a weak password is refused by the server, then the real one.
  h.assertEqual(await page.inputValue('#siteURL'), `${server.url}/`, 'site URL proposal');
  await page.fill('#adminUser', 'admin');
  await page.fill('#adminEmail', 'admin@example.test');
  await page.fill('#adminPass', 'password1');
  await page.fill('#adminPass2', 'password1');
  await page.click('#installRun');
  await page.locator('#adminResult.bad').waitFor();
  h.assert((await page.locator('#adminResult').innerText()).includes('加密密码失败'), 'weak password refused');
  await page.fill('#adminPass', 'Wizard-2026!');
  await page.fill('#adminPass2', 'Wizard-2026!');
  await h.screenshot(page, 'wizard-admin');
  await page.click('#installRun');

  // Done: the server restarts itself; the page waits for it and offers the home page.
  await page.locator('#step6').waitFor();
  h.assertEqual(await page.locator('#doneUser').innerText(), 'admin', 'summary user');
  await page.locator('#goHome:not([disabled])').waitFor({ timeout: 30000 });
  await h.screenshot(page, 'wizard-done');
  const exited = server.exited();
  h.assert(exited && exited.code === 0, `old process ended by itself: ${JSON.stringify(exited)}`);
  const [res] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#goHome')]);
  h.assertEqual(res.status(), 200, 'installed home page status');
  h.assertEqual(new URL(page.url()).pathname, '/', 'home path');
  await page.locator('h1').first().waitFor();
  h.assert(!(await page.content()).includes('__TL_INSTALL'), 'not the wizard page');
  await h.screenshot(page, 'installed-home');

  const problems = browser.problems.filter((p) => p.kind === 'pageerror');
  h.assertEqual(JSON.stringify(problems), '[]', 'script errors');
  const cfg = JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
  h.assertEqual(cfg.admin.username, 'admin', 'admin.username');
  h.assertEqual(cfg.app.item_url_secret.length, 55, 'secret length');
  h.assert(fs.existsSync(path.join(dir, 'cache/install.lock')), 'lock written');
});
