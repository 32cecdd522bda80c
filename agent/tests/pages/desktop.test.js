// The agent's welcome and settings page in a real browser, served by the real
// agent, talking to the fake document server.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

// One browser for the whole file; every test has its own context.
let browser;
test.before(async () => {
  browser = await h.launchBrowser();
});
test.after(() => browser && browser.close());

// Fake servers, an agent whose built-in default server is the first of them,
// and a page of a fresh browser context. `config` (or a function of the fake
// servers giving it) is the agent's config.json.
async function setup(t, { lang, ...opts } = {}) {
  const { fakes, agent } = await h.startWithServers(t, opts);
  const context = await browser.newContext({ viewport: { width: 1000, height: 760 } });
  t.after(() => context.close());
  if (lang) await context.addInitScript((l) => localStorage.setItem('quillo_lang', l), lang);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  t.after(() => assert.deepEqual(errors, [], 'script errors on the page'));
  return { fakes, server: fakes[0], agent, page };
}

function rootAttrs(page) {
  return page.evaluate(() => ({
    lang: document.documentElement.lang,
    dir: document.documentElement.dir,
    theme: document.documentElement.dataset.theme,
    title: document.title,
  }));
}

function shown(page, screen) {
  return page.locator(`#${screen}:not([hidden])`).waitFor();
}

async function reloadWith(page, key, value, screen) {
  await page.evaluate(([k, v]) => localStorage.setItem(k, v), [key, value]);
  await page.reload();
  await shown(page, screen);
}

function text(page, selector) {
  return page.locator(selector).textContent();
}

function hostOf(url) {
  return url.replace(/^https?:\/\//, '');
}

test('welcome: Hebrew right to left by default, English after the switch, both themes', async (t) => {
  const { agent, server, page } = await setup(t);
  await agent.enter(page, '/__desktop/');
  await shown(page, 'welcome');

  assert.deepEqual(await rootAttrs(page), { lang: 'he', dir: 'rtl', theme: 'light', title: 'Quillo' });
  assert.equal(await text(page, '#continue'), 'המשך');
  assert.equal(await page.locator('.lang[data-lang="he"]').getAttribute('aria-pressed'), 'true');
  // A fresh agent is on its default server: the field holds it and the
  // advanced section stays closed.
  assert.equal(await page.locator('#server').inputValue(), server.url);
  assert.equal(await page.locator('#advanced').isHidden(), true);
  assert.equal(await text(page, '#connecting'), `יתחבר אל ${hostOf(server.url)}`);
  await h.screenshot(page, 'welcome-he-light');
  await reloadWith(page, 'quillo_theme', 'dark', 'welcome');
  assert.equal((await rootAttrs(page)).theme, 'dark');
  await h.screenshot(page, 'welcome-he-dark');

  await Promise.all([page.waitForEvent('load'), page.click('.lang[data-lang="en"]')]);
  await shown(page, 'welcome');
  assert.deepEqual(await rootAttrs(page), { lang: 'en', dir: 'ltr', theme: 'dark', title: 'Quillo' });
  assert.equal(await page.evaluate(() => localStorage.getItem('quillo_lang')), 'en');
  assert.equal(await text(page, '#continue'), 'Continue');
  assert.equal(await text(page, '#connecting'), `Connects to ${hostOf(server.url)}`);
  assert.equal(await page.locator('.lang[data-lang="en"]').getAttribute('aria-pressed'), 'true');
  await page.click('#advanced-toggle');
  await h.screenshot(page, 'welcome-en-dark');
  await reloadWith(page, 'quillo_theme', 'light', 'welcome');
  await page.click('#advanced-toggle');
  await h.screenshot(page, 'welcome-en-light');
});

test('welcome: Test warns about an http address and says why another fails; nothing is saved', async (t) => {
  const { agent, server, page } = await setup(t);
  await agent.enter(page, '/__desktop/');
  await shown(page, 'welcome');
  await page.click('#advanced-toggle');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'server');

  const note = page.locator('#test-note');
  await page.fill('#server', server.url);
  await page.click('#test');
  await note.waitFor();
  assert.equal(await note.textContent(), 'הכתובת הזו לא מוצפנת (http). השתמשו בה רק ברשת שאתם סומכים עליה.');
  assert.match(await note.getAttribute('class'), /\bwarn\b/);

  // Typing hides the result.
  await page.fill('#server', 'http://127.0.0.1:1');
  assert.equal(await note.isHidden(), true);
  await page.click('#test');
  await note.waitFor();
  assert.match(await note.textContent(), /^אין גישה לשרת: \S/);
  assert.match(await note.getAttribute('class'), /\bbad\b/);

  await page.fill('#server', 'ftp://files.example');
  await page.click('#test');
  await note.waitFor();
  assert.equal(await note.textContent(), 'אין גישה לשרת: not a server address: "ftp://files.example"');

  const status = await agent.api(page, 'status');
  assert.equal(status.body.connected, false);
});

