// Browser walk through the admin overview pages as an administrator, in English and Chinese:
// dashboard, users (a quota is changed), monitors, check logs (filtered) and the check-log
// tables (an old table is dropped after the confirmation box is ticked); long monitor addresses
// wrap instead of widening the check-log table or the phone dashboard.
import * as h from './harness.mjs';

h.runTest('admin_console', async (t) => {
  const db = t.defer(await h.createDatabase({ schema: true }));
  const admin = db.addUser({ username: 'admin', role: 1, email: 'admin@example.test' });
  // A long name: the dashboard's owner column must wrap too.
  const bob = db.addUser({ username: 'bob_the_shop_owner_with_a_long_account_name', email: 'bob@example.test' });
  const now = Math.floor(Date.now() / 1000);
  db.query(`UPDATE tl_users SET last_ip='10.0.0.1', last_time=${now} WHERE id=${bob.id};
    INSERT INTO tl_monitors (user_id, name, url, status, current_state, last_checked_at, custom_headers)
      VALUES (${bob.id}, 'Shop', 'https://shop.example.com/${'checkout/'.repeat(8)}?session=${'x'.repeat(40)}', 1, 2, ${now},
        '{"X-Token":"hidden-value"}');
    CREATE TABLE tl_check_logs_202001 LIKE tl_check_logs;`);
  const monitorId = Number(db.query('SELECT MAX(id) FROM tl_monitors')[0][0]);

  const project = t.defer(h.makeProject());
  const port = await h.freePort();
  project.writeConfig(h.installedConfig({ port, db }));
  // The worker stays off (a switch the runtime settings hold; config.json's alone would be taken
  // for unset): the seeded monitor is due at once, and its check (of a name outside the machine)
  // would add a failure to the counts below at a moment no one can tell.
  project.write('cache/runtime_config.json', JSON.stringify({ monitor: { worker_enabled: false } }));
  project.writeLock();
  const server = t.defer(await h.startServer({ project }));
  // This month's table exists once the server has started.
  const d = new Date();
  const month = `tl_check_logs_${d.getFullYear()}${String(d.getMonth() + 1).padStart(2, '0')}`;
  db.query(`INSERT INTO ${month} (monitor_id, status_code, response_ms, is_up, error_type, checked_at) VALUES
    (${monitorId}, 200, 40, 1, '', ${now - 120}), (${monitorId}, 503, 90, 0, 'status', ${now - 60});`);

  const browser = t.defer(await h.launchBrowser());
  await browser.context.addCookies(admin.cookies(server.url));
  const page = await browser.newPage();
  const visit = async (path) => {
    const res = await page.goto(`${server.url}${path}`, { waitUntil: 'load' });
    h.assertEqual(res.status(), 200, `${path} status`);
  };

  // English (the site default).
  await visit('/admin');
  h.assertEqual(await page.locator('[data-stat="users"]').innerText(), '2', 'active users');
  h.assertEqual(await page.locator('[data-stat="failures"]').innerText(), '1', 'failures');
  h.assert(await page.locator(`[data-down-monitor="${monitorId}"]`).isVisible(), 'down monitor listed');
  await h.screenshot(page, 'dashboard-en');

  await page.locator('nav.app-nav a[href="/admin/users"]').click();
  await page.waitForURL('**/admin/users');
  h.assertEqual(await page.locator(`[data-user-row="${bob.id}"] [data-geo]`).innerText(), 'Private network', 'place label');
  await page.fill(`#quota-${bob.id}`, '6');
  await Promise.all([
    page.waitForURL('**/admin/users?ok=1'),
    page.locator(`[data-user-row="${bob.id}"] button[type=submit]`).click(),
  ]);
  h.assertEqual(await page.locator('.alert-success').innerText(), 'Saved.', 'saved notice');
  h.assertEqual(db.query(`SELECT max_monitors FROM tl_users WHERE id=${bob.id}`)[0][0], '6', 'quota stored');
  h.assert(!(await page.locator(`#status-${admin.id} option[value="0"]`).count()), 'no self-disable option');
  await h.screenshot(page, 'users-en');

  await page.locator('nav.app-nav a[href="/admin/monitors"]').click();
  await page.waitForURL('**/admin/monitors');
  const monitorsText = await page.locator('main').innerText();
  h.assert(monitorsText.includes('X-Token') && !monitorsText.includes('hidden-value'), 'header names only');
  await h.screenshot(page, 'monitors-en');

  await page.locator('nav.app-nav a[href="/admin/check-logs"]').click();
  await page.waitForURL('**/admin/check-logs');
  h.assertEqual(await page.locator('tr[data-log-row]').count(), 2, 'all logs');
  // A monitor number that is no number is refused by the form, with the format as the hint.
  await page.fill('#f-monitor', 'shop');
  h.assert(await page.$eval('#f-monitor', (e) => e.validity.patternMismatch), 'monitor id must be digits');
  h.assertEqual(await page.getAttribute('#f-monitor', 'title'), h.packs('admin_console.json').en['admin.check_logs.monitor_id_format'],
    'monitor id hint');
  await page.fill('#f-monitor', '');
  await page.selectOption('#f-result', 'down');
  await Promise.all([page.waitForURL('**/admin/check-logs?**'), page.locator('.filter-form button[type=submit]').click()]);
  h.assertEqual(await page.locator('tr[data-log-row]').count(), 1, 'failures only');
  // A long monitor address wraps: the table needs no sideways scrolling on a desktop.
  const [tableWidth, boxWidth] = await page.locator('.table-wrap').evaluate((e) => [e.scrollWidth, e.clientWidth]);
  h.assert(tableWidth <= boxWidth, `check-log table ${tableWidth}px wide in a ${boxWidth}px card`);
  await h.screenshot(page, 'check-logs-en');

  await page.locator('nav.app-nav a[href="/admin/check-log-tables"]').click();
  await page.waitForURL('**/admin/check-log-tables');
  await page.check('input[name="tables"][value="tl_check_logs_202001"]');
  // Without the confirmation box the browser refuses to send the form.
  await page.locator('button.btn-danger').click();
  h.assertEqual(new URL(page.url()).search, '', 'not sent unconfirmed');
  await page.check('input[name="confirm"]');
  await Promise.all([page.waitForURL('**/admin/check-log-tables?ok=1'), page.locator('button.btn-danger').click()]);
  h.assertEqual(await page.locator('.alert-success').innerText(), 'Tables dropped: 1.', 'dropped notice');
  h.assertEqual(await page.locator('tr[data-table="tl_check_logs_202001"]').count(), 0, 'table gone from the list');
  await h.screenshot(page, 'check-log-tables-en');

  // Chinese through the language query, then every page again.
  await page.goto(`${server.url}/admin?wq_locale=zh-cn`, { waitUntil: 'load' });
  h.assertEqual(await page.getAttribute('html', 'lang'), 'zh-CN', 'lang after switching');
  for (const [path, name, text] of [
    ['/admin', 'dashboard', '当前故障的监控'],
    ['/admin/users', 'users', '配额与状态'],
    ['/admin/monitors', 'monitors', '自定义请求头'],
    ['/admin/check-logs', 'check-logs', '筛选'],
    ['/admin/check-log-tables', 'check-log-tables', '删除所选日志表'],
  ]) {
    await visit(path);
    h.assert((await page.locator('main').innerText()).includes(text), `${path} in Chinese`);
    await h.screenshot(page, `${name}-zh-cn`);
  }
  // At phone width the dashboard keeps to the screen, the long address of the down monitor too.
  await page.setViewportSize({ width: 390, height: 844 });
  for (const locale of ['en', 'zh-cn']) {
    await visit(`/admin?wq_locale=${locale}`);
    await h.assertFitsWidth(page, `${locale} dashboard`);
    // Every card keeps the same margin on the left and on the right.
    const boxes = await page.$$eval('.page-body .stat, .page-body .card', (els) => {
      const width = document.documentElement.clientWidth;
      return els.filter((e) => e.offsetParent).map((e) => {
        const r = e.getBoundingClientRect();
        return [e.className, Math.round(r.left), Math.round(width - r.right)];
      });
    });
    h.assert(boxes.length >= 6, `${locale} dashboard cards: ${JSON.stringify(boxes)}`);
    for (const [what, left, right] of boxes) {
      h.assert(left > 0 && Math.abs(left - right) <= 1, `${locale} dashboard ${what}: margins ${left}px and ${right}px`);
    }
    // ... and the two margins look alike: nothing (such as the folded menu's shadow) darkens one.
    const tile = await page.locator('.stat').first().boundingBox();
    const strip = (x) => page.screenshot({ clip: { x, y: tile.y + 4, width: 14, height: tile.height - 8 } });
    h.assert((await strip(0)).equals(await strip(390 - 14)), `${locale} dashboard: left and right margins differ`);
    await h.screenshot(page, `dashboard-${locale}-phone`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });

  // The place label follows the site's language, not the visitor's.
  h.assertEqual(await page.goto(`${server.url}/admin/users`).then(() =>
    page.locator(`[data-user-row="${bob.id}"] [data-geo]`).innerText()), 'Private network', 'label in site language');

  // No update hub can be reached here: the dashboard asks for no notices, so nothing fails.
  await visit('/admin');
  await page.locator('#admin-update-slot[data-notices-checked]').waitFor({ state: 'attached' });
  h.assertEqual(await page.locator('[data-notices]').count(), 0, 'no notices without a hub');
  h.assertEqual(JSON.stringify(browser.problems), '[]', 'page problems');
});
