'use strict';
// The desktop script's offline notice and update banner, and its status poll.
// What the user sees runs on the real agent, its snapshot from the shell's
// update lines and its reachability from the fake server; the poll's own
// timing and its failures run on the routed stand-in, whose answers the test
// can hold, fail or change between two polls.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const helpers = require('./inject_helpers');
const {
  appPage, standIn, realAgent, polls, answered, tick, notice, banner,
} = helpers;

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser.close(); });
const newPage = (options) => helpers.newPage(browser, options);

describe('offline notice and update banner', () => {
  test('a page that loads the script twice shows one notice and one banner', async (t) => {
    const page = await newPage();
    const agent = await realAgent(t, page, {
      html: appPage({ twice: true }), online: false, kept: true,
      update: { state: 'available', version: '0.2.0', notes: 'Faster search\nand more', checked_at: '2026-01-01T10:00:00Z' },
    });
    await agent.open('/app/documents');
    await notice(page).waitFor();
    await banner(page).waitFor();
    assert.deepEqual(await page.evaluate(() => window.__QUILLO_DESKTOP__), { agent: true });
    assert.equal(await page.locator('script[src="/__desktop/inject.js"]').count(), 2, 'the agent\'s tag and the page\'s own');
    assert.equal(await notice(page).count(), 1);
    assert.equal(await banner(page).count(), 1);
    assert.equal(await polls(page), 1, 'one poll, not two');
    await page.close();
  });

  test('the notice follows the status, in both languages, and leads to the settings', async (t) => {
    for (const [lang, text] of [
      ['he', '● לא מחובר — מוצג מה ששמור במחשב'],
      ['en', "● Offline — showing what's saved on this computer"],
    ]) {
      const page = await newPage({ lang, clock: true });
      const agent = await realAgent(t, page, { online: false, kept: true });
      await agent.open('/app/documents');
      await notice(page).waitFor();
      assert.equal(await notice(page).textContent(), text);
      assert.equal(await notice(page).getAttribute('role'), 'status');
      assert.equal(await notice(page).getAttribute('dir'), lang === 'he' ? 'rtl' : 'ltr');
      await h.screenshot(page, `inject-notice-${lang}`);

      await agent.setOnline(true);
      assert.equal(await tick(page, 5000), 1);
      await notice(page).waitFor({ state: 'hidden' });
      assert.equal(await page.locator('quillo-desktop-layer').count(), 1, 'hidden, not removed');

      await agent.setOnline(false);
      assert.equal(await tick(page, 5000), 1);
      await notice(page).click();
      await page.waitForURL(`${agent.origin}/__desktop/#settings`);
      await page.close();
    }
  });

  const UPDATE = { version: '0.2.0', notes: 'Faster search\nSecond line', checked_at: '2026-01-01T10:00:00Z' };
  // Per state and language: badge, title, second line ("bar:<width>" for the
  // progress bar, null for none), buttons (the first is the primary one).
  const bannerCases = [
    { name: 'available', u: { ...UPDATE, state: 'available' },
      en: ['↑', 'A new version of Quillo is available — 0.2.0', 'Faster search', ['Update now', 'Later']],
      he: ['↑', 'גרסה חדשה של Quillo זמינה — 0.2.0', 'Faster search', ['עדכון עכשיו', 'אחר כך']] },
    { name: 'available-without-notes', u: { state: 'available', version: '0.2.0' },
      en: ['↑', 'A new version of Quillo is available — 0.2.0', null, ['Update now', 'Later']] },
    { name: 'downloading', u: { ...UPDATE, state: 'downloading', downloaded: 2500, total: 10000 },
      en: ['↑', 'Downloading the update… 25%', 'bar:25%', []],
      he: ['↑', 'מוריד את העדכון… 25%', 'bar:25%', []] },
    { name: 'downloading-past-total', u: { ...UPDATE, state: 'downloading', downloaded: 12000, total: 10000 },
      en: ['↑', 'Downloading the update… 100%', 'bar:100%', []] },
    { name: 'downloading-without-total', u: { ...UPDATE, state: 'downloading', downloaded: 2500, total: 0 },
      en: ['↑', 'Downloading the update…', 'bar:0%', []] },
    { name: 'downloading-total-absent', u: { state: 'downloading', downloaded: 2500 },
      en: ['↑', 'Downloading the update…', 'bar:0%', []] },
    { name: 'installing', u: { ...UPDATE, state: 'installing' },
      en: ['↑', 'Installing — Quillo will restart in a moment', null, []],
      he: ['↑', 'מתקין — Quillo ייפתח מחדש בעוד רגע', null, []] },
    { name: 'error', u: { ...UPDATE, state: 'error', error: 'signature mismatch' },
      en: ['!', 'The update failed (0.2.0)', 'signature mismatch', ['Try again', 'Close']],
      he: ['!', 'העדכון נכשל (0.2.0)', 'signature mismatch', ['ניסיון נוסף', 'סגירה']] },
    { name: 'error-without-version', u: { state: 'error', error: 'no space' },
      en: ['!', 'The update failed', 'no space', ['Try again', 'Close']] },
  ];

  // What the banner shows: role, badge, title, second line, buttons, primary button.
  const readBanner = (page) => banner(page).evaluate((b) => ({
    role: b.getAttribute('role'),
    badge: b.querySelector('.badge').textContent,
    title: b.querySelector('.title').textContent,
    line: b.querySelector('.line') ? b.querySelector('.line').textContent
      : b.querySelector('.bar') ? 'bar:' + b.querySelector('.bar > div').style.width : null,
    buttons: [...b.querySelectorAll('button')].map((x) => x.textContent),
    primary: [...b.querySelectorAll('button.primary')].map((x) => x.textContent),
  }));

  test('the banner in every state that shows it, rebuilt by every poll', async (t) => {
    for (const lang of ['en', 'he']) {
      const page = await newPage({ lang, clock: true });
      const agent = await realAgent(t, page);
      await agent.open('/app/');
      await answered(page, 1);
      for (const c of bannerCases) {
        if (!c[lang]) continue;
        const [badge, title, line, buttons] = c[lang];
        await agent.setUpdate(c.u);
        assert.ok((await tick(page, 5000)) >= 1);
        await banner(page).waitFor();
        const label = `${c.name} (${lang})`;
        assert.deepEqual(await readBanner(page), {
          role: 'status', badge, title, line, buttons, primary: buttons.slice(0, 1),
        }, label);
        if (!c.name.includes('-')) await h.screenshot(page, `inject-banner-${c.name}-${lang}`);
      }
      await page.close();
    }
    // The dark theme.
    const page = await newPage({ lang: 'he', theme: 'dark' });
    const agent = await realAgent(t, page, { update: bannerCases[0].u });
    await agent.open('/app/');
    await banner(page).waitFor();
    assert.equal(await banner(page).evaluate((b) => getComputedStyle(b).backgroundColor), 'rgb(19, 26, 51)');
    await h.screenshot(page, 'inject-banner-available-he-dark');
    await page.close();
  });

  test('no banner for the other states, without a snapshot, or on the settings page', async (t) => {
    const page = await newPage({ clock: true });
    const agent = await realAgent(t, page, { online: false, kept: true });
    await agent.open('/app/');
    await answered(page, 1);
    assert.equal(await banner(page).count(), 0, 'no snapshot');
    for (const state of ['idle', 'checking', 'none', 'check_failed']) {
      await agent.setUpdate({ ...UPDATE, state });
      assert.equal(await tick(page, 5000), 1);
      assert.equal(await banner(page).isVisible(), false, state);
    }

    // The settings page: each state set before a load, the notice telling
    // that the first poll has been answered.
    await page.close();
    const settings = await newPage();
    const desk = await realAgent(t, settings, { online: false });
    for (const state of ['available', 'downloading', 'installing', 'error']) {
      await desk.setUpdate({ ...UPDATE, state });
      // Going to the same address again would only move within the page.
      if (state === 'available') await desk.open('/__desktop/#settings');
      else await settings.reload();
      await notice(settings).waitFor();
      assert.equal(await banner(settings).isVisible(), false, state);
    }
    // The same page on another screen shows it at once.
    await settings.evaluate(() => { location.hash = '#welcome'; });
    await banner(settings).waitFor();
    await settings.evaluate(() => { location.hash = '#settings'; });
    await banner(settings).waitFor({ state: 'hidden' });
    await settings.close();
  });

  test('no banner on the settings screen that the page chose without "#settings"', async (t) => {
    const page = await newPage();
    const desk = await realAgent(t, page, { online: false });
    await desk.setUpdate({ ...UPDATE, state: 'available' });
    // Connected, so the bare address shows the settings screen.
    await desk.open('/__desktop/');
    await page.locator('#settings').waitFor();
    await notice(page).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.screen), 'settings');
    assert.equal(await banner(page).isVisible(), false);
    await h.screenshot(page, 'settings-without-fragment-no-banner');
    // The welcome screen of the same page shows it.
    await page.evaluate(() => { location.hash = '#welcome'; });
    await banner(page).waitFor();
    await page.close();
  });

  test('"Later" hides the offer of that version and check; a new check offers it again', async (t) => {
    const page = await newPage({ lang: 'en', clock: true });
    const agent = await realAgent(t, page, { update: { state: 'available', version: '0.2.0', checked_at: 'A' } });
    await agent.open('/app/');
    await banner(page).getByRole('button', { name: 'Later' }).click();
    await banner(page).waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => sessionStorage.getItem('quillo.update.later:0.2.0:A')), '1');
    assert.equal(await tick(page, 5000), 1);
    assert.equal(await banner(page).isVisible(), false, 'still dismissed after the next poll');

    await page.reload();
    await answered(page, 1);
    assert.equal(await banner(page).isVisible(), false, 'dismissed for the rest of the session');

    await agent.setUpdate({ state: 'available', version: '0.2.0', checked_at: 'B' });
    assert.equal(await tick(page, 5000), 1);
    await banner(page).waitFor();

    await agent.setUpdate({ state: 'available', version: '0.2.0' });
    assert.equal(await tick(page, 5000), 1);
    await banner(page).getByRole('button', { name: 'Later' }).click();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('quillo.update.later:0.2.0:')), '1',
      'an absent checked_at is an empty one');
    await page.close();
  });

  test('an offer counts as not dismissed where session storage cannot be used', async () => {
    const page = await newPage({ lang: 'en', clock: true });
    await page.addInitScript(() => {
      Object.defineProperty(window, 'sessionStorage', { get() { throw new Error('denied'); } });
    });
    const agent = await standIn(page, { update: { state: 'available', version: '0.2.0', checked_at: 'A' } });
    await agent.open('/app/');
    await banner(page).getByRole('button', { name: 'Later' }).click();
    await banner(page).waitFor({ state: 'hidden' });
    assert.equal(await tick(page, 5000), 1);
    await banner(page).waitFor();
    await page.close();
  });

  test('"Update now" and "Try again" ask for the install, then poll at once', async (t) => {
    for (const [state, name] of [['available', 'Update now'], ['error', 'Try again']]) {
      const page = await newPage({ lang: 'en', clock: true });
      const agent = await realAgent(t, page, { update: { state, version: '0.2.0' } });
      await agent.open('/app/');
      await answered(page, 1);
      const installed = page.waitForRequest(`${agent.origin}/__desktop/api/update/install`);
      const button = banner(page).getByRole('button', { name });
      await button.click();
      const req = await installed;
      assert.equal(req.method(), 'POST');
      assert.equal(req.headers()['content-type'], 'application/json');
      assert.equal(req.postData(), '{}');
      await agent.agent.waitEvent('update_install');
      await answered(page, 2);
      assert.equal(await polls(page), 2, 'polled again without the clock moving');
      await page.close();
    }
  });

  test('"Update now" disables itself until the banner is rebuilt', async () => {
    const page = await newPage({ lang: 'en', clock: true });
    let release;
    const held = new Promise((r) => { release = r; });
    const agent = await standIn(page, { update: { state: 'available', version: '0.2.0' } });
    await page.route(`${agent.origin}/__desktop/api/update/install`, async (route) => {
      await held;
      await route.fulfill({ contentType: 'application/json', body: '{"ok":true}' });
    });
    await agent.open('/app/');
    const button = banner(page).getByRole('button', { name: 'Update now' });
    await button.click();
    assert.equal(await button.isDisabled(), true);
    release();
    await answered(page, 2);
    await page.close();
  });

  test('"Close" hides a failed update until the next poll', async (t) => {
    const page = await newPage({ lang: 'en', clock: true });
    const agent = await realAgent(t, page, { update: { state: 'error', version: '0.2.0', error: 'boom' } });
    await agent.open('/app/');
    await banner(page).getByRole('button', { name: 'Close' }).click();
    await banner(page).waitFor({ state: 'hidden' });
    assert.equal(await tick(page, 5000), 1);
    await banner(page).waitFor();
    await page.close();
  });

  test('polls every 700 ms while downloading or installing, else every 5 s, and 5 s after a failure', async () => {
    const page = await newPage({ clock: true });
    const agent = await standIn(page, { update: { state: 'downloading', downloaded: 1, total: 10 } });
    await agent.open('/app/');
    await answered(page, 1);
    assert.equal(await tick(page, 699), 0);
    assert.equal(await tick(page, 1), 1);
    await agent.setUpdate({ state: 'installing' });
    assert.equal(await tick(page, 700), 1);
    assert.equal(await tick(page, 700), 1);
    await agent.setUpdate({ state: 'none' });
    assert.equal(await tick(page, 700), 1);
    assert.equal(await tick(page, 4999), 0);
    assert.equal(await tick(page, 1), 1);

    // A failed poll keeps what is shown and tries again after 5 s, also while downloading.
    await agent.setUpdate({ state: 'downloading', downloaded: 5, total: 10 });
    await agent.setOnline(false);
    assert.equal(await tick(page, 5000), 1);
    await notice(page).waitFor();
    await page.route(`${agent.origin}/__desktop/api/status`, (route) => route.abort());
    assert.equal(await tick(page, 700), 1);
    assert.equal(await tick(page, 4999), 0);
    assert.equal(await tick(page, 1), 1);
    assert.equal(await notice(page).isVisible(), true);
    assert.equal(await banner(page).locator('.title').textContent(), 'מוריד את העדכון… 50%');
    // An answer that is not a success counts as a failed poll.
    await page.unroute(`${agent.origin}/__desktop/api/status`);
    await page.route(`${agent.origin}/__desktop/api/status`, (route) => route.fulfill({ status: 500, body: 'no' }));
    assert.equal(await tick(page, 5000), 1);
    assert.equal(await tick(page, 4999), 0);
    assert.equal(await notice(page).isVisible(), true);
    await page.close();
  });
});