test('welcome: Continue with an empty field connects to the default server', async (t) => {
  const { agent, server, page } = await setup(t, { lang: 'en' });
  await agent.enter(page, '/__desktop/');
  await shown(page, 'welcome');
  await page.click('#advanced-toggle');
  await page.fill('#server', '');
  assert.equal(await text(page, '#connecting'), `Connects to ${hostOf(server.url)}`);

  const before = await page.evaluate(() => history.length);
  await Promise.all([page.waitForURL(`${agent.origin}/app/`), page.click('#continue')]);
  // The welcome page was replaced, not left behind in the history.
  assert.equal(await page.evaluate(() => history.length), before);
  const status = await agent.api(page, 'status');
  assert.equal(status.body.connected, true);
  assert.equal(status.body.server, server.url);
  const seen = await server.control('requests?path=/api/health');
  assert.equal(seen.requests.length, 1);
});

test('welcome: Continue to an unreachable server shows why and stays', async (t) => {
  const { agent, server, page } = await setup(t, { lang: 'en' });
  await server.control('rules', { path: '/api/health', status: 503 });
  await agent.enter(page, '/__desktop/');
  await shown(page, 'welcome');
  await page.click('#continue');
  const error = page.locator('#welcome-error');
  await error.waitFor();
  assert.equal(await error.textContent(), "Can't reach the server: server answered Service Unavailable");
  assert.equal(await page.locator('#continue').isDisabled(), false);
  assert.equal((await agent.api(page, 'status')).body.connected, false);
});

test('connecting to another server removes the saved sign-in; the same server keeps it', async (t) => {
  const { agent, fakes, page } = await setup(t, {
    servers: 2,
    config: (f) => ({ server: f[0].url, connected: true }),
  });
  await agent.enter(page, '/__desktop/#welcome');
  await shown(page, 'welcome');
  // What the first server's web application keeps, under its own names too.
  await page.evaluate(() => {
    localStorage.setItem('quillo_token', 'token-of-the-first-server');
    localStorage.setItem('quillo_session', 'session-of-the-first-server');
    localStorage.setItem('auth', '{"access":"another-token"}');
    sessionStorage.setItem('tab', 'state');
    document.cookie = 'app_session=abc; Path=/';
    localStorage.setItem('quillo_lang', 'he');
    localStorage.setItem('quillo_theme', 'dark');
  });
  const saved = () => page.evaluate(() => ({
    token: localStorage.getItem('quillo_token'),
    session: localStorage.getItem('quillo_session'),
    auth: localStorage.getItem('auth'),
    tab: sessionStorage.getItem('tab'),
    cookies: document.cookie,
    lang: localStorage.getItem('quillo_lang'),
    theme: localStorage.getItem('quillo_theme'),
  }));
  const everything = {
    token: 'token-of-the-first-server', session: 'session-of-the-first-server',
    auth: '{"access":"another-token"}', tab: 'state', cookies: 'app_session=abc', lang: 'he', theme: 'dark',
  };

  // The same server: nothing is forgotten and no event goes to the shell.
  await Promise.all([page.waitForURL(`${agent.origin}/app/`), page.click('#continue')]);
  assert.deepEqual(await saved(), everything);
  assert.equal(agent.events.filter((e) => e.type === 'server').length, 0);

  // Another server: the web application's sign-in goes, the language stays.
  await page.goto(`${agent.origin}/__desktop/#welcome`);
  await shown(page, 'welcome');
  // The configured server is the default one: the advanced section is closed.
  await page.click('#advanced-toggle');
  await page.fill('#server', fakes[1].url);
  await Promise.all([page.waitForURL(`${agent.origin}/app/`), page.click('#continue')]);
  assert.deepEqual(await saved(), {
    token: null, session: null, auth: null, tab: null, cookies: '', lang: 'he', theme: 'dark',
  });
  // The agent's own cookie stays: the window is still let in.
  assert.equal((await agent.api(page, 'status')).status, 200);
  assert.equal((await agent.waitEvent('server')).server, fakes[1].url);
  assert.equal((await agent.api(page, 'status')).body.server, fakes[1].url);
});

// ---- The settings screen ----

