'use strict';
// The agent's offline page, which stands in for an application page it can get
// neither from the server nor from its store: the real agent and the fake server.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const helpers = require('./inject_helpers');
const { realAgent, notice, banner } = helpers;

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser.close(); });
const newPage = (options) => helpers.newPage(browser, options);

describe('offline page', () => {
  test('the texts in both languages, the server address, and a reload once the server is back', async (t) => {
    for (const [lang, title, lead, change] of [
      ['he', 'אין חיבור לשרת', 'Quillo ייפתח לבד ברגע שהחיבור יחזור.', 'החלפת שרת'],
      ['en', "Can't reach the server", 'Quillo opens by itself as soon as the connection is back.', 'Change server'],
    ]) {
      const page = await newPage({ lang, clock: true });
      const agent = await realAgent(t, page, {
        online: false, update: { state: 'available', version: '0.2.0', checked_at: 'A' },
      });
      const res = await agent.open('/app/documents/doc-000001');
      assert.equal(res.status(), 503);
      await page.locator('#server').getByText(agent.serverAddress).waitFor();
      assert.equal(await page.locator('h1').textContent(), title);
      assert.equal(await page.locator('#lead').textContent(), lead);
      const link = page.getByRole('link', { name: change });
      assert.equal(await link.getAttribute('href'), '/__desktop/#settings');
      assert.equal(await page.locator('#server').getAttribute('dir'), 'ltr');
      assert.equal(await page.evaluate(() => document.documentElement.dir), lang === 'he' ? 'rtl' : 'ltr');
      // The desktop script runs in it too.
      await notice(page).waitFor();
      await banner(page).waitFor();
      await h.screenshot(page, `inject-offline-page-${lang}`);

      // A failed check is ignored; the page keeps asking every 5 s.
      await page.route(`${agent.origin}/__desktop/api/status`, (route) => route.abort(), { times: 2 });
      await page.clock.runFor(5000);
      await page.waitForFunction(() => window.__fetched.filter((p) => p === '/__desktop/api/status').length >= 4);
      assert.equal(new URL(page.url()).pathname, '/app/documents/doc-000001');

      await agent.setOnline(true);
      const reloaded = page.waitForEvent('load');
      await page.clock.runFor(5000);
      await reloaded;
      assert.equal(new URL(page.url()).pathname, '/app/documents/doc-000001');
      await page.locator('h1').getByText('Documents').waitFor();
      await page.close();
    }
  });
});
