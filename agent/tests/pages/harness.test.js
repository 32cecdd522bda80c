// The harness itself: the real agent and the fake server in a real browser,
// the first entry and a re-entry with a new secret, a screenshot on disk.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');

test('a page reaches the fake server through the agent, also after a re-entry', async (t) => {
  const server = await h.startFakeServer();
  t.after(() => server.stop());
  const agent = await h.startAgent({ config: { server: server.url, connected: true } });
  t.after(() => agent.stop());
  const browser = await h.launchBrowser();
  t.after(() => browser.close());

  const page = await browser.newPage();
  let res = await agent.enter(page, '/api/health');
  assert.equal(res.status(), 200);
  assert.equal(new URL(page.url()).pathname, '/api/health');
  const file = await h.screenshot(page, 'harness-health');
  assert.ok(fs.statSync(file).size > 0);

  // A new browser context has no cookie: it needs an entry of its own.
  const other = await (await browser.newContext()).newPage();
  res = await agent.enter(other, '/api/health');
  assert.equal(res.status(), 200);
  const seen = await server.control('requests?path=/api/health');
  assert.equal(seen.requests.length, 2);
});
