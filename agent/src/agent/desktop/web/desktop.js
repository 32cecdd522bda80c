// The agent's own page: the welcome screen (choose and test the document
// server) and the "Desktop & offline" settings screen. It talks only to the
// agent's desktop API under /__desktop/api/, never to the server.
(function () {
  'use strict';

  // Every visible text, English and Hebrew. Placeholders in braces are
  // filled by t(); a missing value gives "".
  var STRINGS = {
    'welcome.title': {
      en: 'Welcome to Quillo',
      he: 'ברוכים הבאים ל-Quillo',
    },
    'welcome.lead': {
      en: 'Quillo Desktop keeps your documents with you, even without a connection. Choose your organisation\'s server to begin.',
      he: 'Quillo למחשב שומר את המסמכים שלכם זמינים, גם בלי חיבור. בחרו את השרת של הארגון כדי להתחיל.',
    },
    'welcome.continue': { en: 'Continue', he: 'המשך' },
    'welcome.connectingTo': { en: 'Connects to {server}', he: 'יתחבר אל {server}' },
    'advanced': { en: 'Use another server', he: 'שרת אחר' },
    'server.label': { en: 'Server address', he: 'כתובת השרת' },
    'server.test': { en: 'Test', he: 'בדיקה' },
    'server.default': {
      en: 'Use the default server (app.quillo.example)',
      he: 'שימוש בשרת ברירת המחדל (app.quillo.example)',
    },
    'server.ok': { en: 'The server answered.', he: 'השרת ענה.' },
    'server.http': {
      en: 'This address isn\'t encrypted (http). Use it only on a network you trust.',
      he: 'הכתובת הזו לא מוצפנת (http). השתמשו בה רק ברשת שאתם סומכים עליה.',
    },
    'server.bad': { en: 'Can\'t reach the server: {error}', he: 'אין גישה לשרת: {error}' },
    'settings.title': { en: 'Desktop & offline', he: 'מחשב ועבודה בלי חיבור' },
    'settings.back': { en: 'Back to Quillo', he: 'חזרה ל-Quillo' },
    'conn.title': { en: 'Connection', he: 'חיבור' },
    'conn.online': { en: 'Connected', he: 'מחובר' },
    'conn.offline': {
      en: 'Can\'t reach the server — working from this computer',
      he: 'אין חיבור לשרת — עובדים מהמחשב הזה',
    },
    'conn.change': { en: 'Change server', he: 'החלפת שרת' },
    'conn.connect': { en: 'Connect', he: 'התחברות' },
    'conn.warn': {
      en: 'Changing the server signs you out here. Offline data of the current server stays until you sign out of it.',
      he: 'החלפת השרת מנתקת אתכם כאן. המידע השמור של השרת הנוכחי נשאר עד שתתנתקו ממנו.',
    },
    'conn.user': { en: 'Signed in as {name} · {org}', he: 'מחוברים בתור {name} · {org}' },
    'offline.title': { en: 'Offline copy', he: 'עותק במחשב' },
    'offline.signedOut': {
      en: 'Sign in to Quillo to keep your documents on this computer.',
      he: 'התחברו ל-Quillo כדי לשמור את המסמכים שלכם במחשב הזה.',
    },
    'offline.saved': { en: 'Readable offline', he: 'זמינים בלי חיבור' },
    'offline.files': { en: 'Original files kept', he: 'קבצי מקור שמורים' },
    'offline.size': { en: 'On this computer', he: 'במחשב הזה' },
    'offline.syncNow': { en: 'Sync now', he: 'סנכרון עכשיו' },
    'offline.clear': { en: 'Remove offline data', he: 'מחיקת המידע השמור' },
    'offline.clearConfirm': {
      en: 'Remove all of this account\'s documents from this computer? They stay on the server and come back on the next sync.',
      he: 'למחוק מהמחשב הזה את כל המסמכים של החשבון? הם נשארים בשרת ויחזרו בסנכרון הבא.',
    },
    'sync.list': { en: 'Checking for changes…', he: 'בודק שינויים…' },
    'sync.documents': { en: 'Saving documents {done} of {total}…', he: 'שומר מסמכים {done} מתוך {total}…' },
    'sync.files': { en: 'Downloading files {done} of {total}…', he: 'מוריד קבצים {done} מתוך {total}…' },
    'sync.ok': { en: 'Up to date · {when}', he: 'מעודכן · {when}' },
    'sync.never': { en: 'Not synced yet', he: 'עוד לא סונכרן' },
    'sync.error': { en: 'Last sync failed: {error}', he: 'הסנכרון האחרון נכשל: {error}' },
    'files.title': { en: 'Original files', he: 'קבצי מקור' },
    'files.opened': { en: 'Files I open and pin', he: 'קבצים שפתחתי או הצמדתי' },
    'files.openedSub': {
      en: 'Kept up to the size you choose; the ones unused longest go first.',
      he: 'נשמרים עד הגודל שתבחרו; אלה שלא נפתחו הכי הרבה זמן נמחקים ראשונים.',
    },
    'files.all': { en: 'Every document\'s file', he: 'הקבצים של כל המסמכים' },
    'files.allSub': {
      en: 'Every document\'s file is downloaded — about {size}.',
      he: 'הקובץ של כל מסמך יורד למחשב — בערך {size}.',
    },
    'privacy.title': { en: 'Privacy', he: 'פרטיות' },
    'privacy.body': {
      en: 'Everything Quillo keeps on this computer is encrypted with a key held in the system keychain. Signing out removes the account\'s data from this computer.',
      he: 'כל מה ש-Quillo שומר במחשב הזה מוצפן במפתח שנשמר במחזיק המפתחות של המערכת. התנתקות מוחקת מהמחשב את המידע של החשבון.',
    },
    'outbox.title': { en: 'Waiting to upload', he: 'ממתינים להעלאה' },
    'outbox.lead': {
      en: 'These files upload by themselves as soon as the server can be reached.',
      he: 'הקבצים האלה יעלו לבד ברגע שיהיה חיבור לשרת.',
    },
    'outbox.remove': { en: 'Remove', he: 'הסרה' },
    'outbox.refused': { en: 'The server refused it', he: 'השרת דחה אותו' },
    'upd.title': { en: 'Updates', he: 'עדכונים' },
    'upd.check': { en: 'Check for updates', he: 'בדיקת עדכונים' },
    'upd.now': { en: 'Update now', he: 'עדכון עכשיו' },
    'upd.current': { en: 'Version {v}', he: 'גרסה {v}' },
    'upd.none': { en: 'Quillo is up to date', he: 'Quillo מעודכן' },
    'upd.checking': { en: 'Checking for updates…', he: 'בודק אם יש עדכונים…' },
    'upd.available': { en: 'Version {v} is available', he: 'גרסה {v} זמינה' },
    'upd.downloading': { en: 'Downloading version {v}… {pct}%', he: 'מוריד את גרסה {v}… {pct}%' },
    'upd.installing': {
      en: 'Installing — Quillo will restart in a moment',
      he: 'מתקין — Quillo ייפתח מחדש בעוד רגע',
    },
    'upd.error': { en: 'The update failed: {error}', he: 'העדכון נכשל: {error}' },
    'upd.checkFailed': { en: 'Couldn\'t check for updates: {error}', he: 'לא הצלחנו לבדוק עדכונים: {error}' },
    'upd.checked': { en: 'Checked {when} · checks every 6 hours', he: 'נבדק {when} · בדיקה כל 6 שעות' },
    'upd.idle': { en: 'Updates are checked every 6 hours', he: 'עדכונים נבדקים כל 6 שעות' },
    'about.title': { en: 'About', he: 'אודות' },
    'about.version': { en: 'Quillo Desktop {v}', he: 'Quillo למחשב {v}' },
    'about.shortcut': {
      en: '{keys} opens the AI search from anywhere.',
      he: '{keys} פותח את החיפוש החכם מכל מקום.',
    },
    'time.now': { en: 'just now', he: 'עכשיו' },
    'time.min': { en: '{n} min ago', he: 'לפני {n} דק׳' },
    'time.hour': { en: '{n} h ago', he: 'לפני {n} שע׳' },
  };

  var lang = document.documentElement.getAttribute('lang') === 'en' ? 'en' : 'he';
  var state = null; // the last status answer
  var settingsReady = false;

  function $(id) {
    return document.getElementById(id);
  }

  // The text of key in the page's language, else English, else the key.
  function t(key, values) {
    var entry = STRINGS[key];
    var text = entry ? entry[lang] || entry.en || key : key;
    return text.replace(/\{(\w+)\}/g, function (_, name) {
      var v = values ? values[name] : undefined;
      return v === undefined || v === null ? '' : String(v);
    });
  }

  // One call of the desktop API: GET without a body, POST with a JSON body.
  // A status outside 2xx fails with the answer's error, else its status text.
  function api(name, body) {
    var init = { method: 'GET', credentials: 'same-origin' };
    if (body !== undefined) {
      init.method = 'POST';
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(body);
    }
    return fetch('/__desktop/api/' + name, init).then(function (res) {
      return res.json().then(
        function (data) {
          if (!res.ok) throw new Error((data && data.error) || res.statusText);
          return data;
        },
        function (err) {
          if (!res.ok) throw new Error(res.statusText);
          throw err;
        }
      );
    });
  }

  // What the pages of this origin stored belongs to the old server (every
  // server's web application lives on the one origin) and must not travel to
  // a new one: all of local storage but the language and theme choices, all
  // of session storage, and every cookie a script can see (the agent's own is
  // not one of them). The agent's answer to "connect" has asked the browser to
  // clear the origin's storage as well, so the choices are the ones noted
  // before the call.
  var KEPT_KEYS = ['quillo_lang', 'quillo_theme'];

  function keptChoices() {
    var kept = {};
    try { KEPT_KEYS.forEach(function (k) { kept[k] = localStorage.getItem(k); }); } catch (e) { /* ignored */ }
    return kept;
  }

  function forgetWebSession(kept) {
    try {
      localStorage.clear();
      KEPT_KEYS.forEach(function (k) { if (kept[k] != null) localStorage.setItem(k, kept[k]); });
    } catch (e) { /* ignored */ }
    try { sessionStorage.clear(); } catch (e) { /* ignored */ }
    document.cookie.split(';').forEach(function (pair) {
      var name = pair.split('=')[0].trim();
      if (!name) return;
      ['/', '/app', '/app/', '/__desktop', '/__desktop/'].forEach(function (path) {
        document.cookie = name + '=; Max-Age=0; Path=' + path;
      });
    });
  }

  // "connect"; a change of server takes the old server's traces with it.
  function connectTo(server) {
    var kept = keptChoices();
    return api('connect', { server: server }).then(function (res) {
      if (res.changed) forgetWebSession(kept);
      return res;
    });
  }

  var KiB = 1024;
  var MiB = 1024 * KiB;
  var GiB = 1024 * MiB;

  function size(n) {
    n = Number(n) || 0;
    if (n <= 0) return '0 KB';
    if (n < MiB) return Math.max(1, Math.round(n / KiB)) + ' KB';
    if (n < GiB) return Math.round(n / MiB) + ' MB';
    return (n / GiB).toFixed(1) + ' GB';
  }

  // A size inside a sentence reads the same in Hebrew: a left-to-right isolate.
  function ltr(text) {
    return '\u2066' + text + '\u2069';
  }

  function age(time) {
    var seconds = (Date.now() - Date.parse(time)) / 1000;
    if (!(seconds >= 90)) return t('time.now');
    if (seconds < 3600) return t('time.min', { n: Math.round(seconds / 60) });
    return t('time.hour', { n: Math.round(seconds / 3600) });
  }

  function hostOf(address) {
    return address.trim().replace(/^https?:\/\//i, '').split('/')[0];
  }

  function showNote(el, kind, text) {
    el.className = 'note ' + kind;
    el.textContent = text;
    el.hidden = false;
  }

  function setProgress(el, percent) {
    el.firstElementChild.style.width = Math.max(0, Math.min(100, percent)) + '%';
  }

  // 1. Texts and the language buttons.
  function fillTexts() {
    var els = document.querySelectorAll('[data-t]');
    for (var i = 0; i < els.length; i++) els[i].textContent = t(els[i].getAttribute('data-t'));
    var buttons = document.querySelectorAll('.lang');
    for (var j = 0; j < buttons.length; j++) {
      var b = buttons[j];
      b.setAttribute('aria-pressed', String(b.getAttribute('data-lang') === lang));
      b.addEventListener('click', chooseLanguage);
    }
  }

  function chooseLanguage(ev) {
    try { localStorage.setItem('quillo_lang', ev.currentTarget.getAttribute('data-lang')); } catch (e) { /* ignored */ }
    location.reload();
  }

  // Welcome screen.
  function setupWelcome() {
    var field = $('server');
    var advanced = $('advanced');
    var toggle = $('advanced-toggle');
    var note = $('test-note');
    var cont = $('continue');
    var error = $('welcome-error');

    function typed() {
      return field.value.trim() || state.default_server;
    }
    function connectingLine() {
      $('connecting').textContent = t('welcome.connectingTo', { server: hostOf(typed()) });
    }
    function setOpen(open) {
      advanced.hidden = !open;
      toggle.setAttribute('aria-expanded', String(open));
    }

    field.value = state.server;
    connectingLine();
    setOpen(state.server !== state.default_server);

    toggle.addEventListener('click', function () {
      var open = advanced.hidden;
      setOpen(open);
      if (open) field.focus();
    });
    field.addEventListener('input', function () {
      note.hidden = true;
      connectingLine();
    });
    field.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        connect();
      }
    });
    $('use-default').addEventListener('click', function () {
      field.value = state.default_server;
      note.hidden = true;
      connectingLine();
    });

    var test = $('test');
    test.addEventListener('click', function () {
      test.disabled = true;
      api('test', { server: field.value.trim() ? field.value : state.default_server }).then(
        function (res) {
          test.disabled = false;
          if (!res.ok) showNote(note, 'bad', t('server.bad', { error: res.error }));
          else if (/^http:\/\//.test(res.server)) showNote(note, 'warn', t('server.http'));
          else showNote(note, 'ok', t('server.ok'));
        },
        function (err) {
          test.disabled = false;
          showNote(note, 'bad', t('server.bad', { error: err.message }));
        }
      );
    });

    function connect() {
      if (cont.disabled) return;
      cont.disabled = true;
      error.hidden = true;
      connectTo(typed()).then(
        function () {
          location.replace('/app/');
        },
        function (err) {
          cont.disabled = false;
          showNote(error, 'bad', t('server.bad', { error: err.message }));
        }
      );
    }
    cont.addEventListener('click', connect);
  }

  // Settings screen, set up the first time it is shown.
  function setupSettings() {
    if (settingsReady) return;
    settingsReady = true;

    var change = $('change');
    var changeToggle = $('conn-change');
    var changeField = $('change-server');
    var changeNote = $('change-note');
    var connectBtn = $('change-connect');
    changeToggle.addEventListener('click', function () {
      var open = change.hidden;
      change.hidden = !open;
      changeToggle.setAttribute('aria-expanded', String(open));
      if (open) {
        changeField.value = state.server;
        changeNote.hidden = true;
        changeField.focus();
      }
    });
    $('change-default').addEventListener('click', function () {
      changeField.value = state.default_server;
    });
    connectBtn.addEventListener('click', function () {
      connectBtn.disabled = true;
      changeNote.hidden = true;
      connectTo(changeField.value).then(
        function () {
          location.href = '/app/';
        },
        function (err) {
          connectBtn.disabled = false;
          showNote(changeNote, 'bad', t('server.bad', { error: err.message }));
        }
      );
    });

    // Failures of these calls are not shown: the next refresh shows the
    // actual state.
    function renderAnswer(promise) {
      promise.then(function (s) {
        // "clear" answers {"ok": true} when nobody is signed in.
        if (s && typeof s.version === 'string') {
          state = s;
          render();
        } else {
          refresh();
        }
      }, function () {});
    }
    function thenRefresh(promise) {
      promise.then(refresh, refresh);
    }
    var radios = document.querySelectorAll('input[name="offline-files"]');
    for (var i = 0; i < radios.length; i++) {
      radios[i].addEventListener('change', function (ev) {
        renderAnswer(api('prefs', { offline_files: ev.currentTarget.value }));
      });
    }
    $('max-files').addEventListener('change', function (ev) {
      renderAnswer(api('prefs', { max_files_mb: Number(ev.currentTarget.value) }));
    });
    $('sync-now').addEventListener('click', function () {
      thenRefresh(api('sync', {}));
    });
    $('clear').addEventListener('click', function () {
      if (window.confirm(t('offline.clearConfirm'))) renderAnswer(api('clear', {}));
    });
    $('upd-check').addEventListener('click', function () {
      thenRefresh(api('update/check', {}));
    });
    $('upd-now').addEventListener('click', function (ev) {
      ev.currentTarget.disabled = true;
      thenRefresh(api('update/install', {}));
    });

    var mac = /Mac|iPhone|iPad/.test(navigator.platform || '');
    $('about-shortcut').textContent = t('about.shortcut', { keys: mac ? '⌘⇧Space' : 'Ctrl+Shift+Space' });

    setInterval(refresh, 2000);
  }

  function refresh() {
    api('status').then(function (s) {
      state = s;
      render();
    }, function () {});
  }

  // Rendering a status; before the settings screen exists the state is only kept.
  function render() {
    if (!settingsReady || !state) return;
    var s = state;
    var net = s.net || {};
    $('conn-dot').className = 'dot ' + (net.online ? 'ok' : 'warn');
    $('conn-state').textContent = t(net.online ? 'conn.online' : 'conn.offline');
    $('conn-server').textContent = s.server;
    var user = $('conn-user');
    user.hidden = !s.user;
    if (s.user) user.textContent = t('conn.user', { name: s.user.name || s.user.email, org: s.user.org_name || '' });

    $('about-version').textContent = t('about.version', { v: s.version });
    renderUpdate(s.update);
    renderOutbox(s.outbox || []);

    $('signed-out').hidden = !!s.user;
    $('offline-body').hidden = !s.user;
    if (!s.user) return;

    var sync = s.sync || {};
    $('stat-saved').textContent = sync.docs ? (sync.saved || 0) + ' / ' + sync.docs : String(sync.saved || 0);
    $('stat-files').textContent = String(sync.files || 0);
    $('stat-size').textContent = size((sync.data_bytes || 0) + (sync.file_bytes || 0));

    var line;
    if (sync.running) {
      line = sync.phase === 'list' ? t('sync.list') : t('sync.' + sync.phase, { done: sync.done, total: sync.total });
    } else if (sync.last_error) {
      line = t('sync.error', { error: sync.last_error });
    } else if (sync.last_ok) {
      line = t('sync.ok', { when: age(sync.last_ok) });
    } else {
      line = t('sync.never');
    }
    $('sync-line').textContent = line;
    var bar = $('sync-progress');
    bar.hidden = !(sync.running && sync.total > 0);
    if (!bar.hidden) setProgress(bar, Math.round((100 * sync.done) / sync.total));

    var radios = document.querySelectorAll('input[name="offline-files"]');
    for (var i = 0; i < radios.length; i++) radios[i].checked = radios[i].value === s.offline_files;
    var select = $('max-files');
    var value = String(s.max_files_mb);
    var found = false;
    for (var j = 0; j < select.options.length; j++) if (select.options[j].value === value) found = true;
    if (!found) {
      var option = document.createElement('option');
      option.value = value;
      option.textContent = size(s.max_files_mb * MiB);
      select.appendChild(option);
    }
    select.value = value;
    $('all-sub').textContent = t('files.allSub', { size: ltr(size(sync.all_bytes)) });
  }

  function renderUpdate(u) {
    var card = $('card-updates');
    card.hidden = !u;
    if (!u) return;
    var line;
    var sub = '';
    var pct = 0;
    switch (u.state) {
      case 'available':
        line = t('upd.available', { v: u.version });
        sub = (u.notes || '').split(/\r?\n/)[0];
        break;
      case 'downloading':
        pct = u.total ? Math.min(100, Math.round((100 * u.downloaded) / u.total)) : 0;
        line = t('upd.downloading', { v: u.version, pct: pct });
        break;
      case 'installing': line = t('upd.installing'); break;
      case 'checking': line = t('upd.checking'); break;
      case 'error': line = t('upd.error', { error: u.error || '' }); break;
      case 'check_failed': line = t('upd.checkFailed', { error: u.error || '' }); break;
      case 'none': line = t('upd.none'); break;
      default: line = t('upd.idle');
    }
    if (!sub && u.checked_at && u.state !== 'downloading' && u.state !== 'installing') {
      sub = t('upd.checked', { when: age(u.checked_at) });
    }
    $('upd-line').textContent = line;
    $('upd-sub').textContent = t('upd.current', { v: u.current || state.version }) + (sub ? ' · ' + sub : '');

    var now = $('upd-now');
    var offer = u.state === 'available' || u.state === 'error';
    now.hidden = !offer;
    if (offer) now.disabled = false;
    $('upd-check').disabled = u.state === 'checking' || u.state === 'downloading' || u.state === 'installing';
    var bar = $('upd-progress');
    bar.hidden = u.state !== 'downloading';
    if (!bar.hidden) setProgress(bar, pct);
  }

  function renderOutbox(items) {
    $('card-outbox').hidden = items.length === 0;
    var list = $('outbox-list');
    list.textContent = '';
    items.forEach(function (item) {
      var row = document.createElement('li');
      var text = document.createElement('div');
      text.className = 'outbox-text';
      var name = document.createElement('bdi');
      name.className = 'outbox-name';
      name.textContent = item.filename;
      var meta = document.createElement('span');
      meta.className = 'muted outbox-meta' + (item.error ? ' refused' : '');
      meta.textContent = ltr(size(item.size)) + (item.error ? ' · ' + t('outbox.refused') : '');
      text.appendChild(name);
      text.appendChild(meta);
      var remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'btn small';
      remove.textContent = t('outbox.remove');
      remove.addEventListener('click', function () {
        remove.disabled = true;
        api('outbox/remove', { id: item.id }).then(refresh, refresh);
      });
      row.appendChild(text);
      row.appendChild(remove);
      list.appendChild(row);
    });
  }

  // 3. Screen choice: settings for "#settings", or when connected unless
  // the fragment asks for the welcome screen.
  function chooseScreen() {
    var settings = location.hash === '#settings' || (state.connected && location.hash !== '#welcome');
    $('welcome').hidden = settings;
    $('settings').hidden = !settings;
    // The injected script reads it: no update banner over the updates card.
    document.documentElement.setAttribute('data-screen', settings ? 'settings' : 'welcome');
    if (settings) {
      setupSettings();
      render();
      document.title = t('settings.title') + ' · Quillo';
    } else {
      document.title = 'Quillo';
    }
  }

  fillTexts();
  api('status').then(function (s) {
    state = s;
    setupWelcome();
    chooseScreen();
    window.addEventListener('hashchange', chooseScreen);
  }, function () {});
})();
