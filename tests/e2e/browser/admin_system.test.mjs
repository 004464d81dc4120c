// Browser test of the system settings page: an administrator uploads a site logo, sets the
// user-area logo colours, saves, and sees both logos in the headers, in English and Chinese.
import fs from 'node:fs';
import zlib from 'node:zlib';
import * as h from './harness.mjs';

// A real w×h PNG of one colour (RGB), so the browser can draw it.
function png(w, hgt, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const x of buf) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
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
  const raw = Buffer.concat(Array.from({ length: hgt }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

h.runTest('admin_system', async (t) => {
  const db = t.defer(await h.createDatabase({ schema: true }));
  const admin = db.addUser({ username: 'admin', role: 1, email: 'admin@example.test' });
  const project = t.defer(h.makeProject());
  const port = await h.freePort();
  project.writeConfig(h.installedConfig({ port, db }));
  project.writeLock();
  const logoFile = project.path('upload-logo.png');
  fs.writeFileSync(logoFile, png(120, 36, [200, 40, 40]));
  const server = t.defer(await h.startServer({ project }));
  const browser = t.defer(await h.launchBrowser());
  await browser.context.addCookies(admin.cookies(server.url));
  const page = await browser.newPage();
  const packs = {
    en: JSON.parse(fs.readFileSync(project.path('language/en/admin_system.json'), 'utf8')),
    'zh-cn': JSON.parse(fs.readFileSync(project.path('language/zh-cn/admin_system.json'), 'utf8')),
  };
  const config = () => JSON.parse(fs.readFileSync(project.path('config.json'), 'utf8'));

  for (const locale of ['en', 'zh-cn']) {
    const text = packs[locale];
    await page.goto(`${server.url}/admin/settings/system?wq_locale=${locale}`, { waitUntil: 'load' });
    h.assertEqual(await page.locator('.app-topbar .title').innerText(), text['admin.page.settings_system'], 'title');

    // Upload without choosing a file: the translated refusal.
    const site = page.locator('#site-logo');
    await site.locator('[data-logo-upload]').click();
    await site.locator('[data-logo-message]').waitFor({ state: 'visible' });
    h.assertEqual(await site.locator('[data-logo-message]').innerText(), text['admin.logo.err_select'], 'no file');

    // Upload the site logo: the form switches to the image and previews it.
    await site.locator('[data-logo-file]').setInputFiles(logoFile);
    await site.locator('[data-logo-upload]').click();
    await page.waitForFunction((s) => document.querySelector('#site-logo [data-logo-message]').textContent === s,
      text['admin.logo.uploaded']);
    h.assertEqual(await page.inputValue('#logo'), '/cache/logo/site_logo.png', 'address in the form');
    h.assert(await site.locator('[data-logo-type][value=image]').isChecked(), 'image kind chosen');
    await site.locator('[data-logo-preview] img').waitFor();

    // The user-area logo: text with an icon in colours.
    const user = page.locator('#user-logo');
    await user.locator('[data-logo-type][value=text]').check();
    await page.fill('#user_logo', locale === 'en' ? 'My Desk' : '我的监控');
    await page.fill('#user_logo_icon', 'bxs-star');
    await page.fill('#user_logo_icon_color', locale === 'en' ? '#c62828' : '#2e7d32');
    await page.fill('#user_logo_text_color', '#123456');
    await page.selectOption('#user_logo_icon_shape', 'circle');
    await page.fill('#app_name', locale === 'en' ? 'Harbor Status' : '港口监控');
    await page.locator('#system-settings-form button[type=submit]').click();
    const msg = page.locator('#system-settings-form [data-form-message]');
    await msg.waitFor({ state: 'visible' });
    h.assertEqual(await msg.innerText(), text['admin.msg.system_saved'], `saved ${locale}`);
    const app = config().app;
    h.assertEqual(app.logo, '/cache/logo/site_logo.png', 'site logo stored');
    h.assertEqual(app.user_logo_icon_color, locale === 'en' ? '#c62828' : '#2e7d32', 'icon colour stored');
    await h.screenshot(page, `system-${locale}`);

    // The public header shows the uploaded image; the admin sidebar too.
    await page.goto(`${server.url}/`, { waitUntil: 'load' });
    const headerImg = page.locator('.site-header .brand img');
    await headerImg.waitFor();
    h.assertEqual(await headerImg.getAttribute('src'), '/cache/logo/site_logo.png', 'header logo');
    h.assert(await headerImg.evaluate((img) => img.complete && img.naturalWidth === 120), 'logo image loaded');
    h.assertEqual(await page.getAttribute('html', 'lang'), locale === 'en' ? 'en' : 'zh-CN', 'page language');
    await h.screenshot(page, `home-${locale}`);
    await page.goto(`${server.url}/admin/settings/system`, { waitUntil: 'load' });
    h.assertEqual(await page.locator('.app-sidebar .brand img').getAttribute('src'), '/cache/logo/site_logo.png',
      'admin logo');
    h.assertEqual(await page.inputValue('#user_logo_icon_color'), locale === 'en' ? '#c62828' : '#2e7d32',
      'form shows the saved colour');
  }

  // The only errors allowed: the refused uploads without a file.
  const problems = browser.problems.filter(
    (p) => !(p.url.endsWith('/api/admin/logo-upload') && p.text.includes('400')),
  );
  h.assertEqual(JSON.stringify(problems), '[]', 'page problems');
});
