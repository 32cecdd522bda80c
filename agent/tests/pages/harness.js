// Shared pieces of the browser tests: the real quillo-agent, the fake document
// server and a headless Debian chromium driven by playwright-core.
//
//   const h = require('./harness');
//   const server = await h.startFakeServer();
//   const agent = await h.startAgent({ config: { server: server.url, connected: true } });
//   const browser = await h.launchBrowser();
//   const page = await browser.newPage();
//   await agent.enter(page, '/__desktop/');
//   await h.screenshot(page, 'welcome-he-light');
//   ... agent.stop(); server.stop(); browser.close();
//
// CTest passes QUILLO_AGENT_BIN (the agent built in this tree) and
// QUILLO_SCREENSHOTS (the build folder's screenshots/). Every process binds
// port 0 and every test owns its temporary folders, so test files run side by
// side under `ctest -j`.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch {
  throw new Error('playwright-core is not installed: run scripts/deps (npm ci in agent/tests/pages)');
}

const CHROMIUM = '/usr/bin/chromium';
const FAKE_SERVER = path.join(__dirname, '..', 'fake_server.py');
// Waits are bounded only so that a fault fails the test instead of hanging it.
const SAFETY_MS = 60000;

function agentBinary() {
  const bin = process.env.QUILLO_AGENT_BIN;
  if (!bin) throw new Error('QUILLO_AGENT_BIN is not set (CTest sets it to the built quillo-agent)');
  return bin;
}

function screenshotDir() {
  return process.env.QUILLO_SCREENSHOTS || path.join(process.cwd(), 'screenshots');
}

// A temporary folder of the test, removed when the process ends.
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Resolves with the first line of `stream` that `match` accepts (its result),
// rejects when the stream ends first or after SAFETY_MS. Later lines go to `rest`.
function firstLine(stream, match, what, rest) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: stream });
    let done = false;
    const timer = setTimeout(() => finish(new Error(`no ${what} within ${SAFETY_MS} ms`)), SAFETY_MS);
    function finish(err, value) {
      if (done) return;
      done = true;
      clearTimeout(timer);
      err ? reject(err) : resolve(value);
    }
    lines.on('line', (line) => {
      if (done) return rest && rest(line);
      const value = match(line);
      if (value !== undefined) finish(null, value);
    });
    lines.on('close', () => finish(new Error(`stream ended before the ${what}`)));
  });
}

