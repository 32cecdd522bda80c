'use strict';
// Files dropped on the window: overlay, dialogs, uploads, summary toasts.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const helpers = require('./inject_helpers');
const {
  realAgent, answered, notice, dialogBox, toastBox, overlay, dropFiles, filesOnDisk,
} = helpers;

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser.close(); });
const newPage = (options) => helpers.newPage(browser, options);

describe('files dropped on the window', () => {
  // The dialog as the user sees it: title, text lines, listed names, buttons
  // and the one that has the focus.
  const readDialog = (page) => dialogBox(page).evaluate((d) => ({
    title: d.querySelector('h2').textContent,
    lines: [...d.querySelectorAll('p')].map((p) => p.textContent),
    names: [...d.querySelectorAll('li')].map((li) => li.textContent),
    buttons: [...d.querySelectorAll('button')].map((b) => b.textContent),
    focused: d.getRootNode().activeElement && d.getRootNode().activeElement.textContent,
  }));
  const readToast = (page) => toastBox(page).evaluate((t) => ({
    text: t.querySelector('span').textContent,
    link: t.querySelector('a') ? t.querySelector('a').getAttribute('href') : null,
    close: t.querySelector('button') ? t.querySelector('button').getAttribute('aria-label') : null,
  }));

  test('a drag that carries files shows the overlay, counted in depth, and never reaches the page', async (t) => {
    const page = await newPage({ lang: 'en', token: null });
    const agent = await realAgent(t, page);
    await agent.open('/app/documents');
    const [file] = filesOnDisk({ 'a.txt': 10 });
    const cdp = await page.context().newCDPSession(page);
    const data = { items: [], files: [file], dragOperationsMask: 1 };
    const left = await page.locator('#left').boundingBox();
    const right = await page.locator('#right').boundingBox();
    const drag = (type, box) => cdp.send('Input.dispatchDragEvent', { type, x: box.x + 20, y: box.y + 20, data });
    await drag('dragEnter', left);
    await overlay(page).waitFor();
    assert.equal(await overlay(page).textContent(), '↓Drop to add to Quillo');
    await h.screenshot(page, 'inject-overlay-en');
    // Moving from one element to another enters the second before leaving the
    // first: the overlay stays.
    await drag('dragOver', right);
    await drag('dragOver', left);
    await drag('dragOver', left);
    assert.equal(await overlay(page).isVisible(), true);
    // Out of the window: gone at once.
    await cdp.send('Input.dispatchDragEvent', { type: 'dragOver', x: 2000, y: 50, data });
    await overlay(page).waitFor({ state: 'hidden' });
    await drag('dragEnter', right);
    await overlay(page).waitFor();
    await cdp.send('Input.dispatchDragEvent', { type: 'dragOver', x: 50, y: -30, data });
    await overlay(page).waitFor({ state: 'hidden' });
    assert.deepEqual(await page.evaluate(() => window.appSaw), [], 'the page saw nothing of it');

    // A drag of text is the page's own.
    await page.evaluate(() => {
      const t = new DataTransfer();
      t.setData('text/plain', 'hello');
      for (const type of ['dragenter', 'dragover', 'drop']) {
        document.getElementById('left').dispatchEvent(new DragEvent(type, { dataTransfer: t, bubbles: true }));
      }
    });
    assert.deepEqual(await page.evaluate(() => window.appSaw), ['dragenter', 'dragover', 'drop']);
    assert.equal(await overlay(page).isVisible(), false);
    await cdp.detach();
    await page.close();
  });

  test('folders only, or nobody signed in, or not in the application: a dialog with one button', async (t) => {
    const [a, folder] = filesOnDisk({ 'a.txt': 10, 'photos/': 0 });
    const cases = [
      { name: 'folders', lang: 'en', at: '/app/documents', token: 'tok-1', drop: [folder],
        want: { title: 'Import into Quillo?', lines: ["Folders aren't included — only files."], buttons: ['OK'] } },
      { name: 'folders', lang: 'he', at: '/app/documents', token: 'tok-1', drop: [folder],
        want: { title: 'לייבא ל-Quillo?', lines: ['תיקיות לא נכללות — רק קבצים.'], buttons: ['הבנתי'] } },
      { name: 'sign-in', lang: 'en', at: '/app/documents', token: null, drop: [a],
        want: { title: 'Import into Quillo?', lines: ['Sign in to Quillo to import files.'], buttons: ['OK'] } },
      { name: 'sign-in', lang: 'he', at: '/__desktop/', token: 'tok-1', drop: [a, folder],
        want: { title: 'לייבא ל-Quillo?', lines: ['התחברו ל-Quillo כדי לייבא קבצים.'], buttons: ['הבנתי'] } },
    ];
    for (const c of cases) {
      const page = await newPage({ lang: c.lang, token: null });
      const agent = await realAgent(t, page, { signedIn: c.token !== null });
      await agent.open(c.at);
      await dropFiles(page, c.drop);
      await dialogBox(page).waitFor();
      const seen = await readDialog(page);
      assert.deepEqual(seen, { ...c.want, names: [], focused: c.want.buttons[0] }, `${c.name} ${c.lang} ${c.at}`);
      await h.screenshot(page, `inject-dialog-${c.name}-${c.lang}`);
      await page.keyboard.press('Enter');
      await dialogBox(page).waitFor({ state: 'detached' });
      assert.equal((await agent.uploads()).length, 0);
      await page.close();
    }
  });

  test('three files and a folder: the files listed, the folder left out, imported as one batch', async (t) => {
    const page = await newPage({ lang: 'en', token: null });
    const agent = await realAgent(t, page);
    let release;
    const held = new Promise((r) => { release = r; });
    await agent.open('/app/ask');
    const dropped = filesOnDisk({ 'contract.pdf': 1024 * 1024 + 200 * 1024, 'notes.txt': 300, 'folder/': 0, 'scan.png': 200 * 1024 });
    // Different contents, so that the server takes each as a new document.
    fs.writeFileSync(dropped[1], 'notes '.repeat(50));
    await dropFiles(page, dropped);
    await dialogBox(page).waitFor();
    assert.deepEqual(await readDialog(page), {
      title: 'Import into Quillo?',
      lines: ['3 files · \u20661.4 MB\u2069', "Folders aren't included — only files."],
      names: ['contract.pdf', 'notes.txt', 'scan.png'],
      buttons: ['Cancel', 'Import'],
      focused: 'Import',
    });
    await h.screenshot(page, 'inject-dialog-en');

    // The first upload waits until the progress toast has been seen.
    await page.route(`${agent.origin}/api/documents`, async (route) => { await held; await route.fallback(); }, { times: 1 });
    await dialogBox(page).getByRole('button', { name: 'Import' }).click();
    await toastBox(page).waitFor();
    assert.deepEqual(await readToast(page), { text: 'Adding to Quillo… 1 of 3', link: null, close: null });
    release();
    await toastBox(page).getByText('3 added').waitFor();
    assert.deepEqual(await readToast(page), { text: '3 added', link: '/app/documents', close: 'Close' });
    assert.equal(new URL(page.url()).pathname, '/app/ask', 'no reload outside the document lists');

    const uploads = await agent.uploads();
    const fileOf = (u) => u.parts.find((p) => p.name === 'file');
    assert.deepEqual(uploads.map((u) => fileOf(u).filename), ['contract.pdf', 'notes.txt', 'scan.png']);
    assert.deepEqual(uploads.map((u) => fileOf(u).body.length), [1253376, 300, 204800], 'whole files');
    const batches = uploads.map((u) => JSON.parse(u.parts.find((p) => p.name === 'meta').body).batch_id);
    assert.match(batches[0], /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual(batches, [batches[0], batches[0], batches[0]]);
    for (const u of uploads) {
      assert.equal(u.headers.authorization, `Bearer ${agent.token}`);
      assert.match(u.headers['content-type'], /^multipart\/form-data; boundary=/);
    }
    await page.close();
  });

  test('the dialog: Escape, the backdrop and Cancel import nothing; more than six files are summed up', async (t) => {
    const names = {};
    for (let i = 1; i <= 8; i++) names[`file-${i}.txt`] = 10;
    const dropped = filesOnDisk(names);
    const page = await newPage({ lang: 'he', token: null });
    const agent = await realAgent(t, page);
    await agent.open('/app/documents');
    for (const close of [
      () => page.keyboard.press('Escape'),
      () => page.mouse.click(10, 10),
      () => dialogBox(page).getByRole('button', { name: 'ביטול' }).click(),
      async () => { await page.keyboard.press('Shift+Tab'); await page.keyboard.press('Enter'); },
    ]) {
      await dropFiles(page, dropped);
      await dialogBox(page).waitFor();
      await close();
      await dialogBox(page).waitFor({ state: 'detached' });
    }
    await dropFiles(page, dropped);
    await dialogBox(page).waitFor();
    const seen = await readDialog(page);
    assert.deepEqual(seen.lines, ['8 קבצים · \u20661 KB\u2069', 'ועוד 2']);
    assert.deepEqual(seen.names, ['file-1.txt', 'file-2.txt', 'file-3.txt', 'file-4.txt', 'file-5.txt', 'file-6.txt']);
    assert.deepEqual(seen.buttons, ['ביטול', 'ייבוא']);
    assert.equal(seen.focused, 'ייבוא');
    await h.screenshot(page, 'inject-dialog-he');
    assert.equal((await agent.uploads()).length, 0);
    await page.close();
  });

  test('sizes: whole KB under 1 MiB, MB with one decimal, GB with two, read left to right', async (t) => {
    const dir = h.tempDir('quillo-sizes-');
    const cases = [[0, '1 KB'], [1536, '2 KB'], [1048575, '1024 KB'], [1048576, '1.0 MB'],
      [5 * 1048576 + 524288, '5.5 MB'], [1.5 * 1024 ** 3, '1.50 GB']];
    const page = await newPage({ lang: 'en', token: null });
    const agent = await realAgent(t, page);
    await agent.open('/app/documents');
    for (const [size, text] of cases) {
      const file = path.join(dir, `size-${size}.bin`);
      fs.writeFileSync(file, '');
      fs.truncateSync(file, size); // sparse: nothing is written
      await dropFiles(page, [file]);
      await dialogBox(page).waitFor();
      assert.equal((await readDialog(page)).lines[0], `1 file · \u2066${text}\u2069`, `${size} bytes`);
      await page.keyboard.press('Escape');
      await dialogBox(page).waitFor({ state: 'detached' });
    }
    await page.close();
  });

  test('two files queued while offline on the document list: the page reloads and tells it once', async (t) => {
    for (const [lang, text] of [['en', "2 will upload when you're back online"], ['he', '2 יעלו כשהחיבור יחזור']]) {
      const page = await newPage({ lang, token: null });
      const agent = await realAgent(t, page, { known: true });
      // The page was seen online once, so the agent keeps it for offline use.
      await agent.open('/app/documents');
      await agent.setOnline(false);
      await page.evaluate(() => { window.beforeReload = true; });
      await dropFiles(page, filesOnDisk({ 'a.pdf': 100, 'b.pdf': 200 }));
      await dialogBox(page).getByRole('button', { name: lang === 'en' ? 'Import' : 'ייבוא' }).click();
      await page.waitForFunction(() => !window.beforeReload && document.readyState === 'complete');
      await toastBox(page).waitFor();
      assert.deepEqual(await readToast(page), { text, link: null, close: lang === 'en' ? 'Close' : 'סגירה' });
      assert.equal(await page.evaluate(() => sessionStorage.getItem('quillo.dropResult')), null);
      // Both wait in the agent's outbox, in the order they were sent.
      const queued = (await agent.status()).outbox;
      assert.deepEqual(queued.map((q) => [q.filename, q.size]), [['a.pdf', 100], ['b.pdf', 200]]);
      assert.equal((await agent.uploads()).length, 0, 'nothing reached the server');
      await notice(page).waitFor();
      await h.screenshot(page, `inject-toast-${lang}`);
      const box = await toastBox(page).boundingBox();
      if (lang === 'he') assert.ok(box.x + box.width > 1000, 'right side in Hebrew');
      else assert.ok(box.x < 100, 'left side in English');

      await page.reload();
      await answered(page, 1);
      assert.equal(await toastBox(page).count(), 0, 'shown once');

      // Back online, the sync sends them whole, in order.
      await agent.setOnline(true);
      for (const deadline = Date.now() + h.SAFETY_MS; (await agent.status()).outbox.length > 0;) {
        assert.ok(Date.now() < deadline, 'the queued uploads were never sent');
      }
      const sent = (await agent.uploads()).map((u) => u.parts.find((p) => p.name === 'file'));
      assert.deepEqual(sent.map((p) => [p.filename, p.body.length]), [['a.pdf', 100], ['b.pdf', 200]]);
      await page.close();
    }
  });

  test('the summary reloads the document lists and the home page only', async (t) => {
    const lists = ['/app/', '/app/home', '/app/home/', '/app/documents/', '/app/dashboard'];
    const others = ['/app/ask', '/app/documents/doc-1', '/app/homework'];
    const page = await newPage({ lang: 'en', token: null });
    const agent = await realAgent(t, page);
    for (const at of [...lists, ...others]) {
      await agent.open(at);
      await page.evaluate(() => { window.beforeReload = true; });
      // Contents of its own, so that the server takes it as a new document.
      const [file] = filesOnDisk({ 'a.pdf': 0 });
      fs.writeFileSync(file, `dropped on ${at}`);
      await dropFiles(page, [file]);
      await dialogBox(page).getByRole('button', { name: 'Import' }).click();
      await page.waitForFunction(() => !window.beforeReload || document.querySelector('quillo-desktop-layer'));
      await toastBox(page).getByText('1 added').waitFor();
      const reloaded = await page.evaluate(() => !window.beforeReload);
      assert.equal(reloaded, lists.includes(at), at);
      const sha256 = crypto.createHash('sha256').update(`dropped on ${at}`).digest('hex');
      const { documents } = await agent.server.control('documents');
      const added = documents.find((d) => d.sha256 === sha256);
      assert.ok(added, `the server has the upload from ${at}`);
      assert.deepEqual(await readToast(page), { text: '1 added', link: `/app/documents/${added.id}`, close: 'Close' }, at);
    }
    await page.close();
  });

  test('one file the server already has: "already in your archive" with a link to it', async (t) => {
    const page = await newPage({ lang: 'en', token: null });
    const agent = await realAgent(t, page);
    const { documents: [doc] } = await agent.server.control('documents', {
      id: 'doc-000042', filename: 'again.pdf', file_text: 'the same bytes',
    });
    await agent.open('/app/documents');
    const [file] = filesOnDisk({ 'again.pdf': 0 });
    fs.writeFileSync(file, 'the same bytes');
    await dropFiles(page, [file]);
    await dialogBox(page).getByRole('button', { name: 'Import' }).click();
    await toastBox(page).getByText('1 already in your archive').waitFor();
    assert.deepEqual(await readToast(page), { text: '1 already in your archive', link: `/app/documents/${doc.id}`, close: 'Close' });
    const [upload] = await agent.uploads();
    assert.equal(upload.parts.some((p) => p.name === 'meta'), false, 'one file is no batch');
    await toastBox(page).getByRole('link', { name: 'Open' }).click();
    await page.waitForURL(`${agent.origin}/app/documents/${doc.id}`);
    await page.locator('h1').getByText('Documents').waitFor();
    await page.close();
  });

  test('every outcome counted in order; a 401 stops the import and asks to sign in again', async (t) => {
    const page = await newPage({ lang: 'en', token: null });
    const agent = await realAgent(t, page, { known: true });
    const { server } = agent;
    await server.control('documents', { id: 'doc-000042', filename: 'again.pdf', file_text: 'f4' });
    // The server's answer to each upload in turn; a rule without a status
    // lets the server itself answer. The last one is held until the server
    // goes down: it gets no answer, so the agent queues it (and nothing comes
    // after it that could find the server back and send the queue at once).
    const rules = [
      { status: 500, json: { error: 'boom' } },
      {}, // added
      { status: 200, body: 'not json' },
      {}, // the same bytes as doc-000042: already there
      { status: 302, body: '' },
      { hold: true }, // queued
    ];
    for (const r of rules) await server.control('rules', { path: '/api/documents', method: 'POST', times: 1, ...r });
    await agent.open('/app/ask');
    const files = {};
    rules.forEach((_, i) => { files[`f${i + 1}.txt`] = 0; });
    const dropped = filesOnDisk(files);
    dropped.forEach((f, i) => fs.writeFileSync(f, `f${i + 1}`));
    await dropFiles(page, dropped);
    await dialogBox(page).getByRole('button', { name: 'Import' }).click();
    const held = await server.control(`wait?path=/api/documents&method=POST&count=${rules.length}&timeout=60`);
    assert.equal(held.ok, true, 'every upload reached the server');
    await server.control('down', {});
    await toastBox(page).locator('a').waitFor();
    assert.deepEqual(await readToast(page), {
      text: "1 added · 1 already in your archive · 1 will upload when you're back online · 3 not added",
      link: '/app/documents', close: 'Close',
    });
    const sent = await agent.uploads();
    assert.deepEqual(sent.slice(0, rules.length).map((u) => u.parts.find((p) => p.name === 'file').filename),
      Object.keys(files), 'one after the other, in the order dropped');
    assert.deepEqual((await agent.status()).outbox.map((q) => q.filename), ['f6.txt']);

    // Back online, the queue is sent first; then the server refuses the token.
    await agent.setOnline(true);
    for (const deadline = Date.now() + h.SAFETY_MS; (await agent.status()).outbox.length > 0;) {
      assert.ok(Date.now() < deadline, 'the queued upload was never sent');
    }
    const before = (await agent.uploads()).length;
    await server.control('rules', { path: '/api/documents', method: 'POST', times: 1, status: 401, json: { error: 'unauthorized' } });
    await dropFiles(page, filesOnDisk({ 'x.txt': 1, 'y.txt': 1 }));
    await dialogBox(page).getByRole('button', { name: 'Import' }).click();
    await toastBox(page).getByText('Please sign in to Quillo again.').waitFor();
    assert.deepEqual(await readToast(page), { text: 'Please sign in to Quillo again.', link: null, close: 'Close' });
    const after401 = (await agent.uploads()).slice(before);
    assert.deepEqual(after401.map((u) => u.parts.find((p) => p.name === 'file').filename), ['x.txt'],
      'nothing sent after the 401');
    await toastBox(page).getByRole('button', { name: 'Close' }).click();
    await toastBox(page).waitFor({ state: 'detached' });

    // No answer at all (the agent has gone) counts the file as not added.
    await agent.agent.stop();
    await dropFiles(page, filesOnDisk({ 'z.txt': 1 }));
    await dialogBox(page).getByRole('button', { name: 'Import' }).click();
    await toastBox(page).getByText('1 not added').waitFor();
    assert.equal((await readToast(page)).link, null);
    await page.close();
  });
});
