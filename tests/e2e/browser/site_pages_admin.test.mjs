// Browser test of the site-pages admin page: the about page edited in English shows on
// /about, a refused custom page address or footer address is named in the page's language
// and the form keeps what was typed, a custom page is
// created, found in the footer, and deleted again. On a phone the footer navigation fields
// keep a usable width.
import * as h from './harness.mjs';

h.runTest('site_pages_admin', async (t) => {
  const { server, admin } = await h.installedSite(t, { admin: true });
  const { browser, page } = await h.browserFor(t, server, { user: admin });

  // Edit the about page in English.
  await page.goto(`${server.url}/admin/site-pages?page=about&content_lang=en`, { waitUntil: 'load' });
  await page.fill('#sp-title', 'About this monitor');
  await page.fill('#sp-body', '<p>Run by <b>the ops team</b>.</p><script>window.bad = 1</script>');
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[value="save"]')]);
  h.assert(new URL(page.url()).search.includes('saved=1'), 'saved flag in the address');
  h.assert(await page.locator('.alert-success').isVisible(), 'saved notice');
  await h.screenshot(page, 'admin-about-saved');

  await page.goto(`${server.url}/about`, { waitUntil: 'load' });
  h.assertEqual(await page.locator('article h1').innerText(), 'About this monitor', 'edited title');
  h.assertEqual(await page.locator('article b').innerText(), 'the ops team', 'edited body');
  h.assertEqual(await page.evaluate(() => window.bad), undefined, 'the script did not run');

  // A refused address names the fault in the page's language, in the form, which keeps it.
  const texts = h.packs('admin_site_pages.json');
  for (const [locale, stem, key] of [['zh-cn', 'Bad Stem!', 'admin.site_pages.err_stem_pattern'],
    ['en', 'admin', 'admin.site_pages.err_stem_reserved']]) {
    await page.goto(`${server.url}/admin/site-pages?page=about&content_lang=en&wq_locale=${locale}`, { waitUntil: 'load' });
    await page.fill('#sp-custom-stem', stem);
    await page.click('#sd-sitepages-custom button[type=submit]');
    const refusal = page.locator('#sd-sitepages-custom .alert-danger');
    await refusal.waitFor();
    h.assertEqual(await refusal.innerText(), texts[locale][key], `${locale} refusal of ${stem}`);
    h.assertEqual(await page.inputValue('#sp-custom-stem'), stem, 'typed address kept');
    await h.screenshot(page, `admin-custom-refused-${locale}`);
  }

  // One bad footer address: the whole table stays as typed, with the fault named; once
  // mended, the save lands on the page with its notice.
  await page.goto(`${server.url}/admin/site-pages?page=about&content_lang=en&wq_locale=zh-cn`, { waitUntil: 'load' });
  await page.fill('input[name="nav_label_help"]', 'Support');
  await page.fill('input[name="nav_url_terms"]', 'javascript:alert(1)');
  await page.click('#sd-sitepages-nav button[type=submit]');
  const navRefusal = page.locator('#sd-sitepages-nav .alert-danger');
  await navRefusal.waitFor();
  h.assertEqual(await navRefusal.innerText(), texts['zh-cn']['admin.site_pages.err_url_scheme'], 'nav refusal');
  h.assertEqual(await page.inputValue('input[name="nav_label_help"]'), 'Support', 'typed label kept');
  await page.fill('input[name="nav_url_terms"]', '/terms');
  await Promise.all([page.waitForURL((u) => u.searchParams.get('nav_saved') === '1'),
    page.click('#sd-sitepages-nav button[type=submit]')]);
  h.assertEqual(await page.locator('.page-body > .alert-success, main > .alert-success').first().innerText(),
    texts['zh-cn']['admin.site_pages.flash_nav_saved'], 'nav saved notice');
  h.assertEqual(await page.inputValue('input[name="nav_label_help"]'), 'Support', 'label stored');
  await page.goto(`${server.url}/admin/site-pages?wq_locale=en`, { waitUntil: 'load' });

  // Create a custom page; the redirect lands on its editor.
  await page.goto(`${server.url}/admin/site-pages?page=about&content_lang=en`, { waitUntil: 'load' });
  await page.fill('#sp-custom-stem', 'Pricing');
  await page.fill('#sp-custom-label', 'Prices');
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#sd-sitepages-custom button[type=submit]')]);
  const created = new URL(page.url());
  h.assertEqual(created.searchParams.get('page'), 'pricing', 'the new page is selected');
  h.assertEqual(created.hash, '#sd-sitepages-public', 'the editor fragment');
  h.assertEqual(await page.inputValue('#sp-title'), 'Prices', 'the first overlay title');
  await h.screenshot(page, 'admin-custom-created');

  await page.goto(`${server.url}/`, { waitUntil: 'load' });
  const link = page.locator('footer a[href="/pricing"]');
  h.assertEqual(await link.innerText(), 'Prices', 'footer link of the new page');
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), link.click()]);
  h.assertEqual(await page.locator('article h1').innerText(), 'Prices', 'the custom page');
  await h.screenshot(page, 'custom-page');

  // Delete it, confirming the question.
  await page.goto(`${server.url}/admin/site-pages?page=pricing&content_lang=en`, { waitUntil: 'load' });
  page.once('dialog', (d) => d.accept());
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form[data-confirm] button')]);
  h.assertEqual(new URL(page.url()).searchParams.get('page'), 'terms', 'back on the terms page');
  await page.goto(`${server.url}/`, { waitUntil: 'load' });
  h.assertEqual(await page.locator('footer a[href="/pricing"]').count(), 0, 'no footer link any more');
  const gone = await page.goto(`${server.url}/pricing`, { waitUntil: 'load' });
  h.assertEqual(gone.status(), 404, 'the deleted page');

  // At phone width the footer navigation rows scroll in their card; every field keeps a usable
  // width and the page stays as wide as the screen.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(`${server.url}/admin/site-pages?page=about&content_lang=en&wq_locale=zh-cn`, { waitUntil: 'load' });
  await h.assertFitsWidth(page, 'site pages');
  const narrowest = await page.$$eval('#sd-sitepages-nav input[type=text], #sd-sitepages-nav input[type=number]',
    (els) => Math.min(...els.map((e) => e.getBoundingClientRect().width)));
  h.assert(narrowest >= 64, `a footer navigation field is ${narrowest}px wide`);
  await h.screenshot(page, 'admin-site-pages-phone');

  const unexpected = browser.problems.filter(
    (p) => !(p.kind === 'console' && p.url.endsWith('/pricing') && p.text.includes('404')),
  );
  h.assertEqual(JSON.stringify(unexpected), '[]', 'page problems');
});
