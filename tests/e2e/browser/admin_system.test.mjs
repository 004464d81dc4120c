// Browser test of the system settings page: an administrator uploads a site logo, sets the
// user-area logo colours, saves, and sees both logos in the headers, in English and Chinese.
// Colours the save would drop are refused in the form.
import fs from 'node:fs';
import * as h from './harness.mjs';

h.runTest('admin_system', async (t) => {
  const { project, server, admin } = await h.installedSite(t, { admin: true });
  const logoFile = project.path('upload-logo.png');
  fs.writeFileSync(logoFile, h.png(120, 36, [200, 40, 40]));
  const { browser, page } = await h.browserFor(t, server, { user: admin });
  const packs = h.packs('admin_system.json');
  const config = () => JSON.parse(fs.readFileSync(project.path('config.json'), 'utf8'));

  for (const locale of ['en', 'zh-cn']) {
    const text = packs[locale];
    await page.goto(`${server.url}/admin/settings/system?wq_locale=${locale}`, { waitUntil: 'load' });
    h.assertEqual(await page.locator('.app-topbar .title').innerText(), text['admin.page.settings_system'], 'title');

    const site = page.locator('#site-logo');
    if (locale === 'en') {
      // Switching the text logo to an image asks for no image: the text is no address (the
      // final check of page problems catches a request for it).
      await site.locator('[data-logo-type][value=image]').check();
      h.assertEqual(await page.inputValue('#logo'), '', 'no image address yet');
      h.assertEqual(await page.getAttribute('#logo', 'maxlength'), '512', 'address length');
      await site.locator('[data-logo-type][value=text]').check();
      h.assertEqual(await page.inputValue('#logo'), 'Tilvar', 'text back');
      h.assertEqual(await page.getAttribute('#logo', 'maxlength'), '64', 'text logo length');
    }
    // A colour the save would replace by the default is refused in the form, with the format.
    for (const [field, value, refused] of [['#logo_icon_color', 'red', true], ['#logo_icon_color', '1A2B3C', false],
      ['#logo_text_color', 'blue', true], ['#logo_text_color', 'Auto', false]]) {
      await page.fill(field, value);
      h.assertEqual(await page.$eval(field, (e) => e.validity.patternMismatch), refused, `${field} ${value}`);
    }
    h.assertEqual(await page.getAttribute('#logo_icon_color', 'title'), text['admin.logo.color_format'], 'format hint');
    await page.fill('#logo_icon_color', '#002fa7');
    await page.fill('#logo_text_color', '');

    // Upload without choosing a file: the translated refusal.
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
