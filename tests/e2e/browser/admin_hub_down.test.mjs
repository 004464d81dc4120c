// The admin pages that ask the update hub, while the hub fails or cannot be reached: the
// dashboard shows no notices and logs no error in the browser, the upgrade page offers no
// download, in both languages. The notices endpoint itself still answers 502.
import http from 'node:http';
import * as h from './harness.mjs';

// A hub stand-in in this process; mode 'fail' answers 503, 'reset' drops every connection,
// and stop() leaves the port closed (connections refused).
function startHub() {
  const hub = { mode: 'fail' };
  const server = http.createServer((req, res) => {
    if (hub.mode === 'reset') return req.socket.destroy();
    res.writeHead(503, { 'Content-Type': 'text/plain' });
    return res.end('maintenance');
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      hub.port = server.address().port;
      hub.stop = () => new Promise((done) => {
        server.close(() => done());
        server.closeAllConnections();
      });
      resolve(hub);
    });
  });
}

h.runTest('admin_hub_down', async (t) => {
  h.requireTestHubBuild();
  const hub = await startHub();
  let hubOpen = true;
  t.defer(async () => { if (hubOpen) await hub.stop(); });
  const { server, admin } = await h.installedSite(t, { admin: true, env: h.testHubEnv(hub.port) });
  const browser = t.defer(await h.launchBrowser());
  const page = await browser.newPage();
  await browser.context.addCookies(admin.cookies(server.url));
  const ota = h.packs('admin_ota.json');

  for (const mode of ['fail', 'reset', 'refused']) {
    if (mode === 'refused') {
      await hub.stop();
      hubOpen = false;
    } else {
      hub.mode = mode;
    }
    // The endpoint keeps its 502 answer.
    const notices = await page.request.get(`${server.url}/admin/notices-proxy`);
    h.assertEqual(notices.status(), 502, `${mode}: notices answer`);

    await page.goto(`${server.url}/admin`, { waitUntil: 'load' });
    await page.locator('#admin-update-slot[data-notices-checked]').waitFor({ state: 'attached' });
    h.assertEqual(await page.locator('[data-notices]').count(), 0, `${mode}: no notices`);
    h.assertEqual(await page.locator('[data-update-prompt]').count(), 0, `${mode}: no prompt`);

    for (const locale of ['en', 'zh-cn']) {
      await browser.context.addCookies([{ name: 'wq_locale', value: locale, url: server.url }]);
      const checked = page.waitForResponse((r) => r.url().endsWith('/admin/version-check'));
      await page.goto(`${server.url}/admin/software-upgrade`, { waitUntil: 'load' });
      await checked;
      await page.locator('[data-ota-latest]', { hasText: '–' }).waitFor();
      const start = page.locator('[data-ota-start]');
      h.assertEqual(await start.isDisabled(), true, `${mode} ${locale}: download disabled`);
      h.assertEqual(await start.getAttribute('title'), ota[locale]['admin_ota_no_update'], `${mode} ${locale}: why`);
      // Asking again says there is nothing, and the button stays off.
      await page.click('[data-ota-check]');
      await page.locator('[data-ota-message]', { hasText: ota[locale]['admin_ota_no_update'] }).waitFor();
      h.assertEqual(await start.isDisabled(), true, `${mode} ${locale}: still disabled`);
    }
    await h.screenshot(page, `upgrade-hub-${mode}`);
  }
  h.assertEqual(JSON.stringify(browser.problems), '[]', 'page problems');
});
