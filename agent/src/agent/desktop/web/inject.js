// The desktop edition inside the web application (and the agent's own pages):
// the offline notice, the update banner, documents' files opened with the
// system, Ctrl+, for the settings, and files dropped on the window imported
// as uploads. Plain script, no build step; it talks only to its own origin.
(function () {
  'use strict';

  // A page that loads the script itself as well as through the agent runs it once.
  if (window.__QUILLO_DESKTOP__) return;
  window.__QUILLO_DESKTOP__ = { agent: true };

  var TEXTS = {
    en: {
      offline: "● Offline — showing what's saved on this computer",
      available: 'A new version of Quillo is available',
      now: 'Update now',
      later: 'Later',
      downloading: 'Downloading the update…',
      installing: 'Installing — Quillo will restart in a moment',
      failed: 'The update failed',
      retry: 'Try again',
      close: 'Close',
      cannotOpen: "Can't open the file: ",
      drop: 'Drop to add to Quillo',
      ask: 'Import into Quillo?',
      one: '1 file',
      many: '{n} files',
      more: 'and {n} more',
      folders: "Folders aren't included — only files.",
      import: 'Import',
      cancel: 'Cancel',
      signIn: 'Sign in to Quillo to import files.',
      ok: 'OK',
      uploading: 'Adding to Quillo… {done} of {total}',
      added: '{n} added',
      dup: '{n} already in your archive',
      queued: "{n} will upload when you're back online",
      importFailed: '{n} not added',
      open: 'Open',
      closeToast: 'Close',
      expired: 'Please sign in to Quillo again.'
    },
    he: {
      offline: '● לא מחובר — מוצג מה ששמור במחשב',
      available: 'גרסה חדשה של Quillo זמינה',
      now: 'עדכון עכשיו',
      later: 'אחר כך',
      downloading: 'מוריד את העדכון…',
      installing: 'מתקין — Quillo ייפתח מחדש בעוד רגע',
      failed: 'העדכון נכשל',
      retry: 'ניסיון נוסף',
      close: 'סגירה',
      cannotOpen: 'לא ניתן לפתוח את הקובץ: ',
      drop: 'שחררו כדי להוסיף ל-Quillo',
      ask: 'לייבא ל-Quillo?',
      one: 'קובץ אחד',
      many: '{n} קבצים',
      more: 'ועוד {n}',
      folders: 'תיקיות לא נכללות — רק קבצים.',
      import: 'ייבוא',
      cancel: 'ביטול',
      signIn: 'התחברו ל-Quillo כדי לייבא קבצים.',
      ok: 'הבנתי',
      uploading: 'מוסיף ל-Quillo… {done} מתוך {total}',
      added: 'נוספו {n}',
      dup: '{n} כבר היו בארכיון',
      queued: '{n} יעלו כשהחיבור יחזור',
      importFailed: '{n} לא נוספו',
      open: 'פתיחה',
      closeToast: 'סגירה',
      expired: 'צריך להתחבר מחדש ל-Quillo.'
    }
  };

  // Stacking from the bottom: notice, banner and toast, drop overlay, dialog.
  var Z_NOTICE = 2147483000;
  var Z_BANNER = 2147483001;
  var Z_OVERLAY = 2147483002;
  var Z_DIALOG = 2147483003;

  var POLL_BUSY_MS = 700;
  var POLL_IDLE_MS = 5000;
  var MAX_LISTED = 6;
  var SETTINGS = '/__desktop/#settings';
  var DISMISS_PREFIX = 'quillo.update.later:';
  var DROP_RESULT = 'quillo.dropResult';
  // The agent's pattern for a document's own file; group 1 is the document id.
  var DOC_FILE = /^\/api\/documents\/([0-9A-Za-z-]{8,64})\/file$/;
  // Pages that list documents: after an import they reload to show the new ones.
  var LIST_PAGE = /^\/app\/(?:(?:home|documents|dashboard)\/?)?$/;

  function isHebrew() {
    var lang = document.documentElement.getAttribute('lang') || '';
    return lang === '' || lang.slice(0, 2) === 'he';
  }

  function t(key, values) {
    var text = TEXTS[isHebrew() ? 'he' : 'en'][key];
    return text.replace(/\{(\w+)\}/g, function (_, name) {
      return values && name in values ? String(values[name]) : '';
    });
  }

  // Storage may be unavailable (blocked, full, sandboxed): it then reads as empty.
  function storageGet(store, key) {
    try {
      return window[store].getItem(key);
    } catch (e) {
      return null;
    }
  }

  function storageSet(store, key, value) {
    try {
      window[store].setItem(key, value);
      return true;
    } catch (e) {
      return false;
    }
  }

  function storageRemove(store, key) {
    try {
      window[store].removeItem(key);
    } catch (e) {
      /* nothing stored that could be removed */
    }
  }

  // Under 1 MiB in whole KB (at least 1), under 1 GiB in MB, else GB; isolated
  // left to right so that the number and unit read the same in Hebrew text.
  function formatSize(bytes) {
    var KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
    var text;
    if (bytes < MiB) text = Math.max(1, Math.round(bytes / KiB)) + ' KB';
    else if (bytes < GiB) text = (bytes / MiB).toFixed(1) + ' MB';
    else text = (bytes / GiB).toFixed(2) + ' GB';
    return '\u2066' + text + '\u2069';
  }

  // ---- Layers --------------------------------------------------------------
  // Each piece lives in a shadow root of its own, so that the page's styles
  // cannot reach it and its styles cannot reach the page. The host covers the
  // window without taking pointer events; only the visible parts take them.
  // Its own placement is set inline and important, so no page rule moves it.

  var STYLE = [
    ':host { --card: #ffffff; --text: #161d36; --muted: #5f6987; --border: #dde1ec;',
    '  --soft: #f0f2f9; --brand: #6247e9; --on-brand: #ffffff; }',
    ':host([data-theme="dark"]) { --card: #131a33; --text: #dde2ee; --muted: #8c96b3;',
    '  --border: #2c3552; --soft: #1a2240; --brand: #8f80fb; --on-brand: #0b0f24; }',
    '.notice, .banner, .overlay, .backdrop, .toast { font: 14px/1.45 Inter, system-ui, -apple-system, "Segoe UI", sans-serif;',
    '  color: var(--text); text-align: start; letter-spacing: normal; text-transform: none; }',
    '[dir="rtl"] { font-family: Heebo, Inter, system-ui, "Segoe UI", sans-serif; }',
    'button { font: inherit; cursor: pointer; border-radius: 10px; padding: 7px 14px; margin: 0;',
    '  border: 1px solid var(--border); background: var(--soft); color: var(--text); }',
    'button.primary { background: var(--brand); border-color: var(--brand); color: var(--on-brand); font-weight: 600; }',
    'button:disabled { opacity: .6; cursor: default; }',
    'button:focus-visible, a:focus-visible { outline: 2px solid var(--brand); outline-offset: 2px; }',
    '.notice { pointer-events: auto; position: absolute; bottom: 18px; left: 50%; transform: translateX(-50%);',
    '  border-radius: 999px; padding: 8px 18px; white-space: nowrap; font-weight: 600;',
    '  background: var(--card); color: var(--text); border: 1px solid var(--border);',
    '  box-shadow: 0 6px 24px rgba(10, 14, 40, .18); }',
    '.banner { pointer-events: auto; position: absolute; top: 14px; left: 50%; transform: translateX(-50%);',
    '  width: calc(100% - 28px); max-width: 620px; box-sizing: border-box; display: flex; align-items: center; gap: 12px;',
    '  padding: 12px 14px; border-radius: 14px; background: var(--card); border: 1px solid var(--border);',
    '  box-shadow: 0 10px 32px rgba(10, 14, 40, .2); }',
    '.badge { flex: none; width: 30px; height: 30px; border-radius: 8px; display: grid; place-items: center;',
    '  background: var(--brand); color: var(--on-brand); font-weight: 700; }',
    '.body { flex: 1; min-width: 0; }',
    '.title { font-weight: 600; }',
    '.line { color: var(--muted); overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }',
    '.bar { height: 6px; margin-top: 6px; border-radius: 3px; background: var(--soft); overflow: hidden; }',
    '.bar > div { height: 100%; background: linear-gradient(100deg, #9b4dee, #7461f5 45%, #3b93f6); }',
    ':host([data-theme="dark"]) .bar > div { background: linear-gradient(100deg, #b580fa, #8f80fb 45%, #60b4fa); }',
    '.buttons { flex: none; display: flex; gap: 8px; }',
    '.overlay { position: absolute; inset: 10px; border: 3px dashed var(--brand); border-radius: 18px;',
    '  background: color-mix(in srgb, var(--brand) 12%, transparent); display: grid; place-content: center;',
    '  justify-items: center; gap: 14px; font-size: 20px; font-weight: 600; }',
    '.overlay .badge { width: 64px; height: 64px; border-radius: 18px; font-size: 32px; }',
    '.overlay .text { background: var(--card); padding: 8px 18px; border-radius: 999px; border: 1px solid var(--border); }',
    '.backdrop { pointer-events: auto; position: absolute; inset: 0; background: rgba(6, 9, 26, .45);',
    '  display: grid; place-items: center; }',
    '.dialog { width: min(440px, calc(100% - 40px)); box-sizing: border-box; padding: 22px; border-radius: 18px;',
    '  background: var(--card); color: var(--text); border: 1px solid var(--border);',
    '  box-shadow: 0 20px 60px rgba(6, 9, 26, .35); }',
    '.dialog h2 { margin: 0 0 10px; font-size: 18px; line-height: 1.3; }',
    '.dialog p { margin: 6px 0; }',
    '.dialog .muted { color: var(--muted); }',
    '.dialog ul { list-style: none; margin: 10px 0; padding: 8px 12px; border-radius: 12px; background: var(--soft); }',
    '.dialog li { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }',
    '.dialog .buttons { justify-content: flex-end; margin-top: 18px; }',
    '.toast { pointer-events: auto; position: absolute; bottom: 18px; display: flex; align-items: center; gap: 12px;',
    '  max-width: min(460px, calc(100% - 36px)); box-sizing: border-box; padding: 10px 12px 10px 16px;',
    '  border-radius: 14px; background: var(--card); border: 1px solid var(--border);',
    '  box-shadow: 0 10px 32px rgba(10, 14, 40, .2); }',
    '.toast[dir="ltr"] { left: 18px; }',
    '.toast[dir="rtl"] { right: 18px; padding: 10px 16px 10px 12px; }',
    '.toast a { color: var(--brand); font-weight: 600; text-decoration: none; }',
    '.toast button { border: 0; background: none; padding: 2px 6px; font-size: 18px; line-height: 1; color: var(--muted); }'
  ].join('\n');

  var layers = [];

  function makeLayer(z) {
    var host = document.createElement('quillo-desktop-layer');
    host.style.cssText = 'position: fixed !important; inset: 0 !important; margin: 0 !important;' +
      ' pointer-events: none !important; display: none !important; z-index: ' + z + ' !important;';
    var root = host.attachShadow({ mode: 'open' });
    var style = document.createElement('style');
    style.textContent = STYLE;
    root.appendChild(style);
    var layer = { host: host, root: root, content: null };
    layers.push(layer);
    applyPageLook(layer);
    (document.body || document.documentElement).appendChild(host);
    return layer;
  }

  // Language, direction and theme follow the page's root element.
  function applyPageLook(layer) {
    var he = isHebrew();
    layer.host.setAttribute('lang', he ? 'he' : 'en');
    layer.host.setAttribute('dir', he ? 'rtl' : 'ltr');
    if (layer.content) layer.content.setAttribute('dir', he ? 'rtl' : 'ltr');
    var dark = document.documentElement.getAttribute('data-theme') === 'dark';
    layer.host.setAttribute('data-theme', dark ? 'dark' : 'light');
  }

  function setVisible(layer, visible) {
    layer.host.style.setProperty('display', visible ? 'block' : 'none', 'important');
  }

  function isVisible(layer) {
    return !!layer && layer.host.style.getPropertyValue('display') === 'block';
  }

  // Replaces what the layer shows (nothing hides it).
  function show(layer, content) {
    if (layer.content) layer.root.removeChild(layer.content);
    layer.content = content;
    if (content) {
      content.setAttribute('dir', layer.host.getAttribute('dir'));
      layer.root.appendChild(content);
    }
    setVisible(layer, !!content);
  }

  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (name) {
        if (name === 'text') node.textContent = attrs[name];
        else if (name === 'onclick') node.addEventListener('click', attrs[name]);
        else node.setAttribute(name, attrs[name]);
      });
    }
    (children || []).forEach(function (child) {
      if (child) node.appendChild(child);
    });
    return node;
  }

  function go(path) {
    window.location.assign(path);
  }

  function postJSON(path, body) {
    return fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      credentials: 'same-origin',
      cache: 'no-store'
    });
  }

  // ---- Offline notice ------------------------------------------------------

  var noticeLayer = null;
  var offline = false;

  function renderNotice() {
    if (!offline) {
      if (noticeLayer) setVisible(noticeLayer, false);
      return;
    }
    if (!noticeLayer) noticeLayer = makeLayer(Z_NOTICE);
    applyPageLook(noticeLayer);
    // Kept as it is while its text stays, so that a focused notice keeps the focus.
    if (noticeLayer.content && noticeLayer.content.textContent === t('offline')) {
      setVisible(noticeLayer, true);
      return;
    }
    show(noticeLayer, el('button', {
      class: 'notice', role: 'status', type: 'button', text: t('offline'),
      onclick: function () { go(SETTINGS); }
    }));
  }

  // ---- Update banner -------------------------------------------------------

  var bannerLayer = null;
  var update = null; // the last update snapshot the agent gave

  // The agent's settings screen, which has an updates card of its own. Its
  // page names the screen it shows in the root's data-screen (also when it
  // chose settings without "#settings"); until it has chosen, a page that
  // holds the settings screen counts as showing it.
  function onSettingsPage() {
    if (location.pathname.indexOf('/__desktop/') !== 0) return false;
    var screen = document.documentElement.getAttribute('data-screen');
    if (screen) return screen === 'settings';
    return location.hash === '#settings' || !!document.getElementById('settings');
  }

  function dismissKey(u) {
    return DISMISS_PREFIX + (u.version || '') + ':' + (u.checked_at || '');
  }

  function bannerWanted(u) {
    if (!u || onSettingsPage()) return false;
    if (u.state === 'downloading' || u.state === 'installing' || u.state === 'error') return true;
    return u.state === 'available' && storageGet('sessionStorage', dismissKey(u)) !== '1';
  }

  function percent(u) {
    if (!u.total) return 0;
    return Math.min(100, Math.round((100 * (u.downloaded || 0)) / u.total));
  }

  // The banner's second line lines up with its title; the text itself (notes,
  // an error, often English) keeps its own direction inside.
  function secondLine(text) {
    return el('div', { class: 'line' }, [el('bdi', { text: text })]);
  }

  function requestInstall(button) {
    button.disabled = true;
    postJSON('/__desktop/api/update/install', {})
      .catch(function () { /* the next poll shows what happened */ })
      .then(function () { poll(); });
  }

  function hideBanner() {
    if (bannerLayer) setVisible(bannerLayer, false);
  }

  function renderBanner() {
    var u = update;
    if (!bannerWanted(u)) {
      hideBanner();
      return;
    }
    var title, line = null, buttons = [];
    if (u.state === 'available') {
      title = t('available') + ' — ' + (u.version || '');
      var notes = (u.notes || '').split('\n')[0].trim();
      if (notes) line = secondLine(notes);
      var now = el('button', { class: 'primary', type: 'button', text: t('now') });
      now.addEventListener('click', function () { requestInstall(now); });
      buttons.push(now, el('button', {
        type: 'button', text: t('later'),
        onclick: function () {
          storageSet('sessionStorage', dismissKey(u), '1');
          hideBanner();
        }
      }));
    } else if (u.state === 'downloading') {
      title = t('downloading') + (u.total ? ' ' + percent(u) + '%' : '');
      var fill = el('div');
      fill.style.width = percent(u) + '%';
      line = el('div', {
        class: 'bar', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100',
        'aria-valuenow': String(percent(u))
      }, [fill]);
    } else if (u.state === 'installing') {
      title = t('installing');
    } else {
      title = t('failed') + (u.version ? ' (' + u.version + ')' : '');
      if (u.error) line = secondLine(u.error);
      var retry = el('button', { class: 'primary', type: 'button', text: t('retry') });
      retry.addEventListener('click', function () { requestInstall(retry); });
      buttons.push(retry, el('button', { type: 'button', text: t('close'), onclick: hideBanner }));
    }
    if (!bannerLayer) bannerLayer = makeLayer(Z_BANNER);
    applyPageLook(bannerLayer);
    show(bannerLayer, el('div', { class: 'banner', role: 'status' }, [
      el('div', { class: 'badge', 'aria-hidden': 'true', text: u.state === 'error' ? '!' : '↑' }),
      el('div', { class: 'body' }, [el('div', { class: 'title', text: title }), line]),
      buttons.length ? el('div', { class: 'buttons' }, buttons) : null
    ]));
  }

  // ---- Status poll ---------------------------------------------------------

  var pollTimer = 0;
  var pollSeq = 0;

  // Each poll replaces any pending one; the answer of a replaced poll is dropped.
  function poll() {
    var seq = ++pollSeq;
    clearTimeout(pollTimer);
    fetch('/__desktop/api/status', { credentials: 'same-origin', cache: 'no-store' })
      .then(function (res) {
        if (!res.ok) throw new Error('status ' + res.status);
        return res.json();
      })
      .then(function (status) {
        if (seq !== pollSeq) return;
        offline = !!(status && status.net && status.net.online === false);
        update = (status && status.update) || null;
        renderNotice();
        renderBanner();
        var busy = update && (update.state === 'downloading' || update.state === 'installing');
        pollTimer = setTimeout(poll, busy ? POLL_BUSY_MS : POLL_IDLE_MS);
      })
      .catch(function () {
        // The notice and the banner keep their last state.
        if (seq === pollSeq) pollTimer = setTimeout(poll, POLL_IDLE_MS);
      });
  }

  // ---- Documents' own files ------------------------------------------------

  // The innermost link on the event's path, also inside the page's shadow roots.
  function clickedLink(event) {
    var path = event.composedPath ? event.composedPath() : [event.target];
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.nodeType === 1 && node.localName === 'a' && node.hasAttribute('href')) return node;
    }
    return null;
  }

  function onLinkClick(event) {
    if (event.button !== 0 || event.defaultPrevented) return;
    var link = clickedLink(event);
    if (!link || link.hasAttribute('download')) return;
    var url;
    try {
      url = new URL(link.getAttribute('href'), document.baseURI);
    } catch (e) {
      return;
    }
    var match = url.origin === location.origin && DOC_FILE.exec(url.pathname);
    if (!match) return;
    event.preventDefault();
    var cursor = link.style.cursor;
    link.style.cursor = 'progress';
    postJSON('/__desktop/api/open', { id: match[1] })
      .then(function (res) {
        if (res.ok) return;
        return res.json().then(
          function (body) { return body && body.error ? body.error : res.status; },
          function () { return res.status; }
        ).then(function (reason) {
          link.style.cursor = cursor;
          window.alert(t('cannotOpen') + reason);
        });
      })
      .catch(function () { /* no answer: nothing to report beyond the cursor */ })
      .then(function () { link.style.cursor = cursor; });
  }

  // ---- Settings shortcut ---------------------------------------------------

  function onKey(event) {
    if (event.key === ',' && (event.ctrlKey || event.metaKey) && !event.altKey) {
      event.preventDefault();
      event.stopImmediatePropagation();
      go(SETTINGS);
    }
  }

  // ---- Dialogs -------------------------------------------------------------

  var dialogLayer = null;
  var closeDialog = null;

  // Shows a modal dialog; resolves with the index of the chosen button, or -1
  // when it was closed without a choice (Escape, the backdrop, a new dialog).
  // The last button is the primary one: it has the focus and Enter chooses it.
  function dialog(title, parts, labels) {
    if (closeDialog) closeDialog(-1);
    if (!dialogLayer) dialogLayer = makeLayer(Z_DIALOG);
    applyPageLook(dialogLayer);
    return new Promise(function (resolve) {
      var buttons = labels.map(function (label, i) {
        return el('button', {
          type: 'button', class: i === labels.length - 1 ? 'primary' : '', text: label,
          onclick: function () { finish(i); }
        });
      });
      var card = el('div', {
        class: 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': title
      }, [el('h2', { text: title })].concat(parts, [el('div', { class: 'buttons' }, buttons)]));
      var backdrop = el('div', { class: 'backdrop' }, [card]);
      backdrop.addEventListener('click', function (event) {
        if (event.target === backdrop) finish(-1);
      });
      var previous = document.activeElement;
      function onDialogKey(event) {
        if (event.key === 'Escape') finish(-1);
        // Enter takes the focused button: the primary one unless the user moved on.
        else if (event.key === 'Enter') {
          var focused = buttons.indexOf(dialogLayer.root.activeElement);
          finish(focused < 0 ? buttons.length - 1 : focused);
        }
        else if (event.key === 'Tab') {
          var at = buttons.indexOf(dialogLayer.root.activeElement);
          var next = (at + (event.shiftKey ? buttons.length - 1 : 1)) % buttons.length;
          buttons[at < 0 ? buttons.length - 1 : next].focus();
        } else return;
        event.preventDefault();
        event.stopImmediatePropagation();
      }
      function finish(choice) {
        if (closeDialog !== finish) return;
        closeDialog = null;
        window.removeEventListener('keydown', onDialogKey, true);
        show(dialogLayer, null);
        if (previous && previous.focus) previous.focus();
        resolve(choice);
      }
      closeDialog = finish;
      window.addEventListener('keydown', onDialogKey, true);
      show(dialogLayer, backdrop);
      buttons[buttons.length - 1].focus();
    });
  }

  // ---- Toasts --------------------------------------------------------------

  var toastLayer = null;

  function hideToast() {
    if (toastLayer) show(toastLayer, null);
  }

  // progress toasts have no close button; the others do.
  function toast(text, link, progress) {
    if (!toastLayer) toastLayer = makeLayer(Z_BANNER);
    applyPageLook(toastLayer);
    show(toastLayer, el('div', { class: 'toast', role: 'status' }, [
      el('span', { text: text }),
      link ? el('a', { href: link, text: t('open') }) : null,
      progress ? null : el('button', {
        type: 'button', 'aria-label': t('closeToast'), title: t('closeToast'), text: '×',
        onclick: hideToast
      })
    ]));
  }

  // ---- Dropped files -------------------------------------------------------

  var overlayLayer = null;
  var dragDepth = 0;

  function carriesFiles(event) {
    var types = event.dataTransfer && event.dataTransfer.types;
    return !!types && Array.prototype.indexOf.call(types, 'Files') >= 0;
  }

  function showOverlay(visible) {
    if (!visible) {
      if (overlayLayer) setVisible(overlayLayer, false);
      return;
    }
    if (!overlayLayer) overlayLayer = makeLayer(Z_OVERLAY);
    if (isVisible(overlayLayer)) return;
    applyPageLook(overlayLayer);
    show(overlayLayer, el('div', { class: 'overlay' }, [
      el('div', { class: 'badge', 'aria-hidden': 'true', text: '↓' }),
      el('div', { class: 'text', text: t('drop') })
    ]));
  }

  // The web application never sees a drag that carries files.
  function claim(event) {
    event.preventDefault();
    event.stopImmediatePropagation();
  }

  function onDragEnter(event) {
    if (!carriesFiles(event)) return;
    claim(event);
    dragDepth++;
    showOverlay(true);
  }

  function onDragOver(event) {
    if (!carriesFiles(event)) return;
    claim(event);
    event.dataTransfer.dropEffect = 'copy';
  }

  function onDragLeave(event) {
    if (!carriesFiles(event)) return;
    claim(event);
    var outside = event.clientX <= 0 || event.clientY <= 0 ||
      event.clientX >= window.innerWidth || event.clientY >= window.innerHeight;
    dragDepth = outside ? 0 : Math.max(0, dragDepth - 1);
    if (dragDepth === 0) showOverlay(false);
  }

  // Folders are counted and left out; the browser's item list tells them apart.
  function droppedFiles(transfer) {
    var files = [], folders = 0;
    var items = transfer.items;
    if (items && items.length) {
      for (var i = 0; i < items.length; i++) {
        if (items[i].kind !== 'file') continue;
        var entry = items[i].webkitGetAsEntry ? items[i].webkitGetAsEntry() : null;
        if (entry && entry.isDirectory) {
          folders++;
          continue;
        }
        var file = items[i].getAsFile();
        if (file) files.push(file);
      }
    } else {
      files = Array.prototype.slice.call(transfer.files || []);
    }
    return { files: files, folders: folders };
  }

  function onDrop(event) {
    if (!carriesFiles(event)) return;
    claim(event);
    dragDepth = 0;
    showOverlay(false);
    // The transfer's contents are only readable while the event is dispatched.
    var dropped = droppedFiles(event.dataTransfer);
    if (dropped.files.length || dropped.folders) ask(dropped.files, dropped.folders);
  }

  function ask(files, folders) {
    var token = storageGet('localStorage', 'quillo_token');
    var okOnly = [t('ok')];
    if (!token || location.pathname.indexOf('/app/') !== 0) {
      dialog(t('ask'), [el('p', { text: t('signIn') })], okOnly);
      return;
    }
    if (!files.length) {
      dialog(t('ask'), [el('p', { text: t('folders') })], okOnly);
      return;
    }
    var total = files.reduce(function (sum, f) { return sum + f.size; }, 0);
    var count = files.length === 1 ? t('one') : t('many', { n: files.length });
    var names = files.slice(0, MAX_LISTED).map(function (f) {
      return el('li', { dir: 'auto', title: f.name, text: f.name });
    });
    var parts = [
      el('p', { class: 'muted', text: count + ' · ' + formatSize(total) }),
      el('ul', null, names),
      files.length > MAX_LISTED ? el('p', { class: 'muted', text: t('more', { n: files.length - MAX_LISTED }) }) : null,
      folders ? el('p', { class: 'muted', text: t('folders') }) : null
    ].filter(Boolean);
    dialog(t('ask'), parts, [t('cancel'), t('import')]).then(function (choice) {
      if (choice === 1) upload(files, token);
    });
  }

  // Posts one file; resolves with its outcome: "expired", "failed", "queued",
  // "dup" or "added" (with the document id for the last two).
  function sendFile(file, token, batch) {
    var form = new FormData();
    form.append('file', file, file.name);
    if (batch) form.append('meta', JSON.stringify({ batch_id: batch }));
    return fetch('/api/documents', {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + token },
      body: form,
      credentials: 'same-origin'
    }).then(function (res) {
      if (res.status === 401) return { outcome: 'expired' };
      if (res.status < 200 || res.status > 299) return { outcome: 'failed' };
      return res.json().then(function (body) {
        if (!body || typeof body !== 'object') return { outcome: 'failed' };
        if (body.queued === true) return { outcome: 'queued' };
        return { outcome: body.deduped === true ? 'dup' : 'added', id: body.document_id };
      }, function () {
        return { outcome: 'failed' };
      });
    }, function () {
      return { outcome: 'failed' };
    });
  }

  function upload(files, token) {
    var batch = files.length > 1 && window.crypto && crypto.randomUUID ? crypto.randomUUID() : null;
    var counts = { added: 0, dup: 0, queued: 0, failed: 0 };
    var lastId = null;
    var i = 0;
    function next() {
      if (i === files.length) {
        finish();
        return;
      }
      toast(t('uploading', { done: i + 1, total: files.length }), null, true);
      sendFile(files[i++], token, batch).then(function (result) {
        if (result.outcome === 'expired') {
          toast(t('expired'), null, false);
          return;
        }
        counts[result.outcome]++;
        if (result.id !== undefined && result.id !== null && result.id !== '') lastId = String(result.id);
        next();
      });
    }
    function finish() {
      var text = [
        counts.added && t('added', { n: counts.added }),
        counts.dup && t('dup', { n: counts.dup }),
        counts.queued && t('queued', { n: counts.queued }),
        counts.failed && t('importFailed', { n: counts.failed })
      ].filter(Boolean).join(' · ');
      var link = null;
      if (counts.added || counts.dup) {
        link = files.length === 1 && lastId ? '/app/documents/' + encodeURIComponent(lastId) : '/app/documents';
      }
      var reload = LIST_PAGE.test(location.pathname) && (counts.added || counts.queued);
      if (reload && storageSet('sessionStorage', DROP_RESULT, JSON.stringify({ text: text, link: link }))) {
        location.reload();
        return;
      }
      toast(text, link, false);
    }
    next();
  }

  // The summary of an import that reloaded the page is shown once, here.
  function showSavedDropResult() {
    var saved = storageGet('sessionStorage', DROP_RESULT);
    if (saved === null) return;
    storageRemove('sessionStorage', DROP_RESULT);
    var result;
    try {
      result = JSON.parse(saved);
    } catch (e) {
      return;
    }
    if (result && typeof result.text === 'string') {
      toast(result.text, typeof result.link === 'string' ? result.link : null, false);
    }
  }

  // ---- Start ---------------------------------------------------------------

  window.addEventListener('click', onLinkClick, true);
  window.addEventListener('keydown', onKey, true);
  window.addEventListener('dragenter', onDragEnter, true);
  window.addEventListener('dragover', onDragOver, true);
  window.addEventListener('dragleave', onDragLeave, true);
  window.addEventListener('drop', onDrop, true);
  window.addEventListener('hashchange', renderBanner);

  // The web application may switch its language or theme while it runs.
  // The agent's own page tells which screen it shows the same way.
  new MutationObserver(function (records) {
    layers.forEach(applyPageLook);
    if (isVisible(noticeLayer)) renderNotice();
    var screen = records.some(function (r) { return r.attributeName === 'data-screen'; });
    if (screen || isVisible(bannerLayer)) renderBanner();
  }).observe(document.documentElement, {
    attributes: true, attributeFilter: ['lang', 'data-theme', 'data-screen']
  });

  function start() {
    showSavedDropResult();
    poll();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
