'use strict';
// The desktop script's take-over of documents' own files, and the settings shortcut.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./harness');
const helpers = require('./inject_helpers');
const { standIn, realAgent, answered } = helpers;

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser.close(); });
const newPage = (options) => helpers.newPage(browser, options);

describe('documents\' own files and the settings shortcut', () => {
  test('a click on a document\'s file has the agent open it; other links are left alone', async (t) => {
    // The desktop's opener is a stand-in that hands its arguments to the test.
    const bin = h.tempDir('quillo-opener-');
    const opener = path.join(bin, 'args');
    execFileSync('mkfifo', [opener]);
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$#" "$1" > '${opener}'\n`, { mode: 0o700 });
    const page = await newPage({ lang: 'en', token: null });
    const agent = await realAgent(t, page, { known: true, env: { PATH: `${bin}:${process.env.PATH}` } });
    await agent.server.control('documents', { id: 'doc-000001', filename: 'contract.pdf', file_text: '%PDF contract' });
    let opens = 0;
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/__desktop/api/open') opens++; });
    await agent.open('/app/documents');
    const opened = page.waitForResponse(`${agent.origin}/__desktop/api/open`);
    await page.click('#file');
    const res = await opened;
    assert.equal(res.request().method(), 'POST');
    assert.equal(res.request().headers()['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(res.request().postData()), { id: 'doc-000001' });
    assert.equal(res.status(), 200);
    // A copy of the original in a folder of its own, handed over as one argument.
    const [count, copy] = (await fs.promises.readFile(opener, 'utf8')).split('\n');
    assert.equal(count, '1');
    assert.match(copy, new RegExp(`^${agent.agent.dataDir}/opened/[0-9a-f]{16}/contract\\.pdf$`));
    assert.equal(fs.readFileSync(copy, 'utf8'), '%PDF contract');
    assert.equal(new URL(page.url()).pathname, '/app/documents', 'the page stays');
    await page.waitForFunction(() => document.getElementById('file').style.cursor === '');

    // A link with a download attribute, one to another origin and one to
    // another path are not taken over.
    await page.evaluate(() => {
      const other = document.createElement('a');
      other.id = 'other';
      other.href = 'http://127.0.0.2:47913/api/documents/doc-000001/file';
      other.textContent = 'elsewhere';
      document.querySelector('main').append(other);
      for (const a of document.querySelectorAll('a')) a.addEventListener('click', (e) => e.preventDefault());
    });
    for (const id of ['#download', '#other', '#page']) await page.click(id);
    assert.equal(opens, 1);
    await page.close();
  });

  test('a failed open is told in an alert, with the agent\'s error or the status', async () => {
    const cases = [
      [{ status: 404, json: { error: 'not available' } }, "Can't open the file: not available", 'en'],
      [{ status: 500, body: 'broken' }, "Can't open the file: 500", 'en'],
      [{ status: 503, json: { error: 'offline', offline: true } }, 'לא ניתן לפתוח את הקובץ: offline', 'he'],
    ];
    for (const [answer, text, lang] of cases) {
      const page = await newPage({ lang });
      const agent = await standIn(page);
      agent.openAnswer = () => answer;
      await agent.open('/app/documents');
      // The alert holds the page until it is dismissed.
      const alerted = new Promise((resolve) => page.once('dialog', (d) => {
        resolve({ type: d.type(), message: d.message() });
        d.dismiss();
      }));
      await page.click('#file');
      assert.deepEqual(await alerted, { type: 'alert', message: text });
      await page.close();
    }
    // No answer at all only resets the cursor.
    const page = await newPage();
    const agent = await standIn(page);
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route(`${agent.origin}/__desktop/api/open`, async (route) => { await held; await route.abort(); });
    await agent.open('/app/documents');
    let alerts = 0;
    page.on('dialog', (d) => { alerts++; d.dismiss(); });
    await page.evaluate(() => { document.getElementById('file').style.cursor = 'pointer'; });
    await page.click('#file');
    assert.equal(await page.evaluate(() => document.getElementById('file').style.cursor), 'progress');
    release();
    await page.waitForFunction(() => document.getElementById('file').style.cursor === 'pointer');
    assert.equal(alerts, 0, 'no alert without an answer');
    await page.close();
  });

  test('Ctrl+, and Meta+, open the settings; the page does not see the key', async () => {
    for (const keys of ['Control+Comma', 'Meta+Comma']) {
      const page = await newPage();
      const agent = await standIn(page);
      await agent.open('/app/documents');
      await page.keyboard.press(keys);
      await page.waitForURL(`${agent.origin}/__desktop/#settings`);
      assert.deepEqual(await page.evaluate(() => JSON.parse(sessionStorage.getItem('appKeys'))),
        [keys.split('+')[0]], 'the page saw the modifier only');
      await page.close();
    }
    const page = await newPage();
    const agent = await standIn(page);
    await agent.open('/app/documents');
    await page.keyboard.press('Control+Alt+Comma');
    await page.keyboard.press('Comma');
    assert.equal(new URL(page.url()).pathname, '/app/documents');
    assert.deepEqual(await page.evaluate(() => JSON.parse(sessionStorage.getItem('appKeys'))),
      ['Control', 'Alt', ',', ',']);
    await page.close();
  });
});
