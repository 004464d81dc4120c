// The software-upgrade page: start a package download from the hub stand-in in this process,
// watch the progress, cancel and resume, verify and delete the package, in both languages.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import * as h from './harness.mjs';

const pkgPath = '/pkg/tilvar-3.49.5.zip';
const content = crypto.randomBytes(400 * 1024);
const sha = crypto.createHash('sha256').update(content).digest('hex');

function startHub() {
  const ranges = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://hub.tilvar.test');
    if (url.pathname === '/api/v1/version') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ success: true, message: '', data: {
        latest: '3.49.5', has_update: true, package_url: `http://hub.tilvar.test${pkgPath}`,
        package_sha256: sha, package_size: content.length, package_product: 'tilvar', package_edition: 'free' } }));
    }
    if (url.pathname === '/api/v1/notices') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end('{"success":true,"data":[]}');
    }
    if (url.pathname !== pkgPath) { res.writeHead(404); return res.end(); }
    const range = req.headers.range || '';
    ranges.push(range);
    const from = range.startsWith('bytes=') ? parseInt(range.slice(6), 10) : 0;
    const body = content.subarray(from);
    const headers = { 'Content-Type': 'application/zip', 'Content-Length': String(body.length) };
    if (from > 0) headers['Content-Range'] = `bytes ${from}-${content.length - 1}/${content.length}`;
    res.writeHead(from > 0 ? 206 : 200, headers);
    // A scripted pace, so that the progress can be watched: 16 KiB every 100 ms.
    let at = 0;
    const timer = setInterval(() => {
      if (res.destroyed || at >= body.length) { clearInterval(timer); return res.end(); }
      res.write(body.subarray(at, at + 16384));
      at += 16384;
    }, 100);
    res.on('close', () => clearInterval(timer));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ port: server.address().port, ranges, stop: () => server.close() }));
  });
}

h.runTest('admin_upgrade', async (t) => {
  h.requireTestHubBuild();
  const hub = t.defer(await startHub());
  const { project, server, admin } = await h.installedSite(t, { admin: true, env: h.testHubEnv(hub.port) });
  const browser = t.defer(await h.launchBrowser());
  const page = await browser.newPage();
  page.on('dialog', (d) => d.accept());
  const state = page.locator('[data-ota-state]');

  await browser.context.addCookies([...admin.cookies(server.url), { name: 'wq_locale', value: 'en', url: server.url }]);
  await page.goto(`${server.url}/admin/software-upgrade`, { waitUntil: 'load' });
  await page.locator('[data-ota-latest]', { hasText: '3.49.5' }).waitFor();
  h.assertEqual(await page.locator('[data-ota-start]').isEnabled(), true, 'download offered');
  await page.locator('[data-ota-files-empty]').waitFor();

  await page.click('[data-ota-start]');
  await page.locator('[data-ota-state][data-state="running"]').waitFor();
  await page.waitForFunction(() => document.querySelector('[data-ota-progress]').value > 0);
  h.assertEqual(await state.innerText(), 'Downloading', 'running text');
  await h.screenshot(page, 'download-running');

  await page.click('[data-ota-cancel]');
  await page.locator('[data-ota-state][data-state="paused"]').waitFor();
  h.assertEqual(await state.innerText(), 'Paused', 'paused text');
  const kept = await page.locator('[data-ota-progress]').evaluate((el) => el.value);
  h.assert(kept > 0 && kept < 100, `progress kept at ${kept}`);
  await page.locator('[data-ota-file-row="tilvar-3.49.5.zip.part"]').waitFor();

  // Resume: a retry of a task that is still ending is refused; click until it is accepted.
  for (let i = 0; ; i += 1) {
    await page.click('[data-ota-resume]');
    try {
      await page.locator('[data-ota-state][data-state="running"]').waitFor({ timeout: 1000 });
      break;
    } catch (e) {
      if (i >= 10) throw e;
    }
  }
  await page.locator('[data-ota-state][data-state="done"]').waitFor({ timeout: 30000 });
  h.assert(hub.ranges.some((r) => /^bytes=[1-9]\d*-$/.test(r)), `resumed with a range: ${hub.ranges}`);
  const row = page.locator('[data-ota-file-row="tilvar-3.49.5.zip"]');
  await row.waitFor();
  h.assertEqual(fs.readFileSync(project.path('tilvar-3.49.5.zip')).equals(content), true, 'package bytes');

  await row.locator('[data-ota-sha]').fill(sha.toUpperCase());
  await row.locator('[data-ota-verify]').click();
  const result = row.locator('[data-ota-verify-result]');
  await result.waitFor();
  h.assert((await result.innerText()).includes('SHA-256 matches'), 'verified');
  // The row's two buttons stand apart, so a click meant for one cannot land on the other.
  const [verifyBox, deleteBox] = [await row.locator('[data-ota-verify]').boundingBox(),
    await row.locator('[data-ota-delete]').boundingBox()];
  h.assert(deleteBox.x - (verifyBox.x + verifyBox.width) >= 4 || deleteBox.y >= verifyBox.y + verifyBox.height,
    'verify and delete buttons apart');
  await h.screenshot(page, 'download-verified');

  await browser.context.addCookies([{ name: 'wq_locale', value: 'zh-cn', url: server.url }]);
  await page.goto(`${server.url}/admin/software-upgrade`, { waitUntil: 'load' });
  await page.locator('[data-ota-state][data-state="done"]').waitFor();
  h.assertEqual(await state.innerText(), '下载完成', 'done text zh-cn');
  const zhRow = page.locator('[data-ota-file-row="tilvar-3.49.5.zip"]');
  await zhRow.locator('[data-ota-verify]').click();
  await zhRow.locator('[data-ota-verify-result]').waitFor();
  await zhRow.locator('[data-ota-delete]').click();
  await page.locator('[data-ota-files-empty]').waitFor();
  h.assertEqual(fs.existsSync(project.path('tilvar-3.49.5.zip')), false, 'package deleted');
  await page.click('[data-ota-dismiss]');
  await page.locator('[data-ota-state][data-state="idle"]').waitFor();
  h.assertEqual(await state.innerText(), '无下载任务', 'idle text zh-cn');
  await h.screenshot(page, 'download-deleted-zh');
  h.assertEqual(JSON.stringify(browser.problems), '[]', 'page problems');
});
