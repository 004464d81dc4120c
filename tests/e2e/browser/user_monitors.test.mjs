// The monitor pages in a real browser: add through the form (with its refusals), pause and
// resume, edit, delete, the quota, and the detail page's chart over stored checks with its range
// switch; desktop and phone screenshots in both languages; nothing leaves the site's origin.
import * as h from './harness.mjs';
import { solveCaptcha } from './captcha.mjs';

h.runTest('user_monitors', async (t) => {
  const monitorPack = h.packs('user_monitors.json');
  const en = { ...h.packs('monitor_api.json').en, ...monitorPack.en };
  // The worker stays off (a switch the runtime settings hold): a check of a monitor added here
  // would change the states the test reads, at a moment no one can tell.
  const { db, server } = await h.installedSite(t, {
    setup: ({ project }) => project.write('cache/runtime_config.json', JSON.stringify({ monitor: { worker_enabled: false } })),
  });
  const { browser, page } = await h.browserFor(t, server);
  const foreign = [];
  browser.context.on('request', (req) => {
    const u = req.url();
    if (!u.startsWith(server.url + '/') && !u.startsWith('data:')) foreign.push(u);
  });
  page.on('dialog', (d) => d.accept());

  // Sign up and sign in through the site's own pages; the list asks for sign-in first.
  await page.goto(`${server.url}/register`, { waitUntil: 'load' });
  await page.fill('#username', 'mona');
  await page.fill('#email', 'mona@example.test');
  await page.fill('#password', 'watch-the-sites');
  await page.fill('#password2', 'watch-the-sites');
  await page.fill('#captcha', await solveCaptcha(page));
  await Promise.all([
    page.waitForURL((u) => u.pathname === '/login', { waitUntil: 'load' }),
    page.click('form button[type=submit]'),
  ]);
  await page.goto(`${server.url}/user/monitors`, { waitUntil: 'load' });
  h.assertEqual(new URL(page.url()).pathname, '/login', 'the list asks for sign-in');
  await page.fill('#username', 'mona');
  await page.fill('#password', 'watch-the-sites');
  await page.fill('#captcha', await solveCaptcha(page));
  await Promise.all([
    page.waitForURL((u) => u.pathname === '/user/monitors', { waitUntil: 'load' }),
    page.click('form button[type=submit]'),
  ]);
  const user = { id: Number(db.query(`SELECT id FROM tl_users WHERE username='mona'`)[0][0]) };
  const count = () => Number(db.query(`SELECT COUNT(*) FROM tl_monitors WHERE user_id=${user.id} AND status IN (1,2)`)[0][0]);
  const row = (name) => page.locator('tr[data-monitor-row]', { has: page.locator(`strong:text-is("${name}")`) });
  // The column heads of the list keep to one line beside a long name.
  const headsOnOneLine = async (what) => {
    const lines = await page.locator('.monitor-table th').evaluateAll((ths) => ths.filter((th) => th.offsetParent && !th.querySelector('.sr-only')).map((th) => {
      const r = document.createRange();
      r.selectNodeContents(th);
      return [th.textContent.trim(), new Set([...r.getClientRects()].map((c) => Math.round(c.top))).size];
    }));
    for (const [head, n] of lines) h.assert(n <= 1, `${what} head "${head}" takes ${n} lines`);
  };
  const reloadAfter = async (fn) => {
    await Promise.all([page.waitForEvent('load'), fn()]);
  };

  // Empty list: the first-monitor prompt.
  await page.goto(`${server.url}/user/monitors`, { waitUntil: 'load' });
  await page.locator('.first-monitor').waitFor();
  await h.screenshot(page, 'empty-en');

  // The sidebar's "add monitor" opens the form, from another page and on the list itself;
  // the reload after a save does not open it again.
  const dialogOpen = () => page.locator('#monitor-dialog').evaluate((d) => d.open);
  const sidebarAdd = page.locator('.app-nav a', { hasText: h.packs('common.json').en['user.nav.add_monitor'] });
  await page.goto(`${server.url}/user/settings/alerts`, { waitUntil: 'load' });
  await Promise.all([page.waitForURL((u) => u.pathname === '/user/monitors', { waitUntil: 'load' }), sidebarAdd.click()]);
  await page.locator('#monitor-dialog[open]').waitFor();
  await page.locator('#monitor-dialog [data-close-modal]').click();
  h.assertEqual(await dialogOpen(), false, 'form closed');
  await sidebarAdd.click();
  await page.locator('#monitor-dialog[open]').waitFor();
  h.assertEqual(new URL(page.url()).hash, '', 'no #add left for the reload');
  await page.reload({ waitUntil: 'load' });
  h.assertEqual(await dialogOpen(), false, 'a reload shows the list');

  // Add through the dialog; a private address is refused in the form first.
  const fill = async (name, url) => {
    await page.locator('#mf-name').fill(name);
    await page.locator('#mf-url').fill(url);
  };
  await page.locator('.first-monitor [data-monitor-add]').click();
  await fill('Alpha', 'http://10.0.0.1/');
  await page.locator('#monitor-dialog [type=submit]').click();
  const formMsg = page.locator('#monitor-dialog [data-form-message]');
  await formMsg.waitFor({ state: 'visible' });
  h.assertEqual(await formMsg.innerText(), en.error_private_url, 'private address message');
  h.assertEqual(count(), 0, 'nothing added');
  // A status code no site answers with is refused in the form, in the page's language.
  await fill('Alpha', 'http://203.0.113.10/');
  await page.locator('#mf-status').fill('42');
  await page.locator('#monitor-dialog [type=submit]').click();
  await page.waitForFunction((t) => document.querySelector('#monitor-dialog [data-form-message]').textContent === t,
    en['monitors.error_expected_status']);
  h.assertEqual(count(), 0, 'nothing added with status 42');
  await page.locator('#mf-status').fill('200');
  await fill('Alpha', 'http://203.0.113.10/');
  await reloadAfter(() => page.locator('#monitor-dialog [type=submit]').click());
  await row('Alpha').waitFor();
  h.assertEqual((await row('Alpha').locator('[data-state-badge]').innerText()).trim(), 'Unknown', 'new badge');
  await page.locator('.page-head [data-monitor-add]').click();
  await fill('Beta', 'https://203.0.113.11/health');
  await page.locator('#mf-method').selectOption('HEAD');
  await reloadAfter(() => page.locator('#monitor-dialog [type=submit]').click());
  await row('Beta').waitFor();
  h.assertEqual(count(), 2, 'two monitors');
  const hint = h.packs('common.json');
  h.assertEqual(await row('Beta').locator('.tl-privacy').getAttribute('title'), hint.en['privacy.reveal_hint'],
    'hint of the masked address in English');

  // Pause and resume.
  await reloadAfter(() => row('Alpha').locator('[data-monitor-pause]').click());
  h.assertEqual((await row('Alpha').locator('[data-state-badge]').innerText()).trim(), en['monitors.state_paused'], 'paused');
  await reloadAfter(() => row('Alpha').locator('[data-monitor-pause]').click());
  h.assertEqual((await row('Alpha').locator('[data-state-badge]').innerText()).trim(), 'Unknown', 'resumed');

  // Edit the name; the form comes filled with the monitor's values.
  await row('Beta').locator('[data-monitor-edit]').click();
  h.assertEqual(await page.locator('#mf-method').inputValue(), 'HEAD', 'edit form method');
  h.assertEqual(await page.locator('#mf-url').inputValue(), 'https://203.0.113.11/health', 'edit form url');
  await page.locator('#mf-name').fill('Beta renamed');
  await reloadAfter(() => page.locator('#monitor-dialog [type=submit]').click());
  await row('Beta renamed').waitFor();
  h.assertEqual(db.query(`SELECT method FROM tl_monitors WHERE name='Beta renamed'`)[0][0], 'HEAD', 'method kept');

  // The form addresses opened directly (a bookmark, the back button) show the form at once, the
  // edit form filled with its monitor, in either language.
  const betaRef = await row('Beta renamed').getAttribute('data-ref');
  for (const locale of ['zh-cn', 'en']) {
    const tx = monitorPack[locale];
    await page.goto(`${server.url}/user/monitors/add?wq_locale=${locale}`, { waitUntil: 'load' });
    h.assertEqual(new URL(page.url()).pathname, '/user/monitors/add', `add address ${locale}`);
    await page.locator('#monitor-dialog[open]').waitFor();
    h.assertEqual(await page.locator('#monitor-form-title').innerText(), tx['monitors.form_title_add'], `add title ${locale}`);
    h.assertEqual(await page.locator('#mf-name').inputValue(), '', `add form empty ${locale}`);
    await page.goto(`${server.url}/user/monitors/${betaRef}/edit`, { waitUntil: 'load' });
    await page.locator('#monitor-dialog[open]').waitFor();
    h.assertEqual(await page.locator('#monitor-form-title').innerText(), tx['monitors.form_title_edit'], `edit title ${locale}`);
    h.assertEqual(await page.locator('#mf-name').inputValue(), 'Beta renamed', `edit form name ${locale}`);
    h.assertEqual(await page.locator('#mf-url').inputValue(), 'https://203.0.113.11/health', `edit form url ${locale}`);
    h.assertEqual(await page.locator('#mf-method').inputValue(), 'HEAD', `edit form method ${locale}`);
    await h.screenshot(page, `edit-address-${locale}`);
  }
  // Closing the form leaves the list's address, so a reload shows the list.
  await page.locator('#monitor-dialog [data-close-modal]').click();
  // The dialog's close event, which changes the address, comes after the click.
  await page.waitForFunction(() => window.location.pathname === '/user/monitors');
  await page.reload({ waitUntil: 'load' });
  h.assertEqual(await dialogOpen(), false, 'list after closing and reloading');
  // Back from another page to the edit address: the form again; saving there lands on the list.
  await page.goto(`${server.url}/user/monitors/${betaRef}/edit`, { waitUntil: 'load' });
  await page.goto(`${server.url}/user/profile`, { waitUntil: 'load' });
  await page.goBack({ waitUntil: 'load' });
  await page.locator('#monitor-dialog[open]').waitFor();
  await page.locator('#mf-timeout').fill('12');
  await Promise.all([
    page.waitForURL((u) => u.pathname === '/user/monitors', { waitUntil: 'load' }),
    page.locator('#monitor-dialog [type=submit]').click(),
  ]);
  h.assertEqual(await dialogOpen(), false, 'the list after saving');
  h.assertEqual(db.query(`SELECT timeout_sec FROM tl_monitors WHERE name='Beta renamed'`)[0][0], '12', 'edit saved');

  // Delete Alpha (the confirmation is accepted).
  await reloadAfter(() => row('Alpha').locator('[data-monitor-delete]').click());
  h.assertEqual(await row('Alpha').count(), 0, 'Alpha gone');
  h.assertEqual(count(), 1, 'one left');

  // At the quota the form shows the quota message and adds nothing.
  const now = Math.floor(Date.now() / 1000);
  let values = [];
  for (let i = 0; i < 9; i++) values.push(`(${user.id}, 'Seed ${i}', 'https://203.0.113.${20 + i}/', 1, ${i % 3}, 'local', ${now}, ${now})`);
  db.query(`INSERT INTO tl_monitors (user_id, name, url, status, current_state, probe_node_id, created_at, updated_at) VALUES ${values.join(',')}`);
  await page.reload({ waitUntil: 'load' });
  await page.locator('.page-head [data-monitor-add]').click();
  await fill('Over', 'http://203.0.113.50/');
  await page.locator('#monitor-dialog [type=submit]').click();
  await formMsg.waitFor({ state: 'visible' });
  h.assertEqual(await formMsg.innerText(), en.error_monitor_quota, 'quota message');
  h.assertEqual(count(), 10, 'still ten');
  await page.locator('#monitor-dialog [data-close-modal]').click();
  await h.screenshot(page, 'list-en');

  // Checks of the renamed monitor over the last days, in the month tables they belong to.
  const id = Number(db.query(`SELECT id FROM tl_monitors WHERE name='Beta renamed'`)[0][0]);
  const byTable = {};
  for (let i = 0; i < 60; i++) {
    const at = now - (i < 40 ? i * 1800 : 86400 * 2 + i * 3600);
    const d = new Date(at * 1000);
    const table = `tl_check_logs_${d.getFullYear()}${String(d.getMonth() + 1).padStart(2, '0')}`;
    const up = i % 7 === 0 ? 0 : 1;
    (byTable[table] ||= []).push(`(${id}, ${up ? 200 : 503}, ${80 + (i * 13) % 200}, ${up}, '${up ? '' : 'unexpected_status'}', '', ${at})`);
  }
  for (const [table, rows] of Object.entries(byTable)) {
    db.query(`CREATE TABLE IF NOT EXISTS ${table} LIKE tl_check_logs;
      INSERT INTO ${table} (monitor_id, status_code, response_ms, is_up, error_type, error_message, checked_at) VALUES ${rows.join(',')}`);
  }
  // A monitor without checks says so and tells no uptime figure; a long name without spaces
  // wraps within a phone's screen.
  const longName = 'shop.example-company.com/checkout/payment-gateway/health';
  db.query(`UPDATE tl_monitors SET name='${longName}' WHERE user_id=${user.id} AND name='Seed 0'`);
  await page.setViewportSize({ width: 390, height: 844 });
  await page.reload({ waitUntil: 'load' });
  await h.assertFitsWidth(page, 'list with a long name');
  await reloadAfter(() => row(longName).locator('a').first().click());
  await page.locator('[data-chart][data-range-loaded="24h"]').waitFor();
  h.assert(await page.locator('[data-chart-empty]').isVisible(), 'no checks yet');
  h.assert(await page.locator('[data-chart-stats]').isHidden(), 'no uptime figure without checks');
  await h.assertFitsWidth(page, 'detail with a long name');
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(`${server.url}/user/monitors`, { waitUntil: 'load' });
  await headsOnOneLine('en');

  await reloadAfter(() => row('Beta renamed').locator('a').first().click());
  h.assert(/\/user\/monitors\/[A-Za-z0-9_-]{22}$/.test(page.url()), `detail address ${page.url()}`);
  const chart = page.locator('[data-chart]');
  await page.locator('[data-chart][data-range-loaded="24h"]').waitFor();
  const drawn24 = Number(await chart.getAttribute('data-drawn'));
  h.assertEqual(drawn24, 40, 'checks of the last day drawn');
  h.assert(await page.locator('[data-chart-stats]').isVisible(), 'uptime figures with checks');
  h.assert((await chart.locator('canvas').count()) > 0, 'uPlot canvas');
  h.assertEqual(await page.locator('.check-table tbody tr').count(), 20, 'twenty newest checks');
  await page.locator('[data-range="7d"]').click();
  await page.locator('[data-chart][data-range-loaded="7d"]').waitFor();
  h.assertEqual(Number(await chart.getAttribute('data-drawn')), 60, 'checks of the week drawn');
  // A slow answer for a range picked earlier must not replace the chart of the one picked last.
  let release30;
  const held30 = new Promise((r) => { release30 = r; });
  const hold = async (route) => { await held30; await route.continue(); };
  await page.route('**/stats?range=30d', hold);
  const answered = Number(await chart.getAttribute('data-answers'));
  const answer30 = page.waitForResponse((r) => r.url().endsWith('/stats?range=30d'));
  await page.locator('[data-range="30d"]').click();
  await page.locator('[data-range="24h"]').click();
  await page.locator('[data-chart][data-range-loaded="24h"]').waitFor();
  release30();
  await answer30;
  await page.waitForFunction((n) => document.querySelector('[data-chart]').getAttribute('data-answers') === String(n), answered + 2);
  h.assertEqual(await chart.getAttribute('data-range-loaded'), '24h', 'late 30-day answer ignored');
  h.assertEqual(Number(await chart.getAttribute('data-drawn')), 40, 'the day still drawn');
  await page.unroute('**/stats?range=30d', hold);
  await h.screenshot(page, 'detail-en');

  // Phone width and the Chinese pack.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.reload({ waitUntil: 'load' });
  await page.locator('[data-chart][data-drawn]').waitFor();
  await h.assertFitsWidth(page, 'detail-en-phone');
  await h.screenshot(page, 'detail-en-phone');
  await page.goto(`${server.url}/user/monitors`, { waitUntil: 'load' });
  await h.assertFitsWidth(page, 'list-en-phone');
  await h.screenshot(page, 'list-en-phone');
  await page.goto(`${server.url}/user/monitors?wq_locale=zh-cn`, { waitUntil: 'load' });
  h.assertEqual(await page.getAttribute('html', 'lang'), 'zh-CN', 'Chinese page');
  const zh = monitorPack['zh-cn'];
  h.assert((await page.locator('.page-head').innerText()).includes(zh['monitors.btn_add']), 'Chinese texts');
  h.assertEqual(await row('Beta renamed').locator('.tl-privacy').getAttribute('title'), hint['zh-cn']['privacy.reveal_hint'],
    'hint of the masked address in Chinese');
  await h.assertFitsWidth(page, 'list-zh-cn-phone');
  await h.screenshot(page, 'list-zh-cn-phone');
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.reload({ waitUntil: 'load' });
  await headsOnOneLine('zh-cn');
  await h.screenshot(page, 'list-zh-cn');
  await reloadAfter(() => row('Beta renamed').locator('a').first().click());
  await page.locator('[data-chart][data-drawn]').waitFor();
  await h.screenshot(page, 'detail-zh-cn');
  await page.setViewportSize({ width: 390, height: 844 });
  await page.reload({ waitUntil: 'load' });
  await page.locator('[data-chart][data-drawn]').waitFor();
  await h.assertFitsWidth(page, 'detail-zh-cn-phone');
  await h.screenshot(page, 'detail-zh-cn-phone');

  // The session ends while the page is open: picking another range says so and leaves no
  // figures of the earlier range under the new pick.
  db.query(`UPDATE tl_users SET login_token=NULL WHERE id=${user.id}`);
  await page.locator('[data-range="7d"]').click();
  await page.locator('[data-chart][data-range-loaded="7d"]').waitFor();
  h.assertEqual(await page.locator('[data-chart-message]').innerText(), h.packs('user_account.json')['zh-cn'].error_login_required,
    'signed-out message');
  h.assertEqual(await chart.locator('canvas').count(), 0, 'no chart of another range');
  h.assert(await page.locator('[data-chart-stats]').isHidden(), 'no figures of another range');
  await h.screenshot(page, 'detail-signed-out-zh-cn-phone');

  h.assertEqual(JSON.stringify(foreign), '[]', 'requests outside the site');
  // The two refused creates are logged by the browser as failed loads; nothing else may be.
  const unexpected = browser.problems.filter(
    (p) => !(p.kind === 'console' && p.url.endsWith('/api/user/monitors') && p.text.includes('400')) &&
      !(p.kind === 'console' && p.url.endsWith('/stats?range=7d') && p.text.includes('401')),
  );
  h.assertEqual(JSON.stringify(unexpected), '[]', 'page problems');
});
