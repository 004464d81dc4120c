// The update prompt and the hub notices on the admin dashboard, against a hub stand-in in
// this process (the test build's server asks http://hub.tilvar.test, pointed here).
import fs from 'node:fs';
import http from 'node:http';
import * as h from './harness.mjs';

function startHub() {
  const seen = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://hub.tilvar.test');
    seen.push(url.pathname);
    res.writeHead(200, { 'Content-Type': 'application/json' });
    if (url.pathname === '/api/v1/version') {
      return res.end(JSON.stringify({ success: true, message: '', data: { latest: '3.49.5', has_update: true } }));
    }
    if (url.pathname === '/api/v1/notices') {
      return res.end(JSON.stringify({
        success: true,
        data: [{ title: '<img src=x onerror=alert(1)>', content: 'Maintenance <b>tonight</b>' }],
      }));
    }
    return res.end('{}');
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ port: server.address().port, seen, stop: () => server.close() }));
  });
}

h.runTest('admin_updates', async (t) => {
  h.requireTestHubBuild();
  const hub = t.defer(await startHub());
  const { project, server, admin } = await h.installedSite(t, { admin: true, env: h.testHubEnv(hub.port) });
  const browser = t.defer(await h.launchBrowser());
  const page = await browser.newPage();
  let dialogs = 0;
  page.on('dialog', (d) => { dialogs += 1; d.dismiss(); });

  for (const [locale, title] of [['en', 'A new version is available'], ['zh-cn', '有新版本可用']]) {
    await browser.context.clearCookies();
    await browser.context.addCookies([...admin.cookies(server.url), { name: 'wq_locale', value: locale, url: server.url }]);
    // A fresh process state for the prompt: no dismissal yet for this language's round.
    fs.rmSync(project.path('cache/version_dismiss.json'), { force: true });
    await page.goto(`${server.url}/admin`, { waitUntil: 'load' });
    const prompt = page.locator('[data-update-prompt]');
    await prompt.waitFor();
    h.assert((await prompt.innerText()).includes(title), `prompt title ${locale}`);
    h.assert((await prompt.innerText()).includes('3.49.5'), 'prompt names the version');
    const notice = page.locator('[data-notices] li').first();
    await notice.waitFor();
    h.assert((await notice.innerText()).includes('<img src=x onerror=alert(1)>'), 'notice shown as text');
    h.assertEqual(await page.locator('[data-notices] img, [data-notices] b').count(), 0, 'no markup from the hub');
    await h.screenshot(page, `dashboard-prompt-${locale}`);

    // Skip this version: gone now and after a reload.
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/admin/version-dismiss')),
      page.click('[data-dismiss-version]'),
    ]);
    h.assertEqual((await answer.json()).message, 'ok', 'dismiss answer');
    h.assertEqual(await prompt.count(), 0, 'prompt removed');
    await page.goto(`${server.url}/admin`, { waitUntil: 'load' });
    await page.locator('#admin-update-slot[data-update-checked]').waitFor({ state: 'attached' });
    h.assertEqual(await page.locator('[data-update-prompt]').count(), 0, 'no prompt after dismissing');
    await h.screenshot(page, `dashboard-dismissed-${locale}`);
  }
  h.assertEqual(dialogs, 0, 'no script ran from a notice');
  h.assertEqual(JSON.stringify(browser.problems), '[]', 'page problems');
});
