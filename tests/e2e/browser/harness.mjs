// Shared pieces of the browser tests: a project directory for the real server binary, a
// database of its own on the test MariaDB, the server process, and Debian's Chromium driven
// by playwright-core (never a downloaded browser).
//
//   // tests/e2e/browser/<name>.test.mjs (CTest runs every *.test.mjs as browser.<name>)
//   import * as h from './harness.mjs';
//   h.runTest('my test', async (t) => {
//     // A database (skips without a test DB), an installed project and its server.
//     const { db, project, server, admin } = await h.installedSite(t, { admin: true });
//     const { browser, page } = await h.browserFor(t, server, { user: admin });
//     await page.goto(server.url + '/');
//     await h.screenshot(page, 'home');
//   });
//
// The pieces (createDatabase, makeProject, installedConfig, startServer, launchBrowser) serve
// tests that need another set-up, such as the install wizard.
//
// Environment: TILVAR_BIN (server binary), TILVAR_SOURCE_DIR, TILVAR_SCREENSHOT_DIR,
// TILVAR_TEST_DB_HOST/PORT/USER/PASSWORD (set by scripts/test.sh), TILVAR_CHROMIUM.
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// CTest's code for a skipped test (SKIP_RETURN_CODE).
export const SKIP_CODE = 77;

export const sourceDir = process.env.TILVAR_SOURCE_DIR || path.resolve(here, '../../..');
export const serverBinary = process.env.TILVAR_BIN || path.join(sourceDir, 'build', 'tilvar');
export const screenshotDir =
  process.env.TILVAR_SCREENSHOT_DIR || path.join(path.dirname(serverBinary), 'browser-screenshots');
export const chromiumPath = process.env.TILVAR_CHROMIUM || '/usr/bin/chromium';

export class Skip extends Error {}

export function skip(message) {
  throw new Skip(message);
}

// ---- test runner

// Runs fn(t); t.defer(x) registers x (or x.close / x.stop / x.remove) for clean-up in reverse
// order. Exit status 0 on success, 1 on failure, SKIP_CODE when skipped.
export async function runTest(name, fn) {
  const cleanups = [];
  const t = {
    defer(x) {
      cleanups.push(x);
      return x;
    },
    log: (...a) => console.log(`[${name}]`, ...a),
  };
  let code = 0;
  try {
    await fn(t);
    console.log(`[${name}] passed`);
  } catch (e) {
    if (e instanceof Skip) {
      console.log(`[${name}] skipped: ${e.message}`);
      code = SKIP_CODE;
    } else {
      console.error(`[${name}] FAILED: ${e && e.stack ? e.stack : e}`);
      code = 1;
    }
  }
  // Logs first: stopping a server removes its log file.
  if (code === 1) {
    for (const x of cleanups) if (x && typeof x.log === 'function') console.error(`--- server log ---\n${x.log()}`);
  }
  for (const x of cleanups.reverse()) {
    try {
      if (typeof x === 'function') await x();
      else if (x && typeof x.stop === 'function') await x.stop();
      else if (x && typeof x.close === 'function') await x.close();
      else if (x && typeof x.remove === 'function') await x.remove();
    } catch (e) {
      console.error(`[${name}] clean-up: ${e}`);
    }
  }
  process.exit(code);
}

export function assert(cond, message) {
  if (!cond) throw new Error(`assertion failed: ${message}`);
}

