// Browser test of the browser icon and the custom code: an administrator uploads an icon on
// the system page and resets it, and saves footer HTML that then shows on the home page but
// not in the admin console, in English and Chinese. Refusals (an icon over the server's body
// limit, forbidden markup) are named in the page's language.
import fs from 'node:fs';
import * as h from './harness.mjs';

h.runTest('admin_content', async (t) => {
  const { project, server, admin } = await h.installedSite(t, { admin: true });
  const iconFile = project.path('icon.png');
  fs.writeFileSync(iconFile, h.png(32, 32, [20, 120, 220]));
  // Larger than any body the server reads: refused before the upload handler runs.
  const hugeFile = project.path('huge.png');
  fs.writeFileSync(hugeFile, Buffer.concat([h.png(32, 32, [20, 120, 220]), Buffer.alloc(1536 * 1024)]));
  const common = h.packs('common.json');
  const { browser, page } = await h.browserFor(t, server, { user: admin });
  const text = h.packs('admin_content.json');

  for (const locale of ['en', 'zh-cn']) {
    const tx = text[locale];
    await page.goto(`${server.url}/admin/settings/system?wq_locale=${locale}`, { waitUntil: 'load' });
    const fav = page.locator('#favicon-settings');
    // Upload with no file chosen: the form says so, and nothing is sent.
    const uploads = [];
    const countUpload = (req) => { if (req.url().includes('/api/admin/favicon')) uploads.push(req.url()); };
    page.on('request', countUpload);
    await fav.locator('[data-favicon-upload]').click();
    await page.waitForFunction((s) => document.querySelector('#favicon-settings [data-favicon-message]').textContent === s,
      tx['admin.favicon.err_select']);
    h.assert(await fav.locator('[data-favicon-message]').isVisible(), `no-file message shown ${locale}`);
    page.off('request', countUpload);
    h.assertEqual(JSON.stringify(uploads), '[]', `no request without a file ${locale}`);
    await fav.locator('[data-favicon-file]').setInputFiles(hugeFile);
    await fav.locator('[data-favicon-upload]').click();
    await page.waitForFunction((s) => document.querySelector('#favicon-settings [data-favicon-message]').textContent === s,
      common[locale]['error_request_too_large']);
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

    // A refused piece is named in the page's language.
    for (const [field, code, part, cause] of [
      ['#custom_footer_html', '<iframe src="https://x.example"></iframe>', 'admin.embed.err_footer', 'admin.embed.err_forbidden_tag'],
      ['#custom_meta_html', '<script>alert(1)</script>', 'admin.embed.err_head', 'admin.embed.err_head_tags'],
    ]) {
      await page.fill(field, code);
      await save.click();
      await page.waitForFunction((s) => document.querySelector('#site-embed-form [data-form-message]').textContent === s,
        tx[part].replace('%v', tx[cause]));
      await page.reload({ waitUntil: 'load' });
      await page.waitForFunction(() => !document.querySelector('[data-embed-save]').disabled);
    }

    await page.goto(`${server.url}/`, { waitUntil: 'load' });
    h.assertEqual(await page.locator(`#${marker}`).innerText(), `Hello ${locale}`, 'footer HTML on the home page');
    h.assertEqual(await page.getAttribute('meta[name="tl-test"]', 'content'), marker, 'head HTML on the home page');
    await h.screenshot(page, `home-embed-${locale}`);
  }

  // The refused saves answer 400 and the oversized icon 413 in the console.
  const problems = browser.problems.filter((p) => !(p.url.endsWith('/api/admin/site-embed') && p.text.includes('400')) &&
    !(p.url.endsWith('/api/admin/favicon') && p.text.includes('413')));
  h.assertEqual(JSON.stringify(problems), '[]', 'page problems');
});
