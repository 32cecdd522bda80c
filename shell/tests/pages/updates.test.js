// The update banner (inside the web application) and the updates card (on the
// settings page) in headless chromium, through real checks and installations:
// the shell's update code (update_driver) writes its snapshot lines to the real
// agent and acts on the agent's update events; the updater asks a release
// server of this test and downloads packages that this test signs with
// minisign. The test holds the release server's answers (and the updater once
// the package is in) to look at each state: idle, checking, up to date, check
// failed, available, downloading, installing, error, and the installation.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, execFileSync } = require('node:child_process');
const h = require('../../../agent/tests/pages/harness');

const DRIVER = process.env.QUILLO_UPDATE_DRIVER;
const MINISIGN = process.env.QUILLO_MINISIGN || 'minisign';
const CURRENT = '0.1.11';
const NEXT = '0.1.12';

function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

// A key pair of the test's own and a package of NEXT signed with it: an
// archive of an installed folder (the shell's program at its top).
function makeRelease(dir) {
  execFileSync(MINISIGN, ['-G', '-W', '-f', '-p', path.join(dir, 'update.pub'), '-s', path.join(dir, 'update.key')],
    { stdio: 'ignore' });
  const folder = path.join(dir, 'next');
  fs.mkdirSync(folder);
  // Random bytes, so the archive keeps its size and the progress has steps.
  fs.writeFileSync(path.join(folder, 'quillo-desktop'), Buffer.concat([
    Buffer.from(`#!/bin/sh\n# quillo-desktop ${NEXT}\n`), crypto.randomBytes(100 * 1024)]), { mode: 0o755 });
  const pkg = path.join(dir, `quillo-${NEXT}.tar.gz`);
  execFileSync('tar', ['-czf', pkg, '-C', folder, '.']);
  execFileSync(MINISIGN, ['-S', '-s', path.join(dir, 'update.key'), '-m', pkg,
    '-t', `timestamp:0\tfile:quillo-${NEXT}.tar.gz\tversion:${NEXT}`], { stdio: 'ignore' });
  return {
    pubkey: fs.readFileSync(path.join(dir, 'update.pub')).toString('base64'),
    signature: fs.readFileSync(`${pkg}.minisig`).toString('base64'),
    pkg: fs.readFileSync(pkg),
    program: fs.readFileSync(path.join(folder, 'quillo-desktop')),
  };
}

// The document server as far as this test needs one: the web application's
// page, the release endpoint below the server and the package. What it
// answers is set by the test, and an answer can be held until released.
async function startReleaseServer() {
  const script = {
    release: { status: 204 }, // {status, body}
    holdRelease: null, // a promise the release answer waits for
    pkg: Buffer.alloc(0),
    holdPackage: null, // the package's first 40% go out in steps, the rest after it
  };
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    requests.push(url.pathname);
    if (url.pathname === '/app/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Quillo</title></head>' +
        '<body style="margin:0;font:16px system-ui;background:#f6f7fb;color:#161d36">' +
        '<header style="padding:18px 28px;background:#fff;border-bottom:1px solid #dde1ec">Documents</header>' +
        '<main style="padding:28px">The web application</main></body></html>');
    } else if (url.pathname === `/desktop/update/linux/x86_64/${CURRENT}`) {
      if (script.holdRelease) await script.holdRelease;
      const { status, body } = script.release;
      res.writeHead(status, body ? { 'Content-Type': 'application/json' } : {});
      res.end(body);
    } else if (url.pathname === `/packages/quillo-${NEXT}.tar.gz`) {
      const pkg = script.pkg;
      const hold = script.holdPackage;
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': pkg.length });
      if (hold) {
        // Steps more than 250 ms apart, so each one is reported.
        const step = Math.floor(pkg.length / 10);
        for (let i = 0; i < 4; i++) {
          await new Promise((r) => setTimeout(r, 300));
          res.write(pkg.subarray(i * step, (i + 1) * step));
        }
        await hold;
        res.end(pkg.subarray(4 * step));
      } else {
        res.end(pkg);
      }
    } else {
      res.writeHead(404);
      res.end('not found');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url, script, requests,
    stop: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

// The shell's update half, wired to the agent: its lines go to the agent's
// standard input as they are, the agent's events come back to it.
function startDriver({ agent, server, pubkey, installDir, dataDir }) {
  const child = spawn(DRIVER, ['--port', String(agent.port), '--server', server.url,
    '--endpoint', `${server.url}/desktop/updates/{{target}}-{{arch}}.json`, '--pubkey', pubkey,
    '--install-dir', installDir, '--data-dir', dataDir], { stdio: ['pipe', 'pipe', 'inherit'] });
  const seen = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    if (line.startsWith('agent ')) agent.sendLine(line.slice(6));
    seen.push(line);
    for (const w of waiters.splice(0)) w();
  });
  const exited = new Promise((r) => child.once('exit', r));
  return {
    seen,
    exited,
    event(text) { child.stdin.write(`event ${text}\n`); },
    go() { child.stdin.write('go\n'); },
    // Resolves with the index of the first line from `from` on that `match` accepts.
    async waitLine(match, from = 0) {
      const deadline = Date.now() + h.SAFETY_MS;
      for (;;) {
        const at = seen.findIndex((l, i) => i >= from && match(l));
        if (at >= 0) return at;
        if (Date.now() > deadline) throw new Error(`no such driver line; seen:\n${seen.join('\n')}`);
        await new Promise((r) => { waiters.push(r); setTimeout(r, 1000); });
      }
    },
    stop() { child.stdin.end(); return exited; },
  };
}

