// Browser test of the monitor, mail and DingTalk settings pages: an administrator saves each
// page through the shared AJAX form script, sees the saved notice and the mail preview, in
// English and in Chinese; without script the DingTalk form posts and lands on ?ok=1.
import fs from 'node:fs';
import * as h from './harness.mjs';

// A pack text with its %d markers filled in order.
function printf(format, ...args) {
  let i = 0;
  return format.replace(/%d/g, () => String(args[i++]));
}

h.runTest('admin_settings', async (t) => {
  const { project, server, admin } = await h.installedSite(t, { admin: true });
  const { browser, page } = await h.browserFor(t, server, { user: admin });
  const packs = h.packs('admin_settings.json');
  const runtime = () => JSON.parse(fs.readFileSync(project.path('cache/runtime_config.json'), 'utf8'));

  for (const locale of ['en', 'zh-cn']) {
    const text = packs[locale];
    await page.goto(`${server.url}/admin/settings/monitor?wq_locale=${locale}`, { waitUntil: 'load' });
    h.assertEqual(new URL(page.url()).search, '', 'locale query stripped');
    h.assertEqual(await page.locator('.app-topbar .title').innerText(), text['admin.page.settings_monitor'], 'title');
    // The shipped shortest interval (60 s) is below the tier's (300 s): the help says so.
    h.assertEqual(await page.inputValue('#monitor_min_interval_sec'), '60', 'shipped shortest interval');
    h.assertEqual(await page.locator('[data-min-interval-help]').innerText(),
      printf(text['admin.monitor.min_interval_sec_help_tier'], 300, 60, 300), `tier help ${locale}`);

    // Fields of one grid row line up, however long the help texts under them are.
    const boxes = await page.$$eval('#monitor_scheduler_tick_sec, #monitor_batch_size, #monitor_max_concurrent_probes',
      (els) => els.map((e) => { const r = e.getBoundingClientRect(); return `${r.top}/${r.height}`; }));
    h.assertEqual(new Set(boxes).size, 1, `one row of fields: ${boxes}`);

    // Monitor page: change the batch size and the reminders, save by AJAX.
    await page.fill('#monitor_batch_size', locale === 'en' ? '55' : '66');
    await page.fill('#monitor_alert_reminder_intervals', '60, x, 120');
    await page.locator('form.settings-form button[type=submit]').click();
    const msg = page.locator('form.settings-form [data-form-message]');
    await msg.waitFor({ state: 'visible' });
    h.assertEqual(await msg.innerText(), text['admin.msg.config_saved'], `monitor notice ${locale}`);
    h.assertEqual(runtime().monitor.batch_size, locale === 'en' ? 55 : 66, 'batch size stored');
    h.assertEqual(JSON.stringify(runtime().monitor.alert_reminder_intervals_sec), '[60,120]', 'reminders stored');
    await h.screenshot(page, `monitor-${locale}`);

    // Mail page: the preview fills the sandboxed frame; save keeps the password masked.
    await page.goto(`${server.url}/admin/settings/mail`, { waitUntil: 'load' });
    const subject = page.locator('[data-mail-preview-subject]');
    await page.waitForFunction(() => document.querySelector('[data-mail-preview-subject]').textContent.length > 0);
    h.assert((await subject.innerText()).length > 0, 'preview subject');
    h.assertEqual(await page.getAttribute('[data-mail-preview-frame]', 'sandbox'), '', 'frame fully sandboxed');
    const srcdoc = await page.evaluate(() => document.querySelector('[data-mail-preview-frame]').srcdoc);
    h.assert(srcdoc.includes('<'), 'preview html in the frame');
    // The samples are named in the page's language.
    h.assertEqual(await page.locator('[data-mail-template] option[value=monitor_down]').innerText(),
      text['admin.mail.template_monitor_down'], 'sample name');
    // Switching samples quickly: the answer for the earlier pick is held back until the later
    // one has arrived, and must not overwrite it.
    let releaseDown;
    const downHeld = new Promise((r) => { releaseDown = r; });
    const hold = async (route) => { await downHeld; await route.continue(); };
    await page.route('**/admin/api/mail/preview?template=monitor_down', hold);
    const downAnswer = page.waitForResponse((r) => r.url().includes('/admin/api/mail/preview?template=monitor_down'));
    await page.selectOption('[data-mail-template]', 'monitor_down');
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/admin/api/mail/preview?template=monitor_recovery')),
      page.selectOption('[data-mail-template]', 'monitor_recovery'),
    ]);
    const recovery = (await answer.json()).data.subject;
    await page.waitForFunction((s) => document.querySelector('[data-mail-preview-subject]').textContent === s, recovery);
    releaseDown();
    const down = (await (await downAnswer).json()).data.subject;
    h.assert(down !== recovery, 'the two samples have different subjects');
    // First load, the held answer and the later one: all three handled.
    await page.waitForFunction(() => document.querySelector('[data-mail-preview]').getAttribute('data-answers') === '3');
    h.assertEqual(await subject.innerText(), recovery, 'late answer for an earlier sample ignored');
    await page.unroute('**/admin/api/mail/preview?template=monitor_down', hold);
    await page.fill('#mail_smtp_host', 'smtp.example.test');
    await page.fill('#mail_smtp_pass', 'pw-' + locale);
    await page.fill('#mail_from_email', 'noreply@example.test');
    await page.locator('#mail-settings-form button[type=submit]').click();
    const mailMsg = page.locator('#mail-settings-form [data-form-message]');
    await mailMsg.waitFor({ state: 'visible' });
    h.assertEqual(await mailMsg.innerText(), text['admin.msg.config_saved'], `mail notice ${locale}`);
    h.assertEqual(runtime().mail.smtp_pass, 'pw-' + locale, 'password stored');
    // A test mail to a bad address is refused with the page's language.
    await page.fill('[data-mail-test-to]', 'nobody@example.c');
    await page.click('[data-mail-test-send]');
    const testMsg = page.locator('[data-mail-test-message]');
    await testMsg.waitFor({ state: 'visible' });
    h.assertEqual(await testMsg.innerText(), text['admin.mail.invalid_test_email'], 'test refusal');
    await h.screenshot(page, `mail-${locale}`);
    await page.reload({ waitUntil: 'load' });
    h.assertEqual(await page.inputValue('#mail_smtp_pass'), '***', 'password masked after reload');

    // DingTalk page.
    await page.goto(`${server.url}/admin/settings/dingtalk`, { waitUntil: 'load' });
    await page.fill('#dingtalk_webhook_host_allowlist', ' Robots.Example.TEST , oapi.dingtalk.com');
    await page.locator('form.settings-form button[type=submit]').click();
    const dtMsg = page.locator('form.settings-form [data-form-message]');
    await dtMsg.waitFor({ state: 'visible' });
    h.assertEqual(await dtMsg.innerText(), text['admin.msg.config_saved'], `dingtalk notice ${locale}`);
    h.assertEqual(runtime().dingtalk.webhook_host_allowlist[0], 'robots.example.test', 'allowlist stored');
    await h.screenshot(page, `dingtalk-${locale}`);
  }

  // Around the tier's limit: below it the help names the limit, from it on the plain help.
  for (const [value, tier] of [['299', true], ['300', false], ['900', false]]) {
    await page.goto(`${server.url}/admin/settings/monitor`, { waitUntil: 'load' });
    await page.fill('#monitor_min_interval_sec', value);
    await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/admin/settings/monitor') && r.request().method() === 'POST'),
      page.locator('form.settings-form button[type=submit]').click(),
    ]);
    await page.reload({ waitUntil: 'load' });
    const text = packs['zh-cn'];
    const want = tier ? printf(text['admin.monitor.min_interval_sec_help_tier'], 300, Number(value), 300)
      : text['admin.monitor.min_interval_sec_help'];
    h.assertEqual(await page.locator('[data-min-interval-help]').innerText(), want, `help for ${value} s`);
  }

  // At phone width the console keeps to the screen: no page wider than the viewport.
  await page.setViewportSize({ width: 390, height: 844 });
  for (const locale of ['en', 'zh-cn']) {
    for (const p of ['monitor', 'mail', 'dingtalk', 'system']) {
      await page.goto(`${server.url}/admin/settings/${p}?wq_locale=${locale}`, { waitUntil: 'load' });
      const [scroll, client] = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
      h.assert(scroll <= client, `${locale} ${p} page ${scroll}px wide on a ${client}px screen`);
      await h.screenshot(page, `${p}-${locale}-phone`);
    }
  }
  await page.setViewportSize({ width: 1280, height: 900 });

  // Without script the form posts and the server redirects to ?ok=1 with the notice.
  const plain = await browser.context.newPage();
  await plain.route('**/assets/js/**', (route) => route.abort());
  await plain.goto(`${server.url}/admin/settings/dingtalk`, { waitUntil: 'load' });
  await Promise.all([
    plain.waitForURL((u) => u.pathname === '/admin/settings/dingtalk' && u.search === '?ok=1'),
    plain.locator('form.settings-form button[type=submit]').click(),
  ]);
  h.assertEqual(await plain.locator('.page-body > .alert-success').innerText(), packs['zh-cn']['admin.msg.config_saved'],
    'notice without script');
  await plain.close();

  // Allowed: the scripts aborted on purpose and the refused test mails' 400 answers.
  const problems = browser.problems.filter(
    (p) => !p.url.includes('/assets/js/') && !(p.url.endsWith('/admin/api/mail/test') && p.text.includes('400')),
  );
  h.assertEqual(JSON.stringify(problems), '[]', 'page problems');
});
