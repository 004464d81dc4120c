// Browser walk through the alert settings (mail address, DingTalk robot, detail password), the
// robot's connection test against a local robot stand-in, then a share link opened in a fresh
// browser: the unlock form, a wrong and the right password, and the share page, in both languages.
import { createHash, createHmac } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import * as h from './harness.mjs';

const ITEM_SECRET = 'tilvar_browser-share-secret-0123456789abcdefghijklmnopq';
const ROBOT_SECRET = 'SECbrowser-robot-secret';
const ROBOT_TOKEN = 'tok-browser-9f8e7d6c5b4a39281706f5e4d3c2b1a0';

// A share link as the site signs it: fields joined by "|", URL-safe base64 without padding,
// "." and the first 16 hex digits of HMAC-SHA256 under SHA-256(label + item secret).
function shareToken(userID, monitorID, expiry) {
  const key = createHash('sha256').update('tilvar/report-share/v1:' + ITEM_SECRET).digest();
  const payload = Buffer.from(`${userID}|${monitorID}|${expiry}`).toString('base64url');
  return `${payload}.${createHmac('sha256', key).update(payload).digest('hex').slice(0, 16)}`;
}

// A DingTalk robot stand-in: records each message and checks its signature.
async function robotStandIn() {
  const messages = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const u = new URL(req.url, 'http://localhost');
      const ts = u.searchParams.get('timestamp') || '';
      const want = createHmac('sha256', ROBOT_SECRET).update(`${ts}\n${ROBOT_SECRET}`).digest('base64');
      messages.push({
        path: u.pathname,
        token: u.searchParams.get('access_token'),
        signed: u.searchParams.get('sign') === want,
        body,
      });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"errcode":0,"errmsg":"ok"}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    messages,
    // The site takes no IP literal as a robot host.
    webhook: `http://localhost:${server.address().port}/robot/send?access_token=${ROBOT_TOKEN}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

function monthTable(now) {
  const d = new Date(now * 1000);
  return `tl_check_logs_${d.getFullYear()}${String(d.getMonth() + 1).padStart(2, '0')}`;
}

h.runTest('alerts_and_share', async (t) => {
  const db = t.defer(await h.createDatabase({ schema: true }));
  const owner = db.addUser({ username: 'dana', role: 2, email: 'dana@example.test' });
  const now = Math.floor(Date.now() / 1000);
  db.query(`INSERT INTO tl_monitors (user_id, name, url, status, current_state, last_status_code, last_response_ms,
              last_checked_at, interval_sec) VALUES (${owner.id}, 'Dana shop', 'https://shop.example.com/secret/path',
              1, 1, 200, 142, ${now}, 300)`);
  const monitorID = Number(db.query('SELECT MAX(id) FROM tl_monitors')[0][0]);
  const robot = t.defer(await robotStandIn());

  const project = t.defer(h.makeProject());
  const port = await h.freePort();
  project.writeConfig(h.installedConfig({ port, db, extra: { app: { item_url_secret: ITEM_SECRET } } }));
  project.write('cache/runtime_config.json', JSON.stringify({
    monitor: { worker_enabled: false },
    dingtalk: { enabled: true, allow_insecure_webhook: true, webhook_host_allowlist: ['localhost'], timeout_sec: 5 },
    updated_at: 1,
  }));
  project.writeLock();
  const server = t.defer(await h.startServer({ project }));
  // The server made this month's check-log table at start.
  const table = monthTable(now);
  for (let i = 0; i < 6; i++) {
    db.query(`INSERT INTO ${table} (monitor_id, status_code, response_ms, is_up, error_type, checked_at)
              VALUES (${monitorID}, ${i === 2 ? 503 : 200}, ${120 + i * 7}, ${i === 2 ? 0 : 1},
              '${i === 2 ? 'unexpected_status' : ''}', ${now - 300 * (6 - i)})`);
  }

  // ---- the owner saves the alert settings
  const browser = t.defer(await h.launchBrowser());
  await browser.context.addCookies(owner.cookies(server.url));
  const page = await browser.newPage();
  await page.goto(`${server.url}/user/settings/alerts?wq_locale=en`, { waitUntil: 'load' });
  h.assertEqual(await page.locator('.app-topbar h1').innerText(), 'Alert settings', 'settings title');
  h.assert(await page.locator('#dingtalk-test').isDisabled(), 'no robot saved yet: the test waits');
  await page.fill('#alert_email', 'alerts@example.test');
  await page.check('input[name="alert_enabled"]');
  await page.check('input[name="dingtalk_enabled"]');
  await page.fill('#dingtalk_webhook', robot.webhook);
  await page.fill('#dingtalk_secret', ROBOT_SECRET);
  // The detail-password input has the rule's limits: the browser holds a one-character one back.
  h.assertEqual(await page.getAttribute('#alert_detail_password', 'minlength'), '2', 'detail password minlength');
  h.assertEqual(await page.getAttribute('#alert_detail_password', 'maxlength'), '20', 'detail password maxlength');
  await page.fill('#alert_detail_password', 'x');
  h.assert(!(await page.$eval('#alert_detail_password', (el) => el.checkValidity())), 'one character is too short for the browser');
  // Past the browser's check, the server explains it on the page and nothing is saved.
  await page.$eval('#alert_detail_password', (el) => el.removeAttribute('minlength'));
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#alert-settings-form button[type="submit"]')]);
  h.assert((await page.locator('#alert-settings-error').innerText()).includes('2 to 20 characters'), 'detail password refused');
  h.assertEqual(db.query(`SELECT alert_email FROM tl_users WHERE id=${owner.id}`)[0]?.[0] ?? '', '', 'nothing saved');
  // The form keeps what was typed, except the secrets.
  h.assertEqual(await page.inputValue('#alert_email'), 'alerts@example.test', 'alert e-mail kept');
  await page.fill('#dingtalk_webhook', robot.webhook);
  await page.fill('#dingtalk_secret', ROBOT_SECRET);
  await page.fill('#alert_detail_password', 'ab12');
  await Promise.all([page.waitForURL((u) => u.search === '?ok=1', { waitUntil: 'load' }), page.click('#alert-settings-form button[type="submit"]')]);
  h.assertEqual(await page.locator('.alert-success').first().innerText(), 'Your settings were saved.', 'saved notice');
  const mask = await page.locator('#dingtalk-mask').innerText();
  h.assert(!mask.includes(ROBOT_TOKEN), `webhook masked: ${mask}`);
  h.assert(!(await page.content()).includes(ROBOT_SECRET), 'secret never on the page');

  // The robot test through the shared front-end script.
  await page.click('#dingtalk-test');
  await page.locator('#dingtalk-test-message:not([hidden])').waitFor();
  h.assertEqual(await page.locator('#dingtalk-test-message').innerText(), 'The test message was delivered to the group.', 'test result');
  h.assertEqual(robot.messages.length, 1, 'one message at the robot');
  h.assert(robot.messages[0].signed, 'the message is signed with the secret');
  h.assertEqual(robot.messages[0].token, ROBOT_TOKEN, 'the saved webhook was used');
  h.assert(Number(db.query(`SELECT verified_at FROM tl_notify_channels WHERE user_id=${owner.id}`)[0][0]) >= now, 'verified_at set');
  await h.screenshot(page, 'alert-settings-en');
  await page.goto(`${server.url}/user/settings/alerts?wq_locale=zh-cn`, { waitUntil: 'load' });
  h.assertEqual(await page.locator('.app-topbar h1').innerText(), '告警设置', 'Chinese settings title');
  await h.screenshot(page, 'alert-settings-zh-cn');

  // The help page the settings link to.
  await page.click('a[href="/help/dingtalk"]');
  await page.waitForURL((u) => u.pathname === '/help/dingtalk');
  h.assertEqual(await page.locator('.page-head h1').innerText(), '在钉钉群接收告警', 'help page in Chinese');
  await h.screenshot(page, 'help-dingtalk-zh-cn');

  // ---- a visitor opens the share link in a fresh browser
  const sharePath = `/share/monitor?t=${shareToken(owner.id, monitorID, now + 3600)}`;
  const visitor = t.defer(await h.launchBrowser());
  const vpage = await visitor.newPage();
  await vpage.goto(`${server.url}${sharePath}&wq_locale=zh-cn`, { waitUntil: 'load' });
  h.assertEqual(await vpage.locator('.auth-card h1').innerText(), '需要密码', 'unlock form in Chinese');
  await h.screenshot(vpage, 'share-unlock-zh-cn');
  await vpage.goto(`${server.url}${sharePath}&wq_locale=en`, { waitUntil: 'load' });
  h.assertEqual(await vpage.locator('.auth-card h1').innerText(), 'Password required', 'unlock form first');
  await h.screenshot(vpage, 'share-unlock-en');
  await vpage.fill('#share-password', 'wrong');
  await Promise.all([vpage.waitForNavigation({ waitUntil: 'load' }), vpage.click('#share-unlock-form button[type="submit"]')]);
  h.assertEqual(await vpage.locator('.alert-danger').innerText(), 'The password is not correct.', 'wrong password');
  h.assertEqual((await visitor.context.cookies(server.url)).filter((c) => c.name === 'tl_share_access').length, 0, 'no cookie yet');
  await vpage.fill('#share-password', ' ab12 ');
  await Promise.all([vpage.waitForURL((u) => u.pathname === '/share/monitor', { waitUntil: 'load' }), vpage.click('#share-unlock-form button[type="submit"]')]);
  h.assertEqual(await vpage.locator('.page-head h1').innerText(), 'Dana shop', 'share page after unlocking');
  const shown = await vpage.locator('#share-url').innerText();
  h.assert(shown.includes('shop.example.com') && !shown.includes('secret/path'), `masked address: ${shown}`);
  h.assertEqual(await vpage.locator('#share-checks tbody tr').count(), 6, 'the recorded checks');
  const minutes = h.packs('user_monitors.json');
  h.assertEqual(await vpage.locator('#share-interval').innerText(), minutes.en['monitors.interval_minutes'].replace('%d', '5'),
    'interval in English');
  const cookie = (await visitor.context.cookies(server.url)).find((c) => c.name === 'tl_share_access');
  h.assert(cookie && cookie.httpOnly && cookie.sameSite === 'Lax' && !cookie.secure, `share cookie ${JSON.stringify(cookie)}`);
  await h.screenshot(vpage, 'share-monitor-en');
  await vpage.goto(`${server.url}${sharePath}&wq_locale=zh-cn`, { waitUntil: 'load' });
  h.assertEqual(await vpage.locator('.card-title h2').first().innerText(), '最近检测记录', 'share page in Chinese');
  h.assertEqual(await vpage.locator('#share-interval').innerText(), minutes['zh-cn']['monitors.interval_minutes'].replace('%d', '5'),
    'interval in Chinese');

  // A monitor not checked yet, named by its address: no "up" colour, and the page keeps to a phone's screen.
  db.query(`INSERT INTO tl_monitors (user_id, name, url, status, current_state, interval_sec) VALUES (${owner.id},
              'shop.example-company.com/checkout/payment-gateway/health', 'https://shop.example-company.com/checkout', 1, 0, 300)`);
  const fresh = Number(db.query('SELECT MAX(id) FROM tl_monitors')[0][0]);
  await vpage.setViewportSize({ width: 390, height: 844 });
  await vpage.goto(`${server.url}/share/monitor?t=${shareToken(owner.id, fresh, now + 3600)}`, { waitUntil: 'load' });
  h.assertEqual(await vpage.locator('#share-summary .status-dot').getAttribute('class'), 'status-dot unknown', 'unknown state dot');
  await h.assertFitsWidth(vpage, 'share page with a long name');
  await h.screenshot(vpage, 'share-monitor-unchecked-phone');

  // A monitor that is down names the fault of its newest check, not the probe node its row keeps.
  db.query(`INSERT INTO tl_monitors (user_id, name, url, status, current_state, last_error, last_checked_at, interval_sec)
              VALUES (${owner.id}, 'Dana blog', 'https://blog.example.com/', 1, 2, 'local', ${now}, 300)`);
  const down = Number(db.query('SELECT MAX(id) FROM tl_monitors')[0][0]);
  db.query(`INSERT INTO ${table} (monitor_id, status_code, response_ms, is_up, error_type, checked_at)
              VALUES (${down}, 0, 10000, 0, 'timeout', ${now})`);
  await vpage.goto(`${server.url}/share/monitor?t=${shareToken(owner.id, down, now + 3600)}&wq_locale=en`, { waitUntil: 'load' });
  h.assertEqual(await vpage.locator('#share-last-error').innerText(),
    `${h.packs('user_share.json').en.share_last_error}: ${h.packs('monitor.json').en.err_type_timeout}`, 'last error of a down monitor');
  await h.screenshot(vpage, 'share-monitor-down-phone');
  await h.screenshot(vpage, 'share-monitor-zh-cn');

  // Guessing from one address: after ten wrong passwords the unlock form says to wait, in the
  // page's language, and even the right password is refused there.
  await visitor.context.clearCookies();
  await visitor.context.setExtraHTTPHeaders({ 'X-Forwarded-For': '198.51.100.77' });
  await vpage.setViewportSize({ width: 1280, height: 900 });
  await vpage.goto(`${server.url}${sharePath}&wq_locale=zh-cn`, { waitUntil: 'load' });
  for (let i = 0; i < 10; i++) {
    await vpage.fill('#share-password', `guess-${i}`);
    await Promise.all([vpage.waitForNavigation({ waitUntil: 'load' }), vpage.click('#share-unlock-form button[type="submit"]')]);
    h.assertEqual(await vpage.locator('.alert-danger').innerText(), '密码不正确。', `wrong password ${i}`);
  }
  await vpage.fill('#share-password', 'ab12');
  await Promise.all([vpage.waitForNavigation({ waitUntil: 'load' }), vpage.click('#share-unlock-form button[type="submit"]')]);
  h.assertEqual(await vpage.locator('.alert-danger').innerText(), h.packs('user_share.json')['zh-cn'].share_unlock_locked,
    'locked message in Chinese');
  h.assertEqual(await vpage.locator('.auth-card h1').innerText(), '需要密码', 'still the unlock form');
  h.assertEqual((await visitor.context.cookies(server.url)).filter((c) => c.name === 'tl_share_access').length, 0,
    'no cookie while locked');
  await h.screenshot(vpage, 'share-unlock-locked-zh-cn');

  for (const b of [browser, visitor]) {
    const problems = b.problems.filter((p) => p.kind === 'pageerror');
    h.assertEqual(JSON.stringify(problems), '[]', 'script errors');
  }
});