export function assertEqual(actual, expected, message) {
  if (actual !== expected) {
    throw new Error(`${message}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

// ---- network

// Reserves a loopback port: a listening socket held until startServer hands it down to the
// server started on that port, so no other process can take the port in between.
const reserved = new Map();

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      reserved.set(port, s);
      resolve(port);
    });
  });
}

// ---- database

// The test server's settings, or null when none is configured.
export function dbServer() {
  const host = process.env.TILVAR_TEST_DB_HOST;
  if (!host) return null;
  return {
    host,
    port: Number(process.env.TILVAR_TEST_DB_PORT || 3306),
    user: process.env.TILVAR_TEST_DB_USER || 'root',
    password: process.env.TILVAR_TEST_DB_PASSWORD || '',
  };
}

function mariadb(server, args, input) {
  const r = spawnSync(
    'mariadb',
    ['--protocol=TCP', '-h', server.host, '-P', String(server.port), '-u', server.user,
      '--default-character-set=utf8mb4', '-N', '-B', ...args],
    { input, encoding: 'utf8', env: { ...process.env, MYSQL_PWD: server.password } },
  );
  if (r.error) throw r.error;
  if (r.status !== 0) throw new Error(`mariadb ${args.join(' ')}: ${r.stderr.trim()}`);
  return r.stdout;
}

function sqlString(v) {
  if (v === null || v === undefined) return 'NULL';
  if (typeof v === 'number') return String(Math.trunc(v));
  return `'${String(v).replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;
}

// A database of its own (unique name), with site/install/database.sql imported when schema is
// true; dropped by close(). Skips the test without a configured test server.
export async function createDatabase({ schema = true } = {}) {
  const server = dbServer();
  if (!server) skip('TILVAR_TEST_DB_HOST is not set (run make test)');
  const name = `tl_browser_${process.pid}_${randomBytes(4).toString('hex')}`;
  mariadb(server, ['-e', `CREATE DATABASE \`${name}\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci`]);
  const db = {
    ...server,
    name,
    // Runs SQL text (several statements allowed); returns rows as arrays of strings.
    query(sql) {
      const out = mariadb(server, [name], sql);
      return out.split('\n').filter((l) => l !== '').map((l) => l.split('\t'));
    },
    // Inserts a user and returns { id, cookies } with a live login session for the browser
    // (cookies as playwright wants them, for the given base URL).
    addUser({ username, role = 2, email = null, status = 1 }) {
      const now = Math.floor(Date.now() / 1000);
      const token = randomBytes(32).toString('base64url') + '=';
      const digest = createHash('sha256').update(token).digest('base64url') + '=';
      const rows = db.query(
        `INSERT INTO tl_users (username, email, password, role, status, created_at, updated_at, login_token, token_expire_at)
         VALUES (${sqlString(username)}, ${sqlString(email)}, '', ${role}, ${status}, ${now}, ${now}, ${sqlString(digest)}, ${now + 86400});
         SELECT LAST_INSERT_ID();`,
      );
      const id = Number(rows[0][0]);
      return {
        id,
        cookies: (url) => [
          { name: 'wq_token', value: token, url },
          { name: 'wq_uid', value: String(id), url },
          { name: 'wq_uname', value: encodeURIComponent(username), url },
        ],
      };
    },
    close() {
      mariadb(server, ['-e', `DROP DATABASE IF EXISTS \`${name}\``]);
    },
  };
  if (schema) db.query(fs.readFileSync(path.join(sourceDir, 'site/install/database.sql'), 'utf8'));
  return db;
}

// ---- project directory

// A temporary project directory with copies of the site's content folders; prefix names it
// (after the temporary folder).
export function makeProject({ content = ['template', 'static', 'language', 'install', 'migrations'], prefix = 'tilvar-browser-' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  for (const c of content) {
    const src = path.join(sourceDir, 'site', c);
    if (fs.existsSync(src)) fs.cpSync(src, path.join(dir, c), { recursive: true });
  }
  const project = {
    dir,
    path: (rel) => path.join(dir, rel),
    write(rel, text) {
      const p = path.join(dir, rel);
      fs.mkdirSync(path.dirname(p), { recursive: true });
      fs.writeFileSync(p, text);
    },
    writeConfig(cfg) {
      project.write('config.json', JSON.stringify(cfg, null, 2));
    },
    writeLock() {
      project.write('cache/install.lock', 'Tilvar (tilvar) installed!\n');
    },
    remove() {
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  return project;
}

// config.json of an installed site on the given port and database; extra sections are merged
// over the defaults section by section.
export function installedConfig({ port, db, extra = {} }) {
  const cfg = {
    server: { host: '127.0.0.1', port },
    database: {
      host: db.host, port: String(db.port), user: db.user, password: db.password, database: db.name,
      charset: 'utf8mb4', collation: 'utf8mb4_unicode_ci',
    },
    app: { name: 'Tilvar', debug: false },
    admin: { username: 'admin', site_url: `http://127.0.0.1:${port}` },
    ipgeo: { v4_xdb_path: 'data/ip2region/ip2region_v4.xdb', v6_xdb_path: 'data/ip2region/ip2region_v6.xdb' },
    language: { default: 'en', available: ['en', 'zh-cn'], enable_switch: true },
  };
  for (const [k, v] of Object.entries(extra)) cfg[k] = { ...(cfg[k] || {}), ...v };
  return cfg;
}

// ---- files

// A real w×hgt PNG of one colour (RGB), so the browser can draw it.
export function png(w, hgt, [r, g, b]) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const x of buf) c = table[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(hgt, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: w }, () => [r, g, b]).flat())]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(Array.from({ length: hgt }, () => row)))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---- installed site

// A fresh database with the schema and a project of an installed site, its server started:
// { db, project, server, admin }. admin: true adds the administrator "admin" (its session in
// admin.cookies). extra holds config.json sections merged over the defaults (a function of the
// port when a setting names the site's own address). setup({ db, project }) runs before the
// server starts; env is added to the server's environment; projectPrefix names the project's
// folder. Everything is cleaned up through t.
export async function installedSite(t, { admin = false, extra = {}, setup, env = {}, projectPrefix } = {}) {
  const db = t.defer(await createDatabase({ schema: true }));
  const adminUser = admin ? db.addUser({ username: 'admin', role: 1, email: 'admin@example.test' }) : null;
  const project = t.defer(makeProject(projectPrefix ? { prefix: projectPrefix } : {}));
  const port = await freePort();
  project.writeConfig(installedConfig({ port, db, extra: typeof extra === 'function' ? extra(port) : extra }));
  project.writeLock();
  if (setup) await setup({ db, project });
  const server = t.defer(await startServer({ project, env }));
  return { db, project, server, admin: adminUser };
}

// Tests of the update hub need a server built with the test hub base; others skip.
export function requireTestHubBuild() {
  const cache = path.join(path.dirname(serverBinary), 'CMakeCache.txt');
  if (!fs.existsSync(cache) || !fs.readFileSync(cache, 'utf8').includes('TILVAR_HUB_BASE_OVERRIDE:STRING=http://hub.tilvar.test\n')) {
    skip('the server was built without the test hub base');
  }
}

// The server environment that sends the test hub base to a hub stand-in on this port.
export function testHubEnv(hubPort) {
  return { TILVAR_TEST_RESOLVE: `hub.tilvar.test:80:127.0.0.1:${hubPort}` };
}

// A browser (cleaned up through t) signed in as user when given, and its first page.
export async function browserFor(t, server, { user, ...options } = {}) {
  const browser = t.defer(await launchBrowser(options));
  if (user) await browser.context.addCookies(user.cookies(server.url));
  return { browser, page: await browser.newPage() };
}

// One language-pack file of both locales as shipped: { en: {...}, 'zh-cn': {...} }.
export function packs(file) {
  const read = (locale) => JSON.parse(fs.readFileSync(path.join(sourceDir, 'site/language', locale, file), 'utf8'));
  return { en: read('en'), 'zh-cn': read('zh-cn') };
}

// ---- server process

// Starts the server binary with the project's config.json on the socket freePort reserved for
// its port, and waits until it logs its start line.
export async function startServer({ project, port, args, timeoutMs = 15000, env = {} }) {
  if (!fs.existsSync(serverBinary)) throw new Error(`server binary not found: ${serverBinary}`);
  if (port === undefined) port = JSON.parse(fs.readFileSync(project.path('config.json'), 'utf8')).server.port;
  const listener = reserved.get(port);
  if (!listener) throw new Error(`port ${port} was not reserved with freePort()`);
  reserved.delete(port);
  const logPath = `${project.dir}.log`;
  const logFd = fs.openSync(logPath, 'a');
  const logFrom = fs.fstatSync(logFd).size;
  let child;
  try {
    child = spawn(serverBinary, args || [project.path('config.json')], {
      cwd: project.dir,
      stdio: ['ignore', logFd, logFd, listener._handle.fd],
      env: { ...process.env, ...env, TILVAR_LISTEN_FD: '3' },
    });
  } finally {
    fs.closeSync(logFd);
    // The child holds the socket now; this process must not accept on it.
    listener.close();
  }
  let exited = null;
  const exitPromise = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      exited = { code, signal };
      resolve(exited);
    });
  });
  const server = {
    url: `http://127.0.0.1:${port}`,
    port,
    process: child,
    log: () => (fs.existsSync(logPath) ? fs.readFileSync(logPath, 'utf8') : ''),
    exited: () => exited,
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exitPromise;
        clearTimeout(t);
      }
      fs.rmSync(logPath, { force: true });
    },
  };
  // The socket listens already; the server serves once it logs its start line.
  const outcome = await waitForLog(logPath, logFrom, /(监听|install mode →) http:\/\//, exitPromise, timeoutMs);
  if (outcome === 'seen') return server;
  if (outcome === 'exited') throw new Error(`server exited (${JSON.stringify(exited)}):\n${server.log()}`);
  await server.stop();
  throw new Error(`server did not start on port ${port}:\n${server.log()}`);
}

