// Browser test of the browser icon and the custom code: an administrator uploads an icon on
// the system page and resets it, and saves footer HTML that then shows on the home page but
// not in the admin console, in English and Chinese.
import fs from 'node:fs';
import zlib from 'node:zlib';
import * as h from './harness.mjs';

// A real 32×32 PNG of one colour.
function png(w, hgt, [r, g, b]) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const x of buf) c = table[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(hgt, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: w }, () => [r, g, b]).flat())]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(Array.from({ length: hgt }, () => row)))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

h.runTest('admin_content', async (t) => {
  const db = t.defer(await h.createDatabase({ schema: true }));
  const admin = db.addUser({ username: 'admin', role: 1, email: 'admin@example.test' });
  const project = t.defer(h.makeProject());
  const port = await h.freePort();
  project.writeConfig(h.installedConfig({ port, db }));
  project.writeLock();
  const iconFile = project.path('icon.png');
  fs.writeFileSync(iconFile, png(32, 32, [20, 120, 220]));
  const server = t.defer(await h.startServer({ project }));
  const browser = t.defer(await h.launchBrowser());
  await browser.context.addCookies(admin.cookies(server.url));
  const page = await browser.newPage();
  const text = {
    en: JSON.parse(fs.readFileSync(project.path('language/en/admin_content.json'), 'utf8')),
    'zh-cn': JSON.parse(fs.readFileSync(project.path('language/zh-cn/admin_content.json'), 'utf8')),
  };

  for (const locale of ['en', 'zh-cn']) {
    const tx = text[locale];
    await page.goto(`${server.url}/admin/settings/system?wq_locale=${locale}`, { waitUntil: 'load' });
    const fav = page.locator('#favicon-settings');
    await fav.locator('[data-favicon-file]').setInputFiles(iconFile);
    await fav.locator('[data-favicon-upload]').click();
    const msg = fav.locator('[data-favicon-message]');
    await page.waitForFunction((s) => document.querySelector('#favicon-settings [data-favicon-message]').textContent === s,
      tx['admin.favicon.updated']);
    const href = await page.getAttribute('link[rel="icon"]', 'href');
    h.assert(/^\/favicon\.ico\?v=\d+$/.test(href), `icon link ${href}`);
    h.assertEqual(await fav.locator('[data-favicon-state]').innerText(), tx['admin.favicon.current_custom'], 'state');
    await page.waitForFunction(() => {
      const img = document.querySelector('[data-favicon-preview]');
      return img.complete && img.naturalWidth === 32;
    });
    const served = await page.request.get(`${server.url}/favicon.ico`);
    h.assertEqual(served.headers()['content-type'], 'image/png', 'served type');
    await h.screenshot(page, `favicon-${locale}`);

    // A fresh page links the new icon.
    await page.reload({ waitUntil: 'load' });
    h.assertEqual(await page.getAttribute('link[rel="icon"]', 'type'), 'image/png', 'icon type after reload');

    await page.locator('#favicon-settings [data-favicon-reset]').click();
    await page.waitForFunction((s) => document.querySelector('#favicon-settings [data-favicon-message]').textContent === s,
      tx['admin.favicon.reset_done']);
    h.assertEqual(await msg.getAttribute('role'), 'status', 'reset notice');
    h.assertEqual(await page.getAttribute('link[rel="icon"]', 'type'), 'image/x-icon', 'built-in type');

    // Footer HTML through the custom-code page.
    await page.goto(`${server.url}/admin/site-embed`, { waitUntil: 'load' });
    const save = page.locator('[data-embed-save]');
    await page.waitForFunction(() => !document.querySelector('[data-embed-save]').disabled);
    const marker = `embed-${locale}`;
    await page.fill('#custom_footer_html', `<div class="tl-embed-test" id="${marker}">Hello ${locale}</div>`);
    await page.fill('#custom_meta_html', `<meta name="tl-test" content="${marker}">`);
    await save.click();
    const saved = page.locator('#site-embed-form [data-form-message]');
    await saved.waitFor({ state: 'visible' });
    h.assertEqual(await saved.innerText(), tx['admin.msg.embed_saved'], `embed saved ${locale}`);
    h.assertEqual(await page.locator(`#${marker}`).count(), 0, 'no footer HTML in the admin console');
    await h.screenshot(page, `site-embed-${locale}`);

    // A refused piece is reported in the page.
    await page.fill('#custom_footer_html', '<iframe src="https://x.example"></iframe>');
    await save.click();
    await page.waitForFunction(() => document.querySelector('#site-embed-form [data-form-message]').textContent.includes('forbidden'));

    await page.goto(`${server.url}/`, { waitUntil: 'load' });
    h.assertEqual(await page.locator(`#${marker}`).innerText(), `Hello ${locale}`, 'footer HTML on the home page');
    h.assertEqual(await page.getAttribute('meta[name="tl-test"]', 'content'), marker, 'head HTML on the home page');
    await h.screenshot(page, `home-embed-${locale}`);
  }

  // The refused iframe save answers 400 in the console.
  const problems = browser.problems.filter((p) => !(p.url.endsWith('/api/admin/site-embed') && p.text.includes('400')));
  h.assertEqual(JSON.stringify(problems), '[]', 'page problems');
});
