// Sign-up, sign-in and sign-out through the real pages, in English and in Chinese, with the
// captcha read from the picture the page shows.
import * as h from './harness.mjs';
import { solveCaptcha } from './captcha.mjs';

const texts = {
  en: { ok: 'Your account is ready. Please sign in.', captcha: 'The code in the picture was wrong', login: 'Welcome back',
    wrong: 'Wrong user name or password.' },
  'zh-cn': { ok: '注册成功，请登录。', captcha: '验证码错误或已过期', login: '欢迎回来', wrong: '用户名或密码错误。' },
};

h.runTest('sign_in', async (t) => {
  const { server } = await h.installedSite(t);
  const { browser, page } = await h.browserFor(t, server);

  for (const locale of ['en', 'zh-cn']) {
    const tx = texts[locale];
    const name = `walker_${locale.replace('-', '_')}`;
    await browser.context.addCookies([{ name: 'wq_locale', value: locale, url: server.url }]);

    // Registration: a wrong code first gets the message and a new picture, then it goes through.
    await page.goto(`${server.url}/register`, { waitUntil: 'load' });
    h.assertEqual(await page.getAttribute('html', 'lang'), locale === 'en' ? 'en' : 'zh-CN', 'page language');
    await page.fill('#username', name);
    await page.fill('#email', `${name}@Example.test`);
    await page.fill('#password', 'walk-the-line');
    await page.fill('#password2', 'walk-the-line');
    const firstKey = await page.inputValue('input[name=captcha_key]');
    await page.fill('#captcha', 'WRONG');
    await page.click('form button[type=submit]');
    const msg = page.locator('form [data-form-message]');
    await msg.waitFor({ state: 'visible' });
    h.assert((await msg.innerText()).includes(tx.captcha), `captcha message, got ${await msg.innerText()}`);
    await page.waitForFunction((k) => document.querySelector('input[name=captcha_key]').value !== k, firstKey);
    await h.screenshot(page, `register-error-${locale}`);
    await page.fill('#captcha', await solveCaptcha(page));
    await Promise.all([
      page.waitForURL((u) => u.pathname === '/login' && u.search === '?ok=1', { waitUntil: 'load' }),
      page.click('form button[type=submit]'),
    ]);
    h.assert((await page.locator('.alert-success').innerText()).includes(tx.ok), 'registration done message');
    await h.screenshot(page, `login-after-register-${locale}`);

    // A wrong password: its message takes the notice's place instead of standing beside it.
    await page.fill('#username', name);
    await page.fill('#password', 'not-the-password');
    const keyBefore = await page.inputValue('input[name=captcha_key]');
    await page.fill('#captcha', await solveCaptcha(page));
    await page.click('form button[type=submit]');
    await page.waitForFunction((text) => {
      const m = document.querySelector('form [data-form-message]');
      return m && !m.hidden && m.textContent.includes(text);
    }, tx.wrong);
    h.assertEqual(await page.getByText(tx.ok).count(), 0, 'the account-ready notice is gone');
    h.assertEqual(await page.locator('.alert:visible').count(), 1, 'one message on the page');
    await page.waitForFunction((k) => document.querySelector('input[name=captcha_key]').value !== k, keyBefore);
    await h.screenshot(page, `login-wrong-password-${locale}`);

    // Sign-in with the e-mail address in other capitals.
    h.assert((await page.locator('h1').first().innerText()).includes(tx.login), 'sign-in heading');
    await page.fill('#username', name);
    await page.fill('#password', 'walk-the-line');
    await page.fill('#captcha', (await solveCaptcha(page)).toLowerCase());
    await Promise.all([
      page.waitForURL((u) => u.pathname === '/user/monitors'),
      page.click('form button[type=submit]'),
    ]);
    const cookies = await browser.context.cookies(server.url);
    h.assert(cookies.some((c) => c.name === 'wq_token' && c.value), 'session cookie set');
    await h.screenshot(page, `signed-in-${locale}`);

    // Sign-out.
    await page.goto(`${server.url}/logout`, { waitUntil: 'load' });
    h.assertEqual(new URL(page.url()).pathname, '/', 'after sign-out');
    const left = await browser.context.cookies(server.url);
    h.assert(!left.some((c) => c.name === 'wq_token'), 'session cookie removed');
    await page.goto(`${server.url}/user`, { waitUntil: 'load' });
    h.assertEqual(new URL(page.url()).pathname, '/login', 'user area asks for sign-in again');
    h.assertEqual(await page.inputValue('input[name=redirect]'), '/user/monitors', 'target kept');
    await h.screenshot(page, `signed-out-${locale}`);
  }

  // Past the limit of new pictures the page says why there is none, and its refresh control
  // still leads back to the page (with the sign-in target).
  for (let i = 0; i < 40; i++) await page.request.get(`${server.url}/api/v1/captcha/new`);
  await page.goto(`${server.url}/login?redirect=%2Fuser%2Fsettings%2Falerts&wq_locale=en`, { waitUntil: 'load' });
  const limited = page.locator('form [data-form-message]');
  await limited.waitFor({ state: 'visible' });
  h.assertEqual(await limited.innerText(), h.packs('user_auth.json').en.error_captcha_rate, 'limit message');
  h.assertEqual(await page.getAttribute('[data-captcha-refresh]', 'href'), '/login?redirect=%2Fuser%2Fsettings%2Falerts',
    'refresh control without a picture');
  h.assert(await page.locator('img[data-captcha-img]').evaluate((i) => getComputedStyle(i).visibility === 'hidden'),
    'no broken picture shown');
  await h.screenshot(page, 'captcha-limit-en');

  const unexpected = browser.problems.filter(
    (p) => !(p.kind === 'console' && (p.text.includes('404') || (p.text.includes('429') && p.url.endsWith('/api/v1/captcha/new')))),
  );
  h.assertEqual(JSON.stringify(unexpected), '[]', 'page problems');
});
