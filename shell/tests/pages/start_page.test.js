// The start page in headless chromium, for what the window tests cannot set:
// the system's dark scheme and the legacy language tag "iw". The files come
// straight from ui/, with the policy the shell sends for its pages.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const h = require('../../../agent/tests/pages/harness');

const UI = path.join(__dirname, '..', '..', '..', 'ui');
const ORIGIN = 'https://start.test';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

function policy() {
  const js = fs.readFileSync(path.join(UI, 'start.js'));
  const digest = crypto.createHash('sha256').update(js).digest('base64');
  return "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; " +
    `script-src 'self' 'sha256-${digest}'; connect-src ipc: http://ipc.localhost; frame-src 'none'`;
}

async function open(browser, options, fragment) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 }, ...options });
  const page = await context.newPage();
  await page.route(`${ORIGIN}/**`, (route) => {
    const name = new URL(route.request().url()).pathname.slice(1);
    const file = path.join(UI, path.basename(name));
    if (!fs.existsSync(file)) return route.fulfill({ status: 404, body: 'not found' });
    const headers = { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' };
    if (file.endsWith('.html')) headers['content-security-policy'] = policy();
    return route.fulfill({ status: 200, headers, body: fs.readFileSync(file) });
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  await page.goto(`${ORIGIN}/index.html${fragment}`);
  return { page, context, errors };
}

const colours = (page) => page.evaluate(() => {
  const s = (el) => getComputedStyle(el);
  return {
    bg: s(document.body).backgroundColor,
    text: s(document.body).color,
    muted: s(document.getElementById('failed-text')).color,
    button: s(document.getElementById('retry')).backgroundColor,
  };
});

test('the start page', async (t) => {
  const browser = await h.launchBrowser();
  t.after(() => browser.close());

  await t.test('dark scheme: the dark tokens apply', async () => {
    const { page, context, errors } = await open(browser, { colorScheme: 'dark', locale: 'en-US' },
      '#error=the%20agent%20keeps%20stopping');
    assert.deepStrictEqual(await colours(page), {
      bg: 'rgb(8, 12, 30)', text: 'rgb(221, 226, 238)', muted: 'rgb(140, 150, 179)', button: 'rgb(143, 128, 251)',
    });
    await h.screenshot(page, 'start-page-error-dark');
    assert.deepStrictEqual(errors, []);
    await context.close();
  });

  await t.test('light scheme: the light tokens apply, the script runs under the policy', async () => {
    const { page, context, errors } = await open(browser, { colorScheme: 'light', locale: 'en-US' }, '');
    assert.deepStrictEqual(await colours(page), {
      bg: 'rgb(246, 247, 252)', text: 'rgb(22, 29, 54)', muted: 'rgb(95, 105, 135)', button: 'rgb(98, 71, 233)',
    });
    assert.strictEqual(await page.textContent('#starting-text'), 'Starting Quillo…');
    assert.deepStrictEqual(errors, []);
    await context.close();
  });

  for (const [locale, lang, text] of [['he-IL', 'he', 'Quillo נפתח…'], ['iw', 'en', 'Starting Quillo…'],
    ['en-US', 'en', 'Starting Quillo…']]) {
    await t.test(`language ${locale}`, async () => {
      const { page, context } = await open(browser, { locale }, '');
      assert.strictEqual(await page.evaluate(() => document.documentElement.lang), lang);
      assert.strictEqual(await page.textContent('#starting-text'), text);
      await context.close();
    });
  }

  await t.test('the error text keeps its own direction on the Hebrew page', async () => {
    for (const [fragment, text, direction] of [
      ['#error=the%20agent%20keeps%20stopping%3A%20exit%20status%201', 'the agent keeps stopping: exit status 1', 'ltr'],
      ['#error=%D7%94%D7%A1%D7%95%D7%9B%D7%9F%20stopped', 'הסוכן stopped', 'rtl'],
    ]) {
      const { page, context, errors } = await open(browser, { locale: 'he-IL' }, fragment);
      assert.strictEqual(await page.evaluate(() => document.documentElement.dir), 'rtl');
      assert.strictEqual(await page.textContent('#failed-text'), text);
      const laid = await page.evaluate(() => {
        const p = document.getElementById('failed-text');
        const range = document.createRange();
        range.selectNodeContents(p);
        // Where the text's first letter stands: left for a left-to-right line.
        const first = document.createRange();
        first.setStart(p.firstChild, 0);
        first.setEnd(p.firstChild, 1);
        const line = range.getBoundingClientRect();
        const letter = first.getBoundingClientRect();
        return { direction: getComputedStyle(p).direction, firstAtLeft: letter.left - line.left < 2 };
      });
      assert.deepStrictEqual(laid, { direction, firstAtLeft: direction === 'ltr' });
      if (direction === 'ltr') await h.screenshot(page, 'start-page-error-hebrew');
      assert.deepStrictEqual(errors, []);
      await context.close();
    }
  });
});
