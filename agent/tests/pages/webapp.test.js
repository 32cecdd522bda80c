// The web application in a real browser through the agent: it loads from the
// fake server, and once the server is gone it still starts from the agent's
// store with every asset, also the one named only inside a script.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

// Resolves once the agent's log holds `text`.
async function logged(agent, text) {
  for (const deadline = Date.now() + h.SAFETY_MS; !agent.log().includes(text);) {
    if (Date.now() > deadline) throw new Error(`"${text}" never logged; log:\n${agent.log()}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Opens `to` and waits until the application has drawn itself; gives the
// answers to the asset requests it made.
async function openApp(agent, page, to) {
  const assets = new Map();
  page.on('response', (res) => {
    const path = new URL(res.url()).pathname;
    if (path.startsWith('/app/assets/')) assets.set(path.slice('/app/assets/'.length), res.status());
  });
  const res = await agent.enter(page, to);
  await page.waitForFunction(() => document.body.dataset.ready === '1', null, { timeout: h.SAFETY_MS });
  // The image is drawn, not only asked for.
  await page.waitForFunction(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0),
    null, { timeout: h.SAFETY_MS });
  return { res, assets };
}

test('the application starts from the store once the server is gone', async (t) => {
  const server = await h.startFakeServer();
  let serverUp = true;
  t.after(() => serverUp && server.stop());
  const app = await server.control('app');
  const agent = await h.startAgent({ config: { server: server.url, connected: true } });
  t.after(() => agent.stop());
  const browser = await h.launchBrowser();
  t.after(() => browser.close());

  const page = await browser.newPage();
  const online = await openApp(agent, page, '/app/');
  assert.equal(online.res.status(), 200);
  assert.match(await page.textContent('#root'), /^Quillo 1$/);
  // The desktop script is in the page's head, once.
  assert.equal(await page.locator('head script[src="/__desktop/inject.js"]').count(), 1);
  await h.screenshot(page, 'webapp-1-online');
  // Everything the page names, directly or inside its scripts and styles, is
  // stored by the warm-up.
  await logged(agent, 'app saved for offline use');

  await server.stop();
  serverUp = false;
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.ready === '1', null, { timeout: h.SAFETY_MS });
  await h.screenshot(page, 'webapp-2-offline-reload');

  // A fresh browser context has no cache of its own: every file must come
  // from the agent's store now.
  const fresh = await (await browser.newContext()).newPage();
  const offline = await openApp(agent, fresh, '/app/documents/42');
  assert.equal(offline.res.status(), 200);
  assert.match(await fresh.textContent('#root'), /^Quillo 1$/);
  await h.screenshot(fresh, 'webapp-3-offline-fresh');
  const chunk = app.assets.find((n) => n.startsWith('chunk-'));
  assert.ok(chunk, 'the fake app has a chunk named only inside its script');
  for (const name of app.assets.filter((n) => !n.startsWith('inter-'))) {
    assert.equal(offline.assets.get(name), 200, `${name} from the store`);
  }
});
