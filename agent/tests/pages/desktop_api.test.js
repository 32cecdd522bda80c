// The desktop API of the real agent against the fake document server, over
// plain HTTP with the session cookie (no browser).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const h = require('./harness');

// Fake servers, an agent whose built-in default server is the first of them,
// and `call` for its API.
async function setup(t, opts) {
  const { fakes, agent } = await h.startWithServers(t, opts);
  const cookie = await agent.cookie();
  // POST with a JSON body when `body` is given, else GET.
  const call = (name, body, { method, type = 'application/json' } = {}) => agent.request(
    cookie, method || (body === undefined ? 'GET' : 'POST'), `/__desktop/api/${name}`,
    body === undefined ? {} : {
      body: typeof body === 'string' ? body : JSON.stringify(body),
      headers: type === null ? {} : { 'Content-Type': type },
    });
  const configFile = () => {
    const file = path.join(agent.dataDir, 'config.json');
    return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : null;
  };
  // Every event line written before now has been read once this returns:
  // the agent writes them in order, and this one comes last.
  let marks = 0;
  const eventsSoFar = async () => {
    assert.equal((await call('update/check', {})).status, 200);
    await agent.waitEvent('update_check', ++marks);
    return agent.events.filter((e) => e.type !== 'update_check');
  };
  return { fakes, server: fakes[0], agent, cookie, call, configFile, eventsSoFar };
}

// Signs `user` (made on the fake server) in through the agent, which learns
// the identity; gives the token.
async function signIn(env, user) {
  const r = await env.agent.request(env.cookie, 'POST', '/api/auth/login', {
    body: JSON.stringify({ email: user.email, password: user.password }),
    headers: { 'Content-Type': 'application/json' },
  });
  assert.equal(r.status, 200, r.text);
  return r.json.token;
}

function expectJSONAnswer(r, what) {
  assert.equal(r.headers.get('content-type'), 'application/json; charset=utf-8', what);
  assert.equal(r.headers.get('cache-control'), 'no-store', what);
  assert.ok(r.text.endsWith('}\n'), `${what}: ${JSON.stringify(r.text)}`);
}

test('the method and the content type are checked before the name', async (t) => {
  const { call } = await setup(t);
  const cases = [
    ['PUT to a known name', 'status', '{}', { method: 'PUT' }, 405, 'method not allowed'],
    ['PUT to an unknown name', 'nope', '{}', { method: 'PUT' }, 405, 'method not allowed'],
    ['DELETE', 'connect', undefined, { method: 'DELETE' }, 405, 'method not allowed'],
    ['text/plain to an unknown name', 'nope', '{}', { type: 'text/plain' }, 415, 'send JSON'],
    ['no content type', 'status', '{}', { type: null }, 415, 'send JSON'],
    ['content type in capitals', 'status', '{}', { type: 'Application/JSON' }, 415, 'send JSON'],
    ['form body', 'connect', 'server=x', { type: 'application/x-www-form-urlencoded' }, 415, 'send JSON'],
    ['GET of an unknown name', 'nope', undefined, {}, 404, 'not found'],
    ['POST of an unknown name', 'update', '{}', {}, 404, 'not found'],
    ['GET update/install', 'update/install', undefined, {}, 405, 'use POST'],
    ['GET update/check', 'update/check', undefined, {}, 405, 'use POST'],
    ['GET connect', 'connect', undefined, {}, 400, 'bad request'],
    ['GET test', 'test', undefined, {}, 400, 'bad request'],
    ['GET prefs', 'prefs', undefined, {}, 400, 'bad request'],
    ['malformed body', 'connect', '{"server":', {}, 400, 'bad request'],
    ['not an object', 'test', '"https://a.example"', {}, 400, 'bad request'],
    ['a member of the wrong type', 'connect', '{"server":5}', {}, 400, 'bad request'],
    ['empty body', 'prefs', '', {}, 400, 'bad request'],
    ['document id of 7 characters', 'doc?id=abcdefg', undefined, {}, 400, 'bad document id'],
    ['document id with a slash', 'doc?id=abcdefgh%2Ffile', undefined, {}, 400, 'bad document id'],
    ['valid id, nobody signed in', 'doc?id=abcdefgh', undefined, {}, 401, 'not signed in'],
    ['pin by GET with a bad id', 'pin?id=a', undefined, {}, 400, 'bad document id'],
    ['pin by GET, nobody signed in', 'pin?id=abcdefgh', undefined, {}, 401, 'not signed in'],
    ['open, nobody signed in', 'open', { id: 'abcdefgh' }, {}, 401, 'not signed in'],
    ['outbox/remove, nobody signed in', 'outbox/remove', { id: 'local-1' }, {}, 400, 'bad request'],
    ['outbox/remove by GET', 'outbox/remove', undefined, {}, 400, 'bad request'],
  ];
  for (const [what, name, body, opts, status, error] of cases) {
    const r = await call(name, body, opts);
    assert.equal(r.status, status, `${what}: ${r.text}`);
    assert.deepEqual(r.json, { error }, what);
    expectJSONAnswer(r, what);
  }
  // The JSON content type may carry parameters.
  assert.equal((await call('status', '{}', { type: 'application/json; charset=utf-8' })).status, 200);
  const r = await call('offline');
  assert.equal(r.text, '{"pinned":[],"files":[]}\n');
  assert.equal((await call('sync', {})).text, '{"ok":true}\n');
  assert.equal((await call('clear', {})).text, '{"ok":true}\n');
});