const NOW = Date.parse('2026-12-16T10:00:00Z');
const minutesAgo = (m) => new Date(NOW - m * 60000).toISOString();

// A status with every card filled: a signed-in user, a sync in progress, a
// size cap that no option offers, two queued uploads (one refused), an update.
function fullStatus(base) {
  return {
    ...base,
    net: { online: false, since: minutesAgo(3), error: 'connection refused' },
    user: { email: 'dana@example.org', name: 'Dana Levi', org_name: 'Example Org' },
    sync: {
      running: true, phase: 'documents', done: 12, total: 40, last_ok: minutesAgo(30),
      docs: 40, saved: 12, files: 3, file_bytes: 5 << 20, data_bytes: 1 << 20, all_bytes: 3 * 2 ** 30,
    },
    offline_files: 'opened',
    max_files_mb: 3000,
    pinned: 2,
    update: {
      state: 'available', current: '0.1.11', version: '0.2.0', notes: 'Faster sync\nand more',
      downloaded: 0, checked_at: minutesAgo(10),
    },
    outbox: [
      { id: 'local-1', filename: 'חוזה שכירות.pdf', mime_type: 'application/pdf', size: 200 * 1024,
        content_type: 'multipart/form-data', created_at: minutesAgo(5) },
      { id: 'local-2', filename: 'report.docx', mime_type: 'application/octet-stream', size: 3 << 20,
        content_type: 'multipart/form-data', created_at: minutesAgo(4), attempts: 1,
        error: 'the server refused it (413)' },
    ],
  };
}

// The page's status answers come from `holder.status` while it is set; the
// page's clock stands still at NOW and moves only by `poll`, which lets the
// 2 s refresh run once, with `status` as its answer.
async function steerStatus(page, holder) {
  // Installed fake time still flows on its own; pausing it keeps a slow run
  // from turning "10 min ago" into "11 min ago".
  await page.clock.install({ time: NOW - 1000 });
  await page.clock.pauseAt(NOW);
  await page.route('**/__desktop/api/status', (route) => (holder.status
    ? route.fulfill({ json: holder.status })
    : route.continue()));
  return async function poll(status) {
    holder.status = status;
    const answered = page.waitForResponse('**/__desktop/api/status');
    await page.clock.runFor(2000);
    await answered;
  };
}

// Waits until every selector's text is the one given (the page renders an
// answer once its body has been read); a mismatch fails with what is shown.
async function waitTexts(page, want) {
  try {
    await page.waitForFunction((w) => Object.entries(w).every(
      ([sel, txt]) => document.querySelector(sel).textContent === txt), want, { timeout: 5000 });
  } catch {
    for (const sel of Object.keys(want)) assert.equal(await text(page, sel), want[sel], sel);
  }
}

test('settings: every card from a real status, and the choices reach the agent', async (t) => {
  const { agent, server, page } = await setup(t, {
    lang: 'he',
    config: (f) => ({ server: f[0].url, connected: true }),
  });
  const user = await server.control('users', { name: 'Dana Levi', org_name: 'Example Org', email: 'dana@example.org' });
  await agent.enter(page, '/__desktop/#settings');
  // Signing in through the agent makes Dana its active user.
  const signin = await page.request.post(`${agent.origin}/api/auth/login`, {
    data: { email: user.email, password: user.password }, headers: { 'Content-Type': 'application/json' },
  });
  assert.equal(signin.status(), 200);
  agent.sendUpdate({ state: 'none', current: '0.1.11', downloaded: 0, checked_at: new Date().toISOString() });
  for (let i = 0; !(await agent.api(page, 'status')).body.update; i++) assert.ok(i < 1000, 'no update snapshot');
  await page.reload();
  await shown(page, 'settings');

  assert.equal((await rootAttrs(page)).title, 'מחשב ועבודה בלי חיבור · Quillo');
  assert.equal(await text(page, '#conn-state'), 'מחובר');
  assert.match(await page.locator('#conn-dot').getAttribute('class'), /\bok\b/);
  assert.equal(await text(page, '#conn-server'), server.url);
  assert.equal(await text(page, '#conn-user'), 'מחוברים בתור Dana Levi · Example Org');
  assert.equal(await page.locator('#offline-body').isVisible(), true);
  assert.equal(await page.locator('#signed-out').isHidden(), true);
  assert.equal(await text(page, '#upd-line'), 'Quillo מעודכן');
  assert.equal(await text(page, '#upd-sub'), 'גרסה 0.1.11 · נבדק עכשיו · בדיקה כל 6 שעות');
  assert.equal(await page.locator('#upd-now').isHidden(), true);
  assert.equal(await page.locator('#card-outbox').isHidden(), true);
  assert.equal(await text(page, '#about-version'), 'Quillo למחשב 0.1.11');
  assert.equal(await text(page, '#about-shortcut'), 'Ctrl+Shift+Space פותח את החיפוש החכם מכל מקום.');
  assert.equal(await page.locator('input[value="opened"]').isChecked(), true);
  assert.equal(await page.locator('#max-files').inputValue(), '2048');

  // The choices go to the agent, which answers with the new status.
  await Promise.all([page.waitForResponse('**/api/prefs'), page.check('input[value="all"]')]);
  await Promise.all([page.waitForResponse('**/api/prefs'), page.selectOption('#max-files', '5120')]);
  const saved = (await agent.api(page, 'status')).body;
  assert.equal(saved.offline_files, 'all');
  assert.equal(saved.max_files_mb, 5120);

  // Check for updates asks the shell.
  await Promise.all([page.waitForResponse('**/api/update/check'), page.click('#upd-check')]);
  await agent.waitEvent('update_check');

  // "Change server" opens with the configured server and the warning.
  await page.click('#conn-change');
  assert.equal(await page.locator('#change-server').inputValue(), server.url);
  assert.equal(await page.locator('#change .note.warn').isVisible(), true);
  await page.fill('#change-server', 'http://127.0.0.1:1');
  await page.click('#change-connect');
  await page.locator('#change-note').waitFor();
  assert.match(await text(page, '#change-note'), /^אין גישה לשרת: \S/);
});

