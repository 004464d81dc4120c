// Browser walk through the whole installation wizard on a fresh project directory: language,
// agreement, database settings, schema import, administrator, then the self-restart into
// installed mode (in place: the same process) and the installed home page. Messages show in
// the chosen language, follow a language switch, and an invalid field is never sent.
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';

// Our server processes running from dir.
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
  // The restart happens in place, so any other server running from the project directory at
  // the end is a stray (and the test has failed on it). It is killed outright; nothing after
  // waits for it to be gone: the database drop waits for its connections by itself.
  t.defer(() => {
    for (const pid of serversIn(dir)) if (pid !== server.process.pid) process.kill(pid, 'SIGKILL');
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
  let dbText = await page.locator('#dbResult').innerText();
  h.assert(dbText.startsWith('The database connection failed.'), `English failure shown: ${dbText}`);
  h.assert(await page.locator('#dbNext').isDisabled(), 'next stays off after a failed test');
  // Switching the language re-renders the message on screen; the driver's own text stays as detail.
  await page.selectOption('#langSelect', 'zh-cn');
  await page.waitForFunction(() => document.querySelector('#dbResult').innerText.startsWith('数据库连接失败'));
  dbText = await page.locator('#dbResult').innerText();
  h.assert(!dbText.includes('The database connection failed'), `no English left after the switch: ${dbText}`);
  await h.screenshot(page, 'wizard-database-failed-zh-cn');
  // The Chinese wizard shows its own text for a refused connection too.
  await page.click('#dbTest');
  await page.locator('#dbResult.bad').waitFor();
  await page.waitForFunction(() => document.querySelector('#dbResult').innerText.startsWith('数据库连接失败'));
  await page.selectOption('#langSelect', 'en');
  await page.waitForFunction(() => document.querySelector('#dbResult').innerText.startsWith('The database connection failed.'));
  // An invalid port is not sent.
  let sent = 0;
  const countCheck = (req) => {
    if (req.url().endsWith('/api/install/check-config') && req.method() === 'POST') sent++;
  };
  page.on('request', countCheck);
  await page.fill('#dbPort', '99999');
  await page.click('#dbTest');
  await page.waitForFunction(() => document.querySelector('#dbResult').innerText.includes('1 to 65535'));
  h.assertEqual(await page.getAttribute('#dbPort', 'aria-invalid'), 'true', 'port marked invalid');
  h.assertEqual(sent, 0, 'check-config requests with an invalid port');
  page.off('request', countCheck);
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

  // Administrator: an invalid site address is not sent; a weak password is refused by the
  // server and explained in English; then the real one.
  h.assertEqual(await page.inputValue('#siteURL'), `${server.url}/`, 'site URL proposal');
  let installPosts = 0;
  page.on('request', (req) => {
    if (req.url().endsWith('/api/install') && req.method() === 'POST') installPosts++;
  });
  await page.fill('#adminUser', 'admin');
  await page.fill('#adminEmail', 'admin@example.test');
  await page.fill('#adminPass', 'password1');
  await page.fill('#adminPass2', 'password1');
  await page.fill('#siteURL', 'ftp://monitor.example.test/');
  await page.click('#installRun');
  await page.locator('#adminResult.bad').waitFor();
  h.assert((await page.locator('#adminResult').innerText()).includes('full http:// or https:// address'), 'site address refused');
  h.assertEqual(await page.getAttribute('#siteURL', 'aria-invalid'), 'true', 'site address marked invalid');
  h.assertEqual(installPosts, 0, 'install requests with an invalid site address');
  await page.fill('#siteURL', `${server.url}/`);
  await page.click('#installRun');
  await page.waitForFunction(() => document.querySelector('#adminResult').innerText.includes('too easy to guess'));
  const weak = await page.locator('#adminResult').innerText();
  h.assert(weak.startsWith('The password was refused.'), `weak password message: ${weak}`);
  h.assert(!/[\u4e00-\u9fff]/.test(weak), `no Chinese in the English wizard: ${weak}`);
  h.assertEqual(installPosts, 1, 'install requests');
  await page.fill('#adminPass', 'Wizard-2026!');
  await page.fill('#adminPass2', 'Wizard-2026!');
  await h.screenshot(page, 'wizard-admin');
  await page.click('#installRun');

  // Done: the server restarts itself; the page waits for it and offers the home page.
  await page.locator('#step6').waitFor();
  h.assertEqual(await page.locator('#doneUser').innerText(), 'admin', 'summary user');
  await page.locator('#goHome:not([disabled])').waitFor({ timeout: 30000 });
  await h.screenshot(page, 'wizard-done');
  // The restart replaced the process image in place: the process that was started still serves.
  h.assertEqual(server.exited(), null, 'the started process is still running');
  h.assertEqual(JSON.stringify(serversIn(dir)), JSON.stringify([server.process.pid]), 'one server, same pid');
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