test('update/check and update/install: one event per POST, none for a GET', async (t) => {
  const { call, agent, eventsSoFar } = await setup(t);
  const r = await call('update/install', {});
  assert.equal(r.status, 200);
  assert.equal(r.text, '{"ok":true}\n');
  assert.equal((await call('update/install')).status, 405);
  const events = await eventsSoFar();
  assert.deepEqual(events, [{ type: 'update_install' }]);
  assert.ok(agent.events.some((e) => e.type === 'update_check'));
});

test('status: its members in order, with and without a shell snapshot', async (t) => {
  const { call, agent, server } = await setup(t);
  let s = (await call('status')).json;
  assert.deepEqual(Object.keys(s), ['version', 'server', 'default_server', 'connected', 'net', 'user', 'sync',
    'offline_files', 'max_files_mb', 'pinned', 'indexed', 'outbox']);
  assert.equal(s.version, '0.1.11');
  assert.equal(s.server, server.url);
  assert.equal(s.default_server, server.url);
  assert.equal(s.connected, false);
  assert.equal(s.net.online, true);
  assert.equal(s.net.error, undefined);
  assert.equal(s.user, null);
  assert.deepEqual(s.sync, {
    running: false, done: 0, total: 0, docs: 0, saved: 0, files: 0, file_bytes: 0, data_bytes: 0, all_bytes: 0,
  });
  assert.equal(s.offline_files, 'opened');
  assert.equal(s.max_files_mb, 2048);
  assert.equal(s.pinned, 0);
  assert.equal(s.indexed, 0);
  assert.deepEqual(s.outbox, []);

  // The snapshot comes back as the shell sent it, the last one winning.
  const first = { state: 'checking', current: '0.1.11', downloaded: 0 };
  const last = { state: 'available', version: '0.2.0', notes: 'a <b> & c', current: '0.1.11', downloaded: 0 };
  agent.sendUpdate(first);
  agent.sendUpdate(last);
  for (;;) {
    s = (await call('status')).json;
    if (s.update && s.update.state === 'available') break;
  }
  assert.deepEqual(s.update, last);
  assert.deepEqual(Object.keys(s).slice(-2), ['update', 'outbox']);
  // The writer escapes what a page could mistake for markup.
  assert.match((await call('status')).text, /"notes":"a \\u003cb\\u003e \\u0026 c"/);
});

