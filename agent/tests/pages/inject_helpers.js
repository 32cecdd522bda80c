'use strict';
// Pieces shared by the browser tests of the desktop script (inject.js) and of
// the offline page.
//
// The pages come from the real agent in front of the fake document server
// (`realAgent`), or, where a test must hold, fail or change an answer between
// two polls, from a stand-in for the agent made of playwright's request
// routing (`standIn`): the agent's files from the source tree, its status
// answer, its desktop API and the upload path, each recorded and steered by
// the test. Pages record, in the page itself, the delay of every timer they
// set and the path of every request they make, so that tests can move a
// paused clock and count polls without waiting for time to pass.
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const WEB = path.join(__dirname, '..', '..', 'src', 'agent', 'desktop', 'web');
const ORIGIN = 'http://127.0.0.1:47913';

// One page of the web application: every route answers it. Like the real
// application it takes its language and theme from the shared browser storage.
function appPage({ twice = false } = {}) {
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>Quillo</title>
<script>
  document.documentElement.lang = localStorage.getItem('quillo_lang') || 'he';
  document.documentElement.dir = document.documentElement.lang === 'en' ? 'ltr' : 'rtl';
  if (localStorage.getItem('quillo_theme') === 'dark') document.documentElement.dataset.theme = 'dark';
</script>
<style>
  body { margin: 0; font: 15px/1.5 sans-serif; background: #f6f7fc; color: #161d36; }
  [data-theme="dark"] body { background: #080c1e; color: #dde2ee; }
  header { padding: 14px 24px; background: #6247e9; color: #fff; font-weight: 700; }
  main { padding: 24px; } #left, #right { display: inline-block; width: 300px; height: 160px; border: 1px solid #ccd; }
</style>
</head><body>
<header>Quillo</header>
<main>
  <h1>Documents</h1>
  <p><a id="file" href="/api/documents/doc-000001/file">contract.pdf</a>
     · <a id="download" download href="/api/documents/doc-000001/file">download</a>
     · <a id="page" href="/app/documents/doc-000001">details</a></p>
  <div id="left"></div> <div id="right"></div>
</main>
${twice ? '<script src="/__desktop/inject.js"></script>' : ''}
<script>
  window.appSaw = [];
  for (const type of ['dragenter', 'dragover', 'dragleave', 'drop'])
    window.addEventListener(type, (e) => appSaw.push(type));
  window.addEventListener('keydown', (e) => {
    const keys = JSON.parse(sessionStorage.getItem('appKeys') || '[]');
    sessionStorage.setItem('appKeys', JSON.stringify(keys.concat(e.key)));
  });
</script>
</body></html>
`;
}

// Inserts the desktop script tag the way the agent does.
function withScript(html) {
  const tag = '<script src="/__desktop/inject.js"></script>';
  const at = html.indexOf('</head>');
  return at < 0 ? tag + html : html.slice(0, at) + tag + html.slice(at);
}

// The parts of a multipart body: [{name, filename, body}].
function multipart(contentType, buffer) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/.exec(contentType || '');
  if (!m) return [];
  const boundary = '--' + (m[1] || m[2]);
  const text = buffer.toString('latin1');
  return text.split(boundary).slice(1, -1).map((raw) => {
    const [head, ...rest] = raw.replace(/^\r\n/, '').split('\r\n\r\n');
    const body = rest.join('\r\n\r\n').replace(/\r\n$/, '');
    const name = /name="([^"]*)"/.exec(head);
    const filename = /filename="([^"]*)"/.exec(head);
    return { name: name && name[1], filename: filename && filename[1], body };
  });
}

// Routes every request of the page's origin to the stand-in agent.
async function standIn(page, { html = appPage(), online = true, update } = {}) {
  const agent = {
    origin: ORIGIN,
    serverAddress: 'https://docs.quillo.example',
    html,
    status: { server: 'https://docs.quillo.example', net: { online } },
    open: (to) => page.goto(`${ORIGIN}${to}`),
    setUpdate: async (u) => { agent.status.update = u; },
    setOnline: async (up) => { agent.status.net.online = up; },
    calls: [],
    // The answer to one upload: (parts, index) -> {status, json} or {body}.
    uploadAnswer: () => ({ status: 200, json: { document_id: 'doc-new', deduped: false, queued: false } }),
    openAnswer: () => ({ status: 200, json: { ok: true } }),
    uploads: () => agent.calls.filter((c) => c.path === '/api/documents'),
    count: (p) => agent.calls.filter((c) => c.path === p).length,
  };
  if (update) agent.status.update = update;
  await page.route(`${ORIGIN}/**`, async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    const call = { method: req.method(), path: url.pathname, headers: await req.allHeaders() };
    const body = req.postDataBuffer();
    if (body) call.body = body.toString('utf8');
    agent.calls.push(call);
    const json = (status, value) => route.fulfill({
      status, contentType: 'application/json; charset=utf-8', body: JSON.stringify(value),
    });
    const file = (name, type, status = 200) => route.fulfill({
      status, contentType: type, body: fs.existsSync(path.join(WEB, name)) ? fs.readFileSync(path.join(WEB, name)) : '',
    });
    const p = url.pathname;
    if (p === '/__desktop/api/status') return json(200, agent.status);
    if (p === '/__desktop/api/update/install') return json(200, { ok: true });
    if (p === '/__desktop/api/open') {
      const a = agent.openAnswer(JSON.parse(call.body));
      return a.json === undefined ? route.fulfill({ status: a.status, body: a.body || '' }) : json(a.status, a.json);
    }
    if (p === '/api/documents' && req.method() === 'POST') {
      call.parts = multipart(call.headers['content-type'], body);
      const a = agent.uploadAnswer(call.parts, agent.uploads().length - 1);
      return a.json === undefined ? route.fulfill({ status: a.status, body: a.body || '' }) : json(a.status, a.json);
    }
    if (p === '/__desktop/inject.js') return file('inject.js', 'text/javascript; charset=utf-8');
    if (p === '/__desktop/theme.js') return file('theme.js', 'text/javascript; charset=utf-8');
    if (p === '/__desktop/desktop.css') return file('desktop.css', 'text/css; charset=utf-8');
    if (p === '/__desktop/logo.svg') return file('logo.svg', 'image/svg+xml');
    if (p === '/__desktop/') {
      return route.fulfill({ contentType: 'text/html; charset=utf-8', body: withScript('<!doctype html><html lang="he"><head><meta charset="utf-8"></head><body><h1>Desktop &amp; offline</h1></body></html>') });
    }
    if (p.startsWith('/app/')) return route.fulfill({ contentType: 'text/html; charset=utf-8', body: withScript(agent.html) });
    return route.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found\n' });
  });
  return agent;
}

// The real agent and the fake document server behind `page`: the fake
// server's web application is `html` (the agent adds the desktop script), one
// user is signed up there (`token`), and the page is let in through the
// agent's entry first. Same interface as `standIn` for what both can do.
// With `known`, the agent has learned the user before the page loads (as after
// a first request of the web application), so that the outbox takes their
// uploads; `env` adds variables to the agent's environment. With `kept`, the
// web application's page was loaded once while the server was up, so that
// the agent answers it from its store while the server is down (without it,
// an application page the agent never saw is its offline page, which asks
// for the status itself as well).
async function realAgent(t, page, { html = appPage(), online = true, update, signedIn = true, known = false, kept = false, env } = {}) {
  const server = await h.startFakeServer();
  t.after(() => server.stop());
  await server.control('app', { html });
  const user = await server.control('users', {});
  const agent = await h.startAgent({ config: { server: server.url, connected: true }, env });
  t.after(() => agent.stop());
  // Let in on a page of no interest, so that the agent's state can be set up
  // before the page under test loads.
  await agent.enter(page, '/__desktop/api/status');
  if (signedIn) await page.evaluate((token) => localStorage.setItem('quillo_token', token), user.token);
  const status = async () => (await agent.api(page, 'status')).body;
  // Waits until the agent's status answer satisfies `ok`; the agent takes shell
  // lines and reachability changes on threads of its own.
  async function until(ok, what) {
    for (const deadline = Date.now() + h.SAFETY_MS; ;) {
      if (ok(await status())) return;
      if (Date.now() > deadline) throw new Error(`the agent's status never showed ${what}`);
    }
  }
  const backend = {
    origin: agent.origin,
    serverAddress: server.url,
    server,
    agent,
    token: user.token,
    status,
    open: (to) => page.goto(`${agent.origin}${to}`),
    // The uploads the fake server received, each with its multipart parts.
    async uploads() {
      const seen = await server.control('requests?path=/api/documents&method=POST');
      return seen.requests.map((r) => ({
        ...r, parts: multipart(r.headers['content-type'], Buffer.from(r.body_b64, 'base64')),
      }));
    },
    async setUpdate(u) {
      agent.sendUpdate(u);
      const want = JSON.stringify(u);
      await until((s) => JSON.stringify(s.update) === want, 'the update snapshot');
    },
    // The server goes down or comes back; one request through the agent lets
    // it notice at once instead of at its next probe.
    async setOnline(up) {
      await server.control(up ? 'up' : 'down', {});
      await page.request.get(`${agent.origin}/api/health`).catch(() => {});
      await until((s) => s.net.online === up, up ? 'the server back' : 'the server down');
    },
  };
  if (known) {
    await page.request.get(`${agent.origin}/api/me`, { headers: { Authorization: `Bearer ${user.token}` } });
    await until((s) => s.user !== null, 'the user known');
  }
  if (update) await backend.setUpdate(update);
  if (kept) {
    const res = await page.request.get(`${agent.origin}/app/`);
    if (!res.ok() || !(await res.text()).includes('/__desktop/inject.js')) {
      throw new Error(`the web application's page was not served (${res.status()})`);
    }
  }
  if (!online) await backend.setOnline(false);
  return backend;
}

// A fresh page with its saved language, theme and sign-in (null: none). With
// `clock`, time stands still until the test moves it, and the page records the
// delay of every timer it sets and the path of every request it makes.
async function newPage(browser, { lang = 'he', theme = 'light', token = 'tok-1', clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 720 } });
  const page = await context.newPage();
  if (clock) {
    await page.clock.install({ time: new Date('2026-03-01T09:00:00Z') });
    // Ahead of the start by far more than the set-up can take, so never in the past.
    await page.clock.pauseAt(new Date('2026-03-01T10:00:00Z'));
  }
  await page.addInitScript(({ lang, theme, token }) => {
    window.__delays = [];
    window.__fetched = [];
    const setTimer = window.setTimeout;
    window.setTimeout = function (fn, ms, ...args) {
      window.__delays.push(ms);
      return setTimer.call(this, fn, ms, ...args);
    };
    const fetchFrom = window.fetch;
    window.fetch = function (input, init) {
      window.__fetched.push(new URL(input, location.href).pathname);
      return fetchFrom.call(this, input, init);
    };
    if (sessionStorage.getItem('test.seeded')) return;
    sessionStorage.setItem('test.seeded', '1');
    localStorage.setItem('quillo_lang', lang);
    localStorage.setItem('quillo_theme', theme);
    if (token) localStorage.setItem('quillo_token', token);
  }, { lang, theme, token });
  page.on('close', () => context.close().catch(() => {}));
  return page;
}

// Status polls the page has made so far.
const polls = (page) => page.evaluate(() => window.__fetched.filter((p) => p === '/__desktop/api/status').length);

// Waits until the page has handled `n` status answers (each sets the next poll's timer).
const answered = (page, n) => page.waitForFunction((n) => window.__delays.length >= n, n, { polling: 20 });

// Moves the clock by `ms`, lets the polls it started be answered and handled,
// and returns how many polls were made meanwhile.
async function tick(page, ms) {
  const [before, timers] = await page.evaluate(() => [
    window.__fetched.filter((p) => p === '/__desktop/api/status').length, window.__delays.length]);
  await page.clock.runFor(ms);
  const made = (await polls(page)) - before;
  if (made) await answered(page, timers + made);
  return made;
}

// What the script shows, looked up through its shadow roots.
const notice = (page) => page.locator('quillo-desktop-layer .notice');
const banner = (page) => page.locator('quillo-desktop-layer .banner');
const dialogBox = (page) => page.locator('quillo-desktop-layer .dialog');
const toastBox = (page) => page.locator('quillo-desktop-layer .toast');
const overlay = (page) => page.locator('quillo-desktop-layer .overlay');

// Drags files from disk onto the page as the system would (real files, real
// folders: the browser makes the DataTransfer), then drops them.
async function dropFiles(page, paths, { beforeDrop } = {}) {
  const cdp = await page.context().newCDPSession(page);
  const data = { items: [], files: paths, dragOperationsMask: 1 };
  await cdp.send('Input.dispatchDragEvent', { type: 'dragEnter', x: 150, y: 300, data });
  await cdp.send('Input.dispatchDragEvent', { type: 'dragOver', x: 150, y: 300, data });
  if (beforeDrop) await beforeDrop();
  await cdp.send('Input.dispatchDragEvent', { type: 'drop', x: 150, y: 300, data });
  await cdp.detach();
}

// A folder of files to drop: name -> size in bytes; a name ending in "/" is a folder.
function filesOnDisk(spec) {
  const dir = h.tempDir('quillo-drop-');
  return Object.entries(spec).map(([name, size]) => {
    const full = path.join(dir, name);
    if (name.endsWith('/')) {
      fs.mkdirSync(full);
      fs.writeFileSync(path.join(full, 'inside.txt'), 'x');
    } else {
      fs.writeFileSync(full, Buffer.alloc(size, 'a'));
    }
    return full;
  });
}


module.exports = {
  ORIGIN, appPage, withScript, standIn, realAgent, newPage, polls, answered, tick,
  notice, banner, dialogBox, toastBox, overlay, dropFiles, filesOnDisk,
};
