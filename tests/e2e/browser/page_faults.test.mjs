// Disabled buttons look disabled (no pointer, not their enabled colour, no hover change), and the
// settings pages that name the file they store to keep to a phone's width when that path is long.
import * as h from './harness.mjs';

// The computed look of the button matched by selector: as it is, hovered, and enabled.
async function looks(page, selector) {
  const el = page.locator(selector);
  const style = () => el.evaluate((b) => {
    const s = getComputedStyle(b);
    return { cursor: s.cursor, background: s.backgroundColor, color: s.color, opacity: s.opacity };
  });
  await page.mouse.move(0, 0);
  const still = await style();
  await el.hover({ force: true });
  const hovered = await style();
  await page.mouse.move(0, 0);
  await el.evaluate((b) => { b.disabled = false; });
  const enabled = await style();
  await el.evaluate((b) => { b.disabled = true; });
  return { still, hovered, enabled };
}

function assertLooksDisabled({ still, hovered, enabled }, what) {
  h.assert(still.cursor !== 'pointer', `${what}: pointer cursor while disabled`);
  h.assertEqual(enabled.cursor, 'pointer', `${what}: cursor when enabled`);
  h.assert(still.background !== enabled.background || still.color !== enabled.color || still.opacity !== enabled.opacity,
    `${what}: disabled in its enabled colours ${JSON.stringify(still)}`);
  h.assertEqual(JSON.stringify(hovered), JSON.stringify(still), `${what}: hover changes a disabled button`);
}

h.runTest('page_faults', async (t) => {
  // A project folder with a long name and no break in it, as an operator's may be.
  const { db, server, admin } = await h.installedSite(t, {
    admin: true,
    projectPrefix: 'tilvar_site_of_the_operations_department_production_',
    // DingTalk on, so the alert settings offer the robot and its test button.
    setup: ({ project }) => project.write('cache/runtime_config.json', JSON.stringify({
      monitor: { worker_enabled: false }, dingtalk: { enabled: true }, updated_at: 1,
    })),
  });
  const user = db.addUser({ username: 'carol', email: 'carol@example.test' });
  const { page } = await h.browserFor(t, server, { user: admin });

  await page.goto(`${server.url}/admin/software-upgrade?wq_locale=en`, { waitUntil: 'load' });
  h.assert(await page.locator('[data-ota-start]').isDisabled(), 'no update offered: download disabled');
  assertLooksDisabled(await looks(page, '[data-ota-start]'), 'Download package');

  const { page: cpage } = await h.browserFor(t, server, { user });
  await cpage.goto(`${server.url}/user/settings/alerts?wq_locale=en`, { waitUntil: 'load' });
  h.assert(await cpage.locator('#dingtalk-test').isDisabled(), 'no robot saved: the test is disabled');
  assertLooksDisabled(await looks(cpage, '#dingtalk-test'), 'Send a test message');

  await page.setViewportSize({ width: 390, height: 844 });
  for (const locale of ['en', 'zh-cn']) {
    for (const p of ['monitor', 'mail', 'dingtalk']) {
      await page.goto(`${server.url}/admin/settings/${p}?wq_locale=${locale}`, { waitUntil: 'load' });
      await h.assertFitsWidth(page, `${locale} ${p} settings with a long storage path`);
      await h.screenshot(page, `${p}-${locale}-long-path`);
    }
  }
});