test('test tries a server without choosing it', async (t) => {
  const { call, server, configFile } = await setup(t);
  const before = configFile();
  let r = await call('test', { server: `  ${server.url}/app/ ` });
  assert.equal(r.text, `{"ok":true,"server":"${server.url}"}\n`);

  const cases = [
    ['no scheme means https', server.url.replace('http://', ''), false, server.url.replace('http://', 'https://')],
    ['nothing listening', 'http://127.0.0.1:1', false, 'http://127.0.0.1:1'],
    ['ftp', 'ftp://files.example', false, '', 'not a server address: "ftp://files.example"'],
    ['empty', '   ', false, '', 'empty server address'],
  ];
  for (const [what, address, ok, normalised, error] of cases) {
    r = await call('test', { server: address });
    assert.equal(r.status, 200, what);
    assert.equal(r.json.ok, ok, what);
    assert.equal(r.json.server, normalised, what);
    if (error) assert.equal(r.json.error, error, what);
    else assert.ok(r.json.error, `${what}: an error text`);
  }
  await server.control('rules', { path: '/api/health', status: 503 });
  r = await call('test', { server: server.url });
  assert.deepEqual(r.json, { ok: false, server: server.url, error: 'server answered Service Unavailable' });

  // Nothing saved, the reachability state untouched.
  const s = (await call('status')).json;
  assert.equal(s.connected, false);
  assert.equal(s.net.online, true);
  assert.deepEqual(configFile(), before);
});

test('connect: refused before anything changes, then saved, with one event per change of server', async (t) => {
  const { call, fakes, configFile, eventsSoFar } = await setup(t, { servers: 2 });
  const [a, b] = fakes;
  const before = configFile();
  let r = await call('connect', { server: 'http://127.0.0.1:1' });
  assert.equal(r.status, 502);
  assert.ok(r.json.error);
  await a.control('rules', { path: '/api/health', status: 503, times: 1 });
  r = await call('connect', { server: a.url });
  assert.equal(r.status, 502);
  assert.deepEqual(r.json, { error: 'server answered Service Unavailable' });
  r = await call('connect', { server: '' });
  assert.deepEqual([r.status, r.json], [400, { error: 'empty server address' }]);
  r = await call('connect', { server: 'ftp://files.example' });
  assert.deepEqual([r.status, r.json], [400, { error: 'not a server address: "ftp://files.example"' }]);
  assert.deepEqual(configFile(), before);

  // The server already configured (the default): saved as connected, no event.
  r = await call('connect', { server: a.url });
  assert.equal(r.text, `{"changed":false,"server":"${a.url}"}\n`);
  assert.equal(r.headers.get('clear-site-data'), null);
  assert.equal(configFile().connected, true);
  assert.deepEqual(await eventsSoFar(), []);

  r = await call('connect', { server: `${b.url}/app/` });
  assert.deepEqual(r.json, { changed: true, server: b.url });
  // What the old server's web application stored on the origin goes.
  assert.equal(r.headers.get('clear-site-data'), '"storage"');
  assert.equal(configFile().server, b.url);
  assert.equal(configFile().connected, true);
  r = await call('connect', { server: b.url });
  assert.deepEqual(r.json, { changed: false, server: b.url });
  assert.deepEqual(await eventsSoFar(), [{ type: 'server', server: b.url }]);
  const s = (await call('status')).json;
  assert.equal(s.server, b.url);
  assert.equal(s.connected, true);
});

test('prefs changes only valid values and answers the status', async (t) => {
  const { call, configFile } = await setup(t);
  const cases = [
    [{ max_files_mb: 99 }, 'opened', 2048],
    [{ max_files_mb: 100 }, 'opened', 100],
    [{ offline_files: 'All' }, 'opened', 100],
    [{ offline_files: 'all', max_files_mb: 0 }, 'all', 100],
    [{ offline_files: 'opened', max_files_mb: 5120 }, 'opened', 5120],
    [{}, 'opened', 5120],
    [null, 'opened', 5120],
  ];
  for (const [body, files, mb] of cases) {
    const r = await call('prefs', body);
    assert.equal(r.status, 200, JSON.stringify(body));
    assert.equal(r.json.version, '0.1.11');
    assert.equal(r.json.offline_files, files, JSON.stringify(body));
    assert.equal(r.json.max_files_mb, mb, JSON.stringify(body));
  }
  assert.equal(configFile().max_files_mb, 5120);
  const bad = await call('prefs', { max_files_mb: '5000' });
  assert.deepEqual([bad.status, bad.json], [400, { error: 'bad request' }]);
  assert.equal(configFile().max_files_mb, 5120);
});

