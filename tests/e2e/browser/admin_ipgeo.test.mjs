// The IP-library page: check the hub stand-in in this process, download and install the v4
// database, follow the progress and see the new status, in both languages.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import * as h from './harness.mjs';

// A one-range IPv4 xdb file (structure 3) as the reader expects it.
function xdbV4(region) {
  const header = 256, vector = 65536 * 8;
  const regionBytes = Buffer.from(region, 'utf8');
  const regionPtr = header + vector;
  const entryPtr = regionPtr + regionBytes.length;
  const b = Buffer.alloc(entryPtr + 14);
  b.writeUInt16LE(3, 0);
  b.writeUInt16LE(1, 2);
  b.writeUInt32LE(1700000000, 4);
  b.writeUInt32LE(entryPtr, 8);
  b.writeUInt32LE(entryPtr, 12);
  b.writeUInt16LE(4, 16);
  b.writeUInt16LE(4, 18);
  regionBytes.copy(b, regionPtr);
  b.writeUInt32LE(((8 << 24) | (8 << 16) | (8 << 8) | 0) >>> 0, entryPtr);
  b.writeUInt32LE(((8 << 24) | (8 << 16) | (8 << 8) | 255) >>> 0, entryPtr + 4);
  b.writeUInt16LE(regionBytes.length, entryPtr + 8);
  b.writeUInt32LE(regionPtr, entryPtr + 10);
  const slot = header + (8 * 256 + 8) * 8;
  b.writeUInt32LE(entryPtr, slot);
  b.writeUInt32LE(entryPtr, slot + 4);
  return b;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const x of buf) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A zip archive with one stored entry.
function zipOne(name, data) {
  const n = Buffer.from(name, 'utf8');
  const crc = crc32(data);
  const local = Buffer.alloc(30);
  local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt32LE(crc, 14);
  local.writeUInt32LE(data.length, 18); local.writeUInt32LE(data.length, 22); local.writeUInt16LE(n.length, 26);
  const central = Buffer.alloc(46);
  central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(20, 4); central.writeUInt16LE(20, 6);
  central.writeUInt32LE(crc, 16); central.writeUInt32LE(data.length, 20); central.writeUInt32LE(data.length, 24);
  central.writeUInt16LE(n.length, 28);
  const cdOffset = 30 + n.length + data.length;
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(1, 8); end.writeUInt16LE(1, 10);
  end.writeUInt32LE(46 + n.length, 12); end.writeUInt32LE(cdOffset, 16);
  return Buffer.concat([local, n, data, central, n, end]);
}

const zip = zipOne('ip2region_v4.xdb', xdbV4('中国|北京|北京市|联通|CN'));
const sha = crypto.createHash('sha256').update(zip).digest('hex');

function startHub() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://hub.tilvar.test');
    if (url.pathname === '/api/v1/ipgeo') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      const data = url.searchParams.get('kind') === 'v4' ? {
        kind: 'v4', release_date: '2026-12-01', published_at: 1764547200, filename: 'ip2region_v4.zip',
        package_url: 'http://hub.tilvar.test/ipgeo/ip2region_v4.zip', sha256: sha, size_bytes: zip.length,
        title: 'ip2region IPv4' } : null;
      return res.end(JSON.stringify({ success: true, message: '', data }));
    }
    if (url.pathname === '/ipgeo/ip2region_v4.zip') {
      res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': String(zip.length) });
      // A scripted pace, so that the download is seen running: 64 KiB every 100 ms.
      let at = 0;
      const timer = setInterval(() => {
        if (res.destroyed || at >= zip.length) { clearInterval(timer); return res.end(); }
        res.write(zip.subarray(at, at + 65536));
        at += 65536;
      }, 100);
      return res.on('close', () => clearInterval(timer));
    }
    res.writeHead(404);
    return res.end();
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ port: server.address().port, stop: () => server.close() }));
  });
}

h.runTest('admin_ipgeo', async (t) => {
  h.requireTestHubBuild();
  const hub = t.defer(await startHub());
  const { project, server, admin } = await h.installedSite(t, { admin: true, env: h.testHubEnv(hub.port) });
  const browser = t.defer(await h.launchBrowser());
  const page = await browser.newPage();
  const v4 = page.locator('[data-ipgeo-kind="v4"]');
  const v6 = page.locator('[data-ipgeo-kind="v6"]');

  await browser.context.addCookies([...admin.cookies(server.url), { name: 'wq_locale', value: 'en', url: server.url }]);
  await page.goto(`${server.url}/admin/ipgeo-upgrade`, { waitUntil: 'load' });
  await v4.locator('[data-ipgeo-hub][data-status="missing"]').waitFor();
  h.assert((await v4.locator('[data-ipgeo-hub]').innerText()).includes('Not installed'), 'missing text');
  h.assertEqual(await v4.locator('[data-ipgeo-size]').innerText(), 'not found', 'no file yet');
  await v6.locator('[data-ipgeo-hub]', { hasText: 'No database offered' }).waitFor();
  h.assertEqual(await v6.locator('[data-ipgeo-download]').isVisible(), false, 'nothing to download for v6');

  await v4.locator('[data-ipgeo-download]').click();
  await page.locator('[data-ipgeo-state][data-state="running"]').waitFor();
  await h.screenshot(page, 'ipgeo-running');
  await page.locator('[data-ipgeo-state][data-state="done"]').waitFor({ timeout: 30000 });
  h.assertEqual(await page.locator('[data-ipgeo-progress]').evaluate((el) => el.value), 100, 'progress full');
  await v4.locator('[data-ipgeo-hub][data-status="latest"]').waitFor();
  h.assert((await v4.locator('[data-ipgeo-hub]').innerText()).includes('Up to date'), 'latest text');
  await v4.locator('[data-ipgeo-size]', { hasText: 'KB' }).waitFor();
  h.assertEqual(fs.readFileSync(project.path('data/ip2region/ip2region_v4.xdb')).equals(xdbV4('中国|北京|北京市|联通|CN')),
    true, 'installed bytes');
  await h.screenshot(page, 'ipgeo-done');

  await browser.context.addCookies([{ name: 'wq_locale', value: 'zh-cn', url: server.url }]);
  await page.goto(`${server.url}/admin/ipgeo-upgrade`, { waitUntil: 'load' });
  await v4.locator('[data-ipgeo-hub][data-status="latest"]').waitFor();
  h.assert((await v4.locator('[data-ipgeo-hub]').innerText()).includes('已是最新'), 'latest text zh-cn');
  await page.locator('[data-ipgeo-state][data-state="done"]').waitFor();
  h.assertEqual(await page.locator('[data-ipgeo-state]').innerText(), '已安装', 'done text zh-cn');
  await page.click('[data-ipgeo-dismiss]');
  await page.locator('[data-ipgeo-state][data-state="idle"]').waitFor();
  h.assertEqual(await page.locator('[data-ipgeo-state]').innerText(), '无下载任务', 'idle text zh-cn');
  await h.screenshot(page, 'ipgeo-zh');
  h.assertEqual(JSON.stringify(browser.problems), '[]', 'page problems');
});