// A screenshot of a page (the banner over the web application) or of one
// element (the card).
async function shot(target, name) {
  const dir = process.env.QUILLO_SCREENSHOTS || path.join(process.cwd(), 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  // The pointer off the buttons, so none shows its hover look.
  const page = typeof target.page === 'function' ? target.page() : target;
  await page.mouse.move(0, 0);
  await target.screenshot({ path: path.join(dir, `${name}.png`) });
}

test('update banner and card through real checks and installations', async (t) => {
  assert.ok(DRIVER, 'QUILLO_UPDATE_DRIVER is not set (CTest sets it)');
  const dir = h.tempDir('quillo-updates-');
  const release = makeRelease(dir);
  const server = await startReleaseServer();
  t.after(() => server.stop());

  let driver;
  const agent = await h.startAgent({
    config: { server: server.url, connected: true },
    onEvent: (text) => driver && driver.event(text),
  });
  t.after(() => agent.stop());
  const installDir = path.join(dir, 'opt', 'quillo');
  fs.mkdirSync(installDir, { recursive: true });
  fs.writeFileSync(path.join(installDir, 'quillo-desktop'), `#!/bin/sh\n# quillo-desktop ${CURRENT}\n`);
  // The list of what the package installed there: only such a folder is updated.
  fs.writeFileSync(path.join(installDir, '.quillo-files'), 'quillo-desktop\n');
  const dataDir = path.join(dir, 'data');
  fs.mkdirSync(dataDir);
  driver = startDriver({ agent, server, pubkey: release.pubkey, installDir, dataDir });
  t.after(() => driver.stop());

  const browser = await h.launchBrowser();
  t.after(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1100, height: 700 } });
  await context.addInitScript(() => localStorage.setItem('quillo_lang', 'en'));
  const errors = [];
  const app = await context.newPage();
  const settings = await context.newPage();
  for (const p of [app, settings]) p.on('pageerror', (e) => errors.push(e.message));
  await agent.enter(app, '/app/');
  await agent.enter(settings, '/__desktop/#settings');
  await settings.locator('#settings:not([hidden])').waitFor();

  const card = settings.locator('#card-updates');
  const line = settings.locator('#upd-line');
  const banner = app.locator('.banner');
  const cardSays = (text) => line.filter({ hasText: text }).waitFor();
  const bannerSays = (text) => banner.filter({ hasText: text }).waitFor();

  await t.test('idle: no check yet', async () => {
    await cardSays('Updates are checked every 6 hours');
    assert.equal(await settings.locator('#upd-sub').textContent(), `Version ${CURRENT}`);
    assert.equal(await settings.locator('#upd-now').isHidden(), true);
    assert.equal(await app.locator('.banner').count(), 0);
    await shot(card, 'updates-card-idle');
  });

  await t.test('checking, then up to date (204)', async () => {
    const held = deferred();
    server.script.holdRelease = held.promise;
    server.script.release = { status: 204 };
    await settings.click('#upd-check');
    await cardSays('Checking for updates…');
    assert.equal(await settings.locator('#upd-check').isDisabled(), true);
    await shot(card, 'updates-card-checking');
    server.script.holdRelease = null;
    held.resolve();
    await cardSays('Quillo is up to date');
    await settings.locator('#upd-sub').filter({ hasText: 'Checked just now' }).waitFor();
    assert.equal(await settings.locator('#upd-check').isEnabled(), true);
    await shot(card, 'updates-card-none');
    await driver.waitLine((l) => l === 'log INFO up to date');
  });

  await t.test('check failed', async () => {
    server.script.release = { status: 500, body: '{"error":"down"}' };
    await settings.click('#upd-check');
    await cardSays("Couldn't check for updates: ");
    await shot(card, 'updates-card-check-failed');
    await driver.waitLine((l) => l.startsWith('log WARN update check failed: '));
  });

  await t.test('available: the card and the banner offer it', async () => {
    server.script.release = {
      status: 200,
      body: JSON.stringify({
        version: NEXT, notes: 'Faster search\nand smaller fixes', pub_date: '2025-03-01T10:00:00Z',
        url: `${server.url}/packages/quillo-${NEXT}.tar.gz`, signature: release.signature,
      }),
    };
    await settings.click('#upd-check');
    await cardSays(`Version ${NEXT} is available`);
    assert.equal(await settings.locator('#upd-sub').textContent(), `Version ${CURRENT} · Faster search`);
    assert.equal(await settings.locator('#upd-now').isVisible(), true);
    await shot(card, 'updates-card-available');
    await bannerSays(`A new version of Quillo is available — ${NEXT}`);
    await shot(app, 'updates-banner-available');
    const notice = driver.seen[await driver.waitLine((l) => l.startsWith('notify '))];
    assert.deepEqual(JSON.parse(notice.slice(7)), {
      title: 'A new version of Quillo', body: `Version ${NEXT} is ready. Open Quillo and choose Update now.`,
    });
  });

  // The package served first does not match its signature.
  const tampered = Buffer.from(release.pkg);
  tampered[tampered.length >> 1] ^= 0xff;

  await t.test('Update now in the banner: downloading, installing, then the failure', async () => {
    const held = deferred();
    server.script.pkg = tampered;
    server.script.holdPackage = held.promise;
    const from = driver.seen.length;
    await app.getByRole('button', { name: 'Update now' }).click();
    // Four steps of a tenth each are in; the rest is held.
    await bannerSays('Downloading the update… 40%');
    assert.equal(await app.locator('.bar').getAttribute('aria-valuenow'), '40');
    await shot(app, 'updates-banner-downloading');
    await cardSays(`Downloading version ${NEXT}… 40%`);
    assert.equal(await settings.locator('#upd-progress').isVisible(), true);
    assert.equal(await settings.locator('#upd-check').isDisabled(), true);
    await shot(card, 'updates-card-downloading');

    server.script.holdPackage = null;
    held.resolve();
    await driver.waitLine((l) => l === 'installing', from);
    await bannerSays('Installing — Quillo will restart in a moment');
    await shot(app, 'updates-banner-installing');
    await cardSays('Installing — Quillo will restart in a moment');
    await shot(card, 'updates-card-installing');

    driver.go();
    await driver.waitLine((l) => l.startsWith('log ERROR update failed: '), from);
    await bannerSays(`The update failed (${NEXT})`);
    await shot(app, 'updates-banner-error');
    await cardSays('The update failed: ');
    assert.equal(await settings.locator('#upd-now').isVisible(), true);
    await shot(card, 'updates-card-error');
    // Nothing was installed, the agent still runs.
    assert.equal(fs.readFileSync(path.join(installDir, 'quillo-desktop'), 'utf8'),
      `#!/bin/sh\n# quillo-desktop ${CURRENT}\n`);
    assert.ok(!driver.seen.includes('agent-stop'));
  });

  await t.test('Try again: the signed package is installed and the shell restarts', async () => {
    server.script.pkg = release.pkg;
    const from = driver.seen.length;
    await app.getByRole('button', { name: 'Try again' }).click();
    await driver.waitLine((l) => l === 'installing', from);
    driver.go();
    // The agent is stopped before the folder is replaced, then the shell restarts.
    const stop = await driver.waitLine((l) => l === 'agent-stop', from);
    const restart = await driver.waitLine((l) => l === 'restart', from);
    assert.ok(stop < restart);
    assert.deepEqual(fs.readFileSync(path.join(installDir, 'quillo-desktop')), release.program);
    assert.equal(fs.readFileSync(path.join(dataDir, 'updated-to'), 'utf8'), NEXT);
    assert.deepEqual(fs.readdirSync(path.dirname(installDir)), ['quillo']);
    await driver.exited;
  });

  // Every snapshot line went to the agent as the shell wrote it.
  const states = driver.seen.filter((l) => l.startsWith('agent ')).map((l) => JSON.parse(l.slice(6)).update.state);
  assert.deepEqual([...new Set(states)],
    ['idle', 'checking', 'none', 'check_failed', 'available', 'downloading', 'installing', 'error']);
  assert.deepEqual(errors, [], 'script errors on the pages');
});