test('pins of a signed-in user: concurrent changes all kept; doc, offline and clear', async (t) => {
  // The desktop's opener is a stand-in that hands its arguments to the test.
  const bin = h.tempDir('quillo-opener-');
  const opener = path.join(bin, 'args');
  execFileSync('mkfifo', [opener]);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$#" "$1" > '${opener}'\n`, { mode: 0o700 });
  const env = await setup(t, {
    config: (f) => ({ server: f[0].url, connected: true }),
    env: { PATH: `${bin}:${process.env.PATH}` },
  });
  const { call, server } = env;
  const user = await server.control('users', { name: 'Dana Levi', org_name: 'Example Org', email: 'dana@example.org' });
  // Signing in starts a sync pass; its list request fails, so what this test
  // reads as saved is only what it fetched itself.
  await server.control('rules', { path: '/api/documents', status: 503 });
  const token = await signIn(env, user);
  const doc = 'doc-00000001';
  await server.control('documents', { id: doc, org_id: user.org_id, user_id: user.user_id, file_text: 'hello' });

  let s = (await call('status')).json;
  assert.deepEqual(s.user, { email: 'dana@example.org', name: 'Dana Levi', org_name: 'Example Org' });
  assert.deepEqual(s.outbox, []);

  let r = await call(`pin?id=${doc}`);
  assert.deepEqual([r.status, r.json], [405, { error: 'use POST' }]);
  r = await call('open', undefined);
  assert.equal(r.status, 400);
  r = await call(`open?id=${doc}`);
  assert.deepEqual([r.status, r.json], [405, { error: 'use POST' }]);
  r = await call(`doc?id=${doc}`);
  assert.equal(r.text, `{"id":"${doc}","pinned":false,"saved":false,"file":false}\n`);

  // The document and its file read through the agent are kept for the user.
  const get = (p) => env.agent.request(env.cookie, 'GET', p, { headers: { Authorization: `Bearer ${token}` } });
  assert.equal((await get(`/api/documents/${doc}`)).status, 200);
  assert.equal((await get(`/api/documents/${doc}/file`)).text, 'hello');
  // The entries are written while the answers stream, and may land a moment
  // after the answer has arrived.
  for (let i = 0; ; i++) {
    r = await call('doc', { id: doc });
    if (r.json.saved && r.json.file) break;
    assert.ok(i < 2000, `never stored: ${r.text}`);
  }
  assert.deepEqual(r.json, { id: doc, pinned: false, saved: true, file: true });

  // Twenty pins at once: none undoes another.
  const ids = Array.from({ length: 20 }, (_, i) => `pinned-${String(i).padStart(4, '0')}`);
  const answers = await Promise.all(ids.map((id) => call('pin', { id, pinned: true })));
  for (const [i, a] of answers.entries()) assert.deepEqual(a.json, { id: ids[i], pinned: true });
  r = await call('pin', { id: ids[0], pinned: false });
  assert.deepEqual(r.json, { id: ids[0], pinned: false });
  r = await call('offline', {});
  assert.deepEqual(r.json.pinned.sort(), ids.slice(1));
  assert.equal((await call('status')).json.pinned, 19);
  assert.equal((await call(`doc?id=${ids[1]}`)).json.pinned, true);

  // Clear removes the user's offline data but keeps the sign-in.
  r = await call('clear', {});
  assert.equal(r.status, 200);
  assert.equal(r.json.pinned, 0);
  assert.deepEqual(r.json.user, s.user);
  r = await call('doc', { id: doc });
  assert.deepEqual(r.json, { id: doc, pinned: false, saved: false, file: false });
  assert.deepEqual((await call('offline')).json, { pinned: [], files: [] });

  // Opening fetches the original from the server and keeps it, and hands a
  // copy in a folder of its own to the desktop's opener, as one argument.
  r = await call('open', { id: doc });
  assert.deepEqual([r.status, r.json], [200, { ok: true }]);
  const [count, copy] = fs.readFileSync(opener, 'utf8').split('\n');
  assert.equal(count, '1');
  assert.match(copy, new RegExp(`^${env.agent.dataDir}/opened/[0-9a-f]{16}/${doc}\\.pdf$`));
  assert.equal(fs.readFileSync(copy, 'utf8'), 'hello');
  assert.equal((await call('doc', { id: doc })).json.file, true);
  r = await call('outbox/remove', { id: 'local-0123' });
  assert.equal(r.text, '{"ok":true}\n');
});
