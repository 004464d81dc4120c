// Browser test of announcements: the administrator publishes one with the navigation switch
// on; a visitor then sees it in the navigation bar, the list and its own page, in both
// languages. Its title decodes to markup and must stay text: no image, no dialog. A refused
// save is named in the page's language and keeps what was typed, an edit staying an edit.
import * as h from './harness.mjs';

h.runTest('announcements', async (t) => {
  const { db, server, admin } = await h.installedSite(t, { admin: true });
  const title = '&lt;img src=x onerror=alert(1)&gt; Maintenance';
  const shown = '<img src=x onerror=alert(1)> Maintenance';

  const { browser: adminBrowser, page: ap } = await h.browserFor(t, server, { user: admin });
  await ap.goto(`${server.url}/admin/announcements`, { waitUntil: 'load' });
  await ap.fill('#ann-title', title);
  const body = '<p>The site is down for <strong>maintenance</strong> tonight.</p>';
  await ap.fill('#ann-body', body);
  await ap.selectOption('#ann-status', '1');
  await ap.check('input[name="show_in_nav"]');
  // A colour the store would drop is refused in the form, with the format as the hint.
  await ap.fill('#ann-color', 'red');
  h.assert(await ap.$eval('#ann-color', (e) => e.validity.patternMismatch), 'a named colour is refused');
  h.assertEqual(await ap.getAttribute('#ann-color', 'title'), h.packs('announcements.json').en['admin.ann.color_format'],
    'format hint');
  await ap.fill('#ann-color', '#B42318');
  await Promise.all([ap.waitForNavigation({ waitUntil: 'load' }), ap.click('#ann-editor button[type=submit]')]);
  h.assertEqual(new URL(ap.url()).search, '?ok=created', 'redirect after saving');
  h.assert(await ap.locator('.alert-success').isVisible(), 'created notice');
  await h.screenshot(ap, 'admin-created');

  // Refused saves of that announcement: a title of blanks, a body of empty markup.
  const texts = h.packs('announcements.json');
  const count = () => db.query('SELECT COUNT(*) FROM tl_announcements')[0][0];
  for (const [locale, field, value, key] of [
    ['zh-cn', '#ann-title', '   ', 'admin.ann.err_title_required'],
    ['en', '#ann-body', '<p> </p>', 'admin.ann.err_body_required'],
  ]) {
    await ap.goto(`${server.url}/admin/announcements?wq_locale=${locale}`, { waitUntil: 'load' });
    await Promise.all([ap.waitForNavigation({ waitUntil: 'load' }), ap.click('a[href*="edit="]')]);
    await ap.fill('#ann-body', `<p>Typed in ${locale}</p>`);
    await ap.fill(field, value);
    const typedTitle = (await ap.inputValue('#ann-title')).trim();
    await Promise.all([ap.waitForNavigation({ waitUntil: 'load' }), ap.click('#ann-editor button[type=submit]')]);
    h.assertEqual(await ap.locator('.alert-danger').innerText(), texts[locale][key], `${locale} refusal`);
    h.assertEqual(await ap.locator('#ann-editor h2').innerText(), texts[locale]['admin.ann.edit_title'], 'still editing');
    h.assertEqual(await ap.inputValue('#ann-title'), typedTitle, 'typed title kept');
    h.assertEqual(await ap.inputValue('#ann-body'), field === '#ann-body' ? value : `<p>Typed in ${locale}</p>`,
      'typed body kept');
    h.assertEqual(await ap.inputValue('#ann-color'), '#b42318', 'typed colour kept');
    await h.screenshot(ap, `admin-refused-${locale}`);
  }
  // The next save of the kept form updates the row instead of adding one.
  await ap.fill('#ann-title', title);
  await ap.fill('#ann-body', body);
  await Promise.all([ap.waitForNavigation({ waitUntil: 'load' }), ap.click('#ann-editor button[type=submit]')]);
  h.assertEqual(new URL(ap.url()).search, '?ok=updated', 'saved as an update');
  h.assertEqual(count(), '1', 'one announcement');

  // At phone width the list scrolls inside its card; the page stays as wide as the screen.
  await ap.setViewportSize({ width: 390, height: 844 });
  const [scroll, client] = await ap.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
  h.assert(scroll <= client, `admin list ${scroll}px wide on a ${client}px screen`);
  await h.screenshot(ap, 'admin-created-phone');

  const { browser: visitor, page } = await h.browserFor(t, server);
  let dialogs = 0;
  page.on('dialog', (d) => {
    dialogs++;
    d.dismiss();
  });
  for (const locale of ['en', 'zh-cn']) {
    await page.goto(`${server.url}/?wq_locale=${locale}`, { waitUntil: 'load' });
    const bar = page.locator('.announce-bar a');
    h.assertEqual(await bar.count(), 1, `${locale} navigation entry`);
    h.assertEqual(await bar.innerText(), shown, `${locale} navigation title as text`);
    h.assertEqual(await bar.evaluate((a) => getComputedStyle(a).color), 'rgb(180, 35, 24)', 'navigation colour');
    h.assertEqual(await page.locator('.announce-bar img').count(), 0, 'no image in the bar');
    await h.screenshot(page, `nav-${locale}`);

    await page.goto(`${server.url}/announcements`, { waitUntil: 'load' });
    const item = page.locator('.announce-list a');
    h.assertEqual(await item.innerText(), shown, `${locale} list title as text`);
    h.assertEqual(await page.locator('main img').count(), 0, 'no image in the list');
    await h.screenshot(page, `list-${locale}`);

    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), item.click()]);
    h.assertEqual(await page.locator('article h1').innerText(), shown, `${locale} detail title as text`);
    h.assertEqual(await page.locator('article strong').innerText(), 'maintenance', 'body markup');
    h.assertEqual(await page.locator('main img').count(), 0, 'no image on the detail page');
    await h.screenshot(page, `detail-${locale}`);
  }

  // Long words and wide blocks stay within a phone's screen: in the bar, the list and the page.
  const now = Math.floor(Date.now() / 1000);
  db.query(`INSERT INTO tl_announcements (show_in_nav, status, title, body, published_at, created_at, updated_at, created_by)
    VALUES (1, 1, 'Status_page_moved_to_https://status.example.com/incidents/2026/december/maintenance-window', '<p>Details at
    https://status.example.com/incidents/2026/december/maintenance-window-for-the-database-cluster-and-the-probes</p>
    <pre>curl -s "https://status.example.com/api/v1/incidents?since=2026-12-01&amp;region=eu-central&amp;format=json"</pre>',
    ${now}, ${now}, ${now}, ${admin.id})`);
  const wideID = db.query('SELECT MAX(id) FROM tl_announcements')[0][0];
  await page.setViewportSize({ width: 390, height: 844 });
  for (const path of ['/', '/announcements', `/announcements?id=${wideID}`]) {
    await page.goto(`${server.url}${path}`, { waitUntil: 'load' });
    await h.assertFitsWidth(page, `${path} with a long announcement`);
  }
  await h.screenshot(page, 'detail-long-phone');
  h.assertEqual(dialogs, 0, 'no dialog opened');
  h.assertEqual(JSON.stringify(visitor.problems), '[]', 'visitor page problems');
  h.assertEqual(JSON.stringify(adminBrowser.problems), '[]', 'admin page problems');
});