test('settings: a signed-out account shows only the signed-out note', async (t) => {
  const { agent, page } = await setup(t, { lang: 'en', config: (f) => ({ server: f[0].url, connected: true }) });
  await agent.enter(page, '/__desktop/');
  await shown(page, 'settings');
  assert.equal(await page.locator('#signed-out').isVisible(), true);
  assert.equal(await page.locator('#offline-body').isHidden(), true);
  assert.equal(await page.locator('#conn-user').isHidden(), true);
  // The agent runs without a shell: no update snapshot, no updates card.
  assert.equal(await page.locator('#card-updates').isHidden(), true);
  // "#welcome" still shows the welcome screen to a connected agent.
  await page.evaluate(() => { location.hash = '#welcome'; });
  await shown(page, 'welcome');
  assert.equal((await rootAttrs(page)).title, 'Quillo');
});

test('settings: every card drawn from a full status, both languages and themes', async (t) => {
  const { agent, page } = await setup(t, { config: (f) => ({ server: f[0].url, connected: true }) });
  const holder = {};
  const poll = await steerStatus(page, holder);
  await agent.enter(page, '/__desktop/#settings');
  await shown(page, 'settings');
  const base = (await agent.api(page, 'status')).body;
  const full = fullStatus(base);

  for (const [lang, theme] of [['he', 'light'], ['he', 'dark'], ['en', 'light'], ['en', 'dark']]) {
    await page.evaluate(([l, th]) => {
      localStorage.setItem('quillo_lang', l);
      localStorage.setItem('quillo_theme', th);
    }, [lang, theme]);
    holder.status = full;
    await page.reload();
    await shown(page, 'settings');
    await page.locator('#card-outbox:not([hidden])').waitFor();
    await h.screenshot(page, `settings-${lang}-${theme}`);
  }

  // English from here on (the last round).
  assert.equal(await text(page, '#conn-state'), "Can't reach the server — working from this computer");
  assert.match(await page.locator('#conn-dot').getAttribute('class'), /\bwarn\b/);
  assert.equal(await text(page, '#stat-saved'), '12 / 40');
  assert.equal(await text(page, '#stat-files'), '3');
  assert.equal(await text(page, '#stat-size'), '6 MB');
  assert.equal(await text(page, '#sync-line'), 'Saving documents 12 of 40…');
  assert.equal(await page.locator('#sync-progress').isVisible(), true);
  assert.equal(await page.locator('#sync-progress .progress-fill').evaluate((e) => e.style.width), '30%');
  // 3000 MiB is no offered size: an option of its own, selected.
  assert.equal(await page.locator('#max-files').inputValue(), '3000');
  assert.equal(await text(page, '#max-files option:checked'), '2.9 GB');
  assert.equal(await text(page, '#all-sub'), "Every document's file is downloaded — about \u20663.0 GB\u2069.");
  const rows = page.locator('#outbox-list li');
  assert.equal(await rows.count(), 2);
  assert.equal(await rows.nth(0).locator('.outbox-name').textContent(), 'חוזה שכירות.pdf');
  assert.equal(await rows.nth(0).locator('.outbox-meta').textContent(), '\u2066200 KB\u2069');
  assert.equal(await rows.nth(1).locator('.outbox-meta').textContent(), '\u20663 MB\u2069 · The server refused it');

  // The sync line in its other states.
  const syncCases = [
    [{ running: true, phase: 'list', done: 0, total: 0 }, 'Checking for changes…', false],
    [{ running: true, phase: 'files', done: 1, total: 4 }, 'Downloading files 1 of 4…', true],
    [{ running: false, last_error: 'server answered Bad Gateway' }, 'Last sync failed: server answered Bad Gateway', false],
    [{ running: false, last_ok: minutesAgo(30) }, 'Up to date · 30 min ago', false],
    [{ running: false, last_ok: minutesAgo(1) }, 'Up to date · just now', false],
    [{ running: false, last_ok: minutesAgo(150) }, 'Up to date · 3 h ago', false],
    [{ running: false }, 'Not synced yet', false],
  ];
  for (const [sync, line, bar] of syncCases) {
    await poll({ ...full, sync: { docs: 40, saved: 40, files: 0, file_bytes: 0, data_bytes: 0, all_bytes: 0, ...sync } });
    await waitTexts(page, { '#sync-line': line });
    assert.equal(await page.locator('#sync-progress').isVisible(), bar, line);
  }

  // The updates card in every state.
  const u = { current: '0.1.11', version: '0.2.0', downloaded: 0 };
  const updateCases = [
    [{ state: 'available', notes: 'Faster sync\nand more', checked_at: minutesAgo(10) },
      'Version 0.2.0 is available', 'Version 0.1.11 · Faster sync', { now: true, check: true, bar: false }],
    [{ state: 'available', checked_at: minutesAgo(10) },
      'Version 0.2.0 is available', 'Version 0.1.11 · Checked 10 min ago · checks every 6 hours',
      { now: true, check: true, bar: false }],
    [{ state: 'downloading', downloaded: 256, total: 1024, checked_at: minutesAgo(10) },
      'Downloading version 0.2.0… 25%', 'Version 0.1.11', { now: false, check: false, bar: true }],
    [{ state: 'downloading', downloaded: 256 },
      'Downloading version 0.2.0… 0%', 'Version 0.1.11', { now: false, check: false, bar: true }],
    [{ state: 'installing', downloaded: 1024, total: 1024 },
      'Installing — Quillo will restart in a moment', 'Version 0.1.11', { now: false, check: false, bar: false }],
    [{ state: 'checking' }, 'Checking for updates…', 'Version 0.1.11', { now: false, check: false, bar: false }],
    [{ state: 'error', error: 'signature mismatch' },
      'The update failed: signature mismatch', 'Version 0.1.11', { now: true, check: true, bar: false }],
    [{ state: 'check_failed', error: 'offline', checked_at: minutesAgo(120) },
      "Couldn't check for updates: offline", 'Version 0.1.11 · Checked 2 h ago · checks every 6 hours',
      { now: false, check: true, bar: false }],
    [{ state: 'none', current: undefined }, 'Quillo is up to date', `Version ${base.version}`,
      { now: false, check: true, bar: false }],
    [{ state: 'idle' }, 'Updates are checked every 6 hours', 'Version 0.1.11', { now: false, check: true, bar: false }],
  ];
  for (const [change, line, sub, want] of updateCases) {
    await poll({ ...full, update: { ...u, ...change } });
    await waitTexts(page, { '#upd-line': line, '#upd-sub': sub });
    assert.equal(await page.locator('#upd-now').isVisible(), want.now, `${line}: Update now`);
    assert.equal(await page.locator('#upd-check').isEnabled(), want.check, `${line}: Check`);
    assert.equal(await page.locator('#upd-progress').isVisible(), want.bar, `${line}: bar`);
  }
  await poll({ ...full, update: undefined, outbox: [] });
  await page.locator('#card-updates[hidden]').waitFor({ state: 'attached' });
  assert.equal(await page.locator('#card-outbox').isHidden(), true);

  // A refresh that fails leaves the screen as it was.
  await page.route('**/__desktop/api/status', (route) => route.fulfill({ status: 500, json: { error: 'down' } }));
  const failed = page.waitForResponse('**/__desktop/api/status');
  await page.clock.runFor(2000);
  await failed;
  assert.equal(await page.locator('#card-updates').isHidden(), true);
  assert.equal(await text(page, '#sync-line'), 'Saving documents 12 of 40…');
});
