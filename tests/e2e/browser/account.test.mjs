// The own-password page in both languages: link the account through single sign-on,
// unlink it, and change the password; a small OAuth2 provider stand-in runs in this process.
import http from 'node:http';
import * as h from './harness.mjs';

// Known bcrypt hash of "old-secret-1" (cost 10).
const OLD_HASH = '$2b$10$aw7SmWVKcyeU3VQyxBBkieaaKfTpR/iwR6b8u9pmsDtEaJe8HIKuy';

function startProvider() {
  let n = 0;
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/authorize') {
      const back = new URL(url.searchParams.get('redirect_uri'));
      back.searchParams.set('code', `code-${++n}`);
      back.searchParams.set('state', url.searchParams.get('state'));
      res.writeHead(302, { Location: back.toString() });
      return res.end();
    }
    if (url.pathname === '/token') {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        const code = new URLSearchParams(body).get('code');
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ access_token: `tok-${code}`, token_type: 'Bearer', expires_in: 3600 }));
      });
      return undefined;
    }
    if (url.pathname === '/userinfo') {
      const code = (req.headers.authorization || '').replace('Bearer tok-', '');
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ sub: `subject-of-${code}`, preferred_username: 'someone' }));
    }
    res.writeHead(404);
    return res.end();
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${server.address().port}`, stop: () => server.close() }));
  });
}

const texts = {
  en: { linkOk: 'Your account is now linked.', notLinked: 'Not linked', pwOk: 'Your password has been changed.' },
  'zh-cn': { linkOk: '账号绑定成功。', notLinked: '未绑定', pwOk: '密码已修改。' },
};

h.runTest('account', async (t) => {
  const provider = t.defer(await startProvider());
  const { db, server } = await h.installedSite(t, {
    extra: (port) => ({
      oauth2: {
        enabled: true, client_id: 'site', client_secret: 'secret', enable_local_login: true,
        authorize_url: `${provider.url}/authorize`, token_url: `${provider.url}/token`,
        userinfo_url: `${provider.url}/userinfo`, redirect_uri: `http://127.0.0.1:${port}/oauth/callback`,
      },
    }),
  });
  const { browser, page } = await h.browserFor(t, server);

  for (const locale of ['en', 'zh-cn']) {
    const tx = texts[locale];
    const user = db.addUser({ username: `acct_${locale.replace('-', '_')}`, email: `acct-${locale}@example.test` });
    db.query(`UPDATE tl_users SET password='${OLD_HASH}' WHERE id=${user.id}`);
    await browser.context.clearCookies();
    await browser.context.addCookies([...user.cookies(server.url), { name: 'wq_locale', value: locale, url: server.url }]);

    // Link: the button goes through the provider and back to this page.
    await page.goto(`${server.url}/user/password`, { waitUntil: 'load' });
    await Promise.all([
      page.waitForURL((u) => u.pathname === '/user/password' && u.searchParams.get('oauth_link') === '1', { waitUntil: 'load' }),
      page.click('#sso a.btn'),
    ]);
    h.assert((await page.locator('#sso .alert-success').innerText()).includes(tx.linkOk), 'linked message');
    await h.screenshot(page, `linked-${locale}`);

    // Unlink by AJAX; the page opens again without the link and without the earlier message.
    await Promise.all([
      page.waitForURL((u) => u.pathname === '/user/password' && u.search === '', { waitUntil: 'load' }),
      page.click('#sso form button[type=submit]'),
    ]);
    h.assertEqual(await page.locator('#sso .alert-success').count(), 0, 'no linked message after unlinking');
    await page.locator('#sso .badge-secondary').waitFor();
    h.assert((await page.locator('#sso .badge-secondary').innerText()).includes(tx.notLinked), 'unlinked badge');
    await h.screenshot(page, `unlinked-${locale}`);

    // Password change by AJAX: the message shows and the session goes on with new cookies.
    const before = (await browser.context.cookies(server.url)).find((c) => c.name === 'wq_token').value;
    await page.fill('#old_password', 'old-secret-1');
    await page.fill('#new_password', 'new-secret-2');
    await page.fill('#new_password2', 'new-secret-2');
    await page.click('form[data-ajax-action] button[type=submit]');
    const msg = page.locator('form[data-ajax-action] [data-form-message]');
    await msg.waitFor({ state: 'visible' });
    h.assert((await msg.innerText()).includes(tx.pwOk), `password message, got ${await msg.innerText()}`);
    h.assertEqual(await page.inputValue('#old_password'), '', 'form cleared');
    const after = (await browser.context.cookies(server.url)).find((c) => c.name === 'wq_token').value;
    h.assert(after && after !== before, 'session token renewed');
    await page.goto(`${server.url}/user/profile`, { waitUntil: 'load' });
    h.assertEqual(new URL(page.url()).pathname, '/user/profile', 'still signed in');
    await h.screenshot(page, `password-changed-${locale}`);

    // The same page at phone width: the top bar and the cards stay within the screen.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(`${server.url}/user/password`, { waitUntil: 'load' });
    await h.assertFitsWidth(page, `password page on a phone (${locale})`);
    await h.screenshot(page, `password-${locale}-phone`);
    await page.setViewportSize({ width: 1280, height: 900 });
  }
  h.assertEqual(JSON.stringify(browser.problems), '[]', 'page problems');
});