// The fake document server (agent/tests/fake_server.py) on a free port. It
// exits when its standard input closes, so a test that dies leaves nothing.
async function startFakeServer() {
  const child = spawn('python3', [FAKE_SERVER, '--port', '0'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await firstLine(child.stdout, (l) => {
    const m = /^FAKE_SERVER_PORT (\d+)$/.exec(l);
    return m ? Number(m[1]) : undefined;
  }, 'FAKE_SERVER_PORT line');
  const url = `http://127.0.0.1:${port}`;
  return {
    port,
    url,
    // POST (with a body) or GET (without) of /__control/<name>; the JSON answer.
    async control(name, body) {
      const init = body === undefined ? {} : {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      };
      const res = await fetch(`${url}/__control/${name}`, init);
      const text = await res.text();
      if (!res.ok) throw new Error(`fake server ${name}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    stop() {
      child.stdin.end();
      return new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    },
  };
}

// The real quillo-agent as the shell starts it: a fresh data folder, a cache
// key from --gen-key, the start line on standard input, the ready line read
// from standard output. `config` is written as config.json before the start
// (for example {server, connected}); `env` adds variables to its environment.
// Event lines are collected in `events` (their JSON objects, in order);
// `onEvent`, when given, also gets each event's text as the agent wrote it.
async function startAgent({ config, env, onEvent } = {}) {
  const bin = agentBinary();
  const dataDir = path.join(tempDir('quillo-pages-'), 'agent');
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  if (config) fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify(config), { mode: 0o600 });
  const key = execFileSync(bin, ['--gen-key'], { encoding: 'utf8' }).trim();

  const child = spawn(bin, ['--data-dir', dataDir], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, ...env },
  });
  let log = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { log += d; });
  const events = [];
  const waiters = [];
  const onLine = (line) => {
    const m = /^QUILLO_AGENT_EVENT (.*)$/.exec(line);
    if (!m) return;
    if (onEvent) onEvent(m[1]);
    events.push(JSON.parse(m[1]));
    for (const w of waiters.splice(0)) w();
  };

  let secret = crypto.randomBytes(32).toString('hex');
  child.stdin.write(JSON.stringify({ key, secret }) + '\n');
  const ready = await firstLine(child.stdout, (l) => {
    const m = /^QUILLO_AGENT_READY (.*)$/.exec(l);
    return m ? JSON.parse(m[1]) : undefined;
  }, 'ready line', onLine).catch((err) => {
    throw new Error(`${err.message}; agent log:\n${log}`);
  });
  const origin = `http://127.0.0.1:${ready.port}`;

  return {
    port: ready.port,
    origin,
    ready,
    dataDir,
    events,
    log: () => log,
    // One line to the agent's standard input (a ShellMessage object).
    send(message) {
      child.stdin.write(JSON.stringify(message) + '\n');
    },
    // One line, exactly as given, to the agent's standard input.
    sendLine(text) {
      child.stdin.write(text + '\n');
    },
    // The update snapshot as the shell sends it.
    sendUpdate(update) {
      this.send({ type: 'update', update });
    },
    // Lets `page` in the way the shell does: the one-time entry URL with the
    // current secret, landing on `to`. A second entry first hands the agent a
    // new secret, as the shell does on re-entry.
    async enter(page, to = '/__desktop/') {
      const { url, fresh } = this.entryURL(to);
      // The agent reads a new secret on another thread; until it has, the
      // entry answers 403 and the secret stays unused, so try again.
      for (const deadline = Date.now() + SAFETY_MS; ;) {
        const res = await page.goto(url);
        if (!fresh || !res || res.url() !== url || res.status() !== 403) return res;
        if (Date.now() > deadline) throw new Error('the agent never took the new entry secret');
      }
    },
    // The entry URL with the unused secret, or with a new one handed to the
    // agent (fresh).
    entryURL(to) {
      const fresh = !secret;
      if (fresh) {
        secret = crypto.randomBytes(32).toString('hex');
        this.send({ type: 'secret', secret });
      }
      const url = `${origin}/__desktop/enter?k=${secret}&to=${encodeURIComponent(to)}`;
      secret = '';
      return { url, fresh };
    },
    // A session cookie for requests the test makes itself (`request`).
    async cookie() {
      const { url, fresh } = this.entryURL('/');
      for (const deadline = Date.now() + SAFETY_MS; ;) {
        const res = await fetch(url, { redirect: 'manual' });
        if (res.status === 302) return res.headers.get('set-cookie').split(';')[0];
        if (!fresh || Date.now() > deadline) throw new Error(`entry answered ${res.status}`);
      }
    },
    // One request to the agent with the cookie of `cookie()`; the answer's
    // status, headers, text and (when it parses) JSON.
    async request(cookie, method, path, { body, headers = {} } = {}) {
      const res = await fetch(origin + path, { method, body, headers: { Cookie: cookie, ...headers } });
      const text = await res.text();
      let json;
      try {
        json = JSON.parse(text);
      } catch {
        json = undefined;
      }
      return { status: res.status, headers: res.headers, text, json };
    },
    // Resolves with the `count`-th event of `type` once it has arrived (also
    // when it came before).
    async waitEvent(type, count = 1) {
      const deadline = Date.now() + SAFETY_MS;
      for (;;) {
        const ev = events.filter((e) => e.type === type)[count - 1];
        if (ev) return ev;
        if (Date.now() > deadline) throw new Error(`no ${type} event within ${SAFETY_MS} ms`);
        await new Promise((resolve) => {
          waiters.push(resolve);
          setTimeout(resolve, deadline - Date.now());
        });
      }
    },
    // The agent's own JSON API with the page context's cookie.
    async api(page, name, body) {
      const url = `${origin}/__desktop/api/${name}`;
      const res = body === undefined ? await page.request.get(url)
        : await page.request.post(url, { data: body, headers: { 'Content-Type': 'application/json' } });
      return { status: res.status(), body: await res.json() };
    },
    // Closing standard input stops the agent (as when the shell goes away).
    stop() {
      child.stdin.end();
      return new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    },
  };
}

// `servers` fake servers and an agent whose built-in default server is the
// first of them, all stopped when test `t` ends. `config` (or a function of
// the fake servers that gives it) becomes the agent's config.json.
async function startWithServers(t, { config, servers = 1, env = {} } = {}) {
  const fakes = [];
  for (let i = 0; i < servers; i++) {
    const s = await startFakeServer();
    t.after(() => s.stop());
    fakes.push(s);
  }
  const agent = await startAgent({
    config: typeof config === 'function' ? config(fakes) : config,
    env: { QUILLO_DEFAULT_SERVER: fakes[0].url, ...env },
  });
  t.after(() => agent.stop());
  return { fakes, server: fakes[0], agent };
}

// Headless Debian chromium, nothing downloaded. Playwright gives every launch
// a fresh user-data-dir of its own and removes it on close; the flags keep
// the browser off the network except for the loopback addresses the test names.
function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
    ],
  });
}

// Saves a full-page screenshot as screenshots/<name>.png in the build folder.
async function screenshot(page, name) {
  const dir = screenshotDir();
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

module.exports = {
  startFakeServer, startAgent, startWithServers, launchBrowser, screenshot, tempDir, SAFETY_MS,
};