// Resolves 'seen' once the log file holds a match of pattern past byte offset from, 'exited'
// when exitPromise settles first, 'timeout' after timeoutMs (a failure guard only). The file
// is watched for writes, so each new line is looked at as it comes.
function waitForLog(logPath, from, pattern, exitPromise, timeoutMs) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (outcome) => {
      if (done) return;
      done = true;
      watcher.close();
      clearTimeout(guard);
      resolve(outcome);
    };
    const look = () => {
      if (!done && pattern.test(fs.readFileSync(logPath).subarray(from).toString('utf8'))) finish('seen');
    };
    // Watching starts before the first look: a line written in between still wakes it.
    const watcher = fs.watch(logPath, look);
    const guard = setTimeout(() => finish('timeout'), timeoutMs);
    exitPromise.then(() => finish('exited'));
    look();
  });
}

// ---- browser

// Headless Chromium with a fresh profile; close() ends it and removes the profile.
export async function launchBrowser({ locale = 'en-US', viewport = { width: 1280, height: 900 } } = {}) {
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (e) {
    throw new Error(`playwright-core is missing (run npm ci): ${e.message}`);
  }
  if (!fs.existsSync(chromiumPath)) throw new Error(`${chromiumPath} is missing (scripts/deps.sh installs chromium)`);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tilvar-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    locale,
    viewport,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  // Script errors and console errors of every page, for the test to judge ({kind, text, url}).
  const problems = [];
  context.on('page', (p) => watch(p));
  function watch(p) {
    p.on('pageerror', (e) => problems.push({ kind: 'pageerror', text: e.message, url: p.url() }));
    p.on('console', (m) => {
      if (m.type() === 'error') problems.push({ kind: 'console', text: m.text(), url: m.location().url || p.url() });
    });
  }
  for (const p of context.pages()) watch(p);
  return {
    context,
    problems,
    async newPage() {
      const pages = context.pages();
      // A persistent context opens with one blank page; use it first.
      if (pages.length === 1 && pages[0].url() === 'about:blank' && !pages[0].__taken) {
        pages[0].__taken = true;
        return pages[0];
      }
      return context.newPage();
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Saves a full-page PNG under the screenshot folder; returns its path.
export async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// Fails when the page is wider than its viewport (a phone layout that scrolls sideways).
export async function assertFitsWidth(page, what) {
  const { scroll, inner } = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    inner: window.innerWidth,
  }));
  assert(scroll <= inner, `${what} is ${scroll}px wide in a ${inner}px window`);
}
