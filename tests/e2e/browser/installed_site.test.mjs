// Browser smoke test of an installed site: the home page in both languages through the
// language switcher, then an address that no page serves, answered by the themed 404.
import * as h from './harness.mjs';

h.runTest('installed_site', async (t) => {
  const { server } = await h.installedSite(t, { admin: true });
  const { browser, page } = await h.browserFor(t, server);

  // Home in the site's default language.
  let res = await page.goto(`${server.url}/`, { waitUntil: 'load' });
  h.assertEqual(res.status(), 200, 'home status');
  h.assertEqual(await page.getAttribute('html', 'lang'), 'en', 'home lang');
  await page.locator('h1').first().waitFor();
  const title = await page.title();
  h.assert(title === 'Tilvar' || title.endsWith(' · Tilvar'), `home title ends with the site name, got ${title}`);
  const iconFont = await page.evaluate(async () => {
    await document.fonts.ready;
    return document.fonts.check('16px boxicons');
  });
  h.assert(iconFont, 'the icon font loaded');
  await h.screenshot(page, 'home-en');

  // The switcher: open it and pick Chinese; the locale query is stripped by a redirect.
  await page.locator('details.lang-switcher summary').click();
  await Promise.all([
    page.waitForURL((u) => u.pathname === '/' && !u.search.includes('wq_locale'), { waitUntil: 'load' }),
    page.locator('details.lang-switcher a[hreflang="zh-cn"]').click(),
  ]);
  h.assertEqual(await page.getAttribute('html', 'lang'), 'zh-CN', 'lang after switching');
  const cookie = (await browser.context.cookies(server.url)).find((c) => c.name === 'wq_locale');
  h.assertEqual(cookie && cookie.value, 'zh-cn', 'wq_locale cookie');
  const heading = await page.locator('h1').first().innerText();
  h.assert(/[\u4e00-\u9fff]/.test(heading), `Chinese heading, got ${heading}`);
  await h.screenshot(page, 'home-zh-cn');

  // The cookie keeps the choice on the next visit.
  await page.goto(`${server.url}/`, { waitUntil: 'load' });
  h.assertEqual(await page.getAttribute('html', 'lang'), 'zh-CN', 'lang kept by the cookie');

  // An address nothing serves: the themed 404 (site default language).
  const nav = await page.goto(`${server.url}/no-such-page`, { waitUntil: 'load' });
  h.assertEqual(nav.status(), 404, '404 status');
  h.assertEqual(new URL(page.url()).pathname, '/no-such-page', '404 address');
  h.assert((nav.headers()['content-type'] || '').startsWith('text/html'), '404 is HTML');
  h.assertEqual(await page.locator('code.error-path').innerText(), '/no-such-page', '404 shows the path');
  h.assert(await page.locator('footer').isVisible(), '404 page has the footer');
  await h.screenshot(page, 'not-found');

  // No script errors; the only console error allowed is the 404 document itself.
  const unexpected = browser.problems.filter(
    (p) => !(p.kind === 'console' && p.url.endsWith('/no-such-page') && p.text.includes('404')),
  );
  h.assertEqual(JSON.stringify(unexpected), '[]', 'page problems');
});
