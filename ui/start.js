// The start page: shown while the agent starts, and if it can't.
(() => {
  const $ = (id) => document.getElementById(id);

  // The web view's language decides, once per load ("iw" does not count here).
  if ((navigator.language || '').toLowerCase().startsWith('he')) {
    document.documentElement.lang = 'he';
    document.documentElement.dir = 'rtl';
    $('starting-text').textContent = 'Quillo נפתח…';
    $('failed-title').textContent = 'Quillo לא הצליח להיפתח';
    $('retry').textContent = 'ניסיון נוסף';
  }

  const decode = (text) => {
    try {
      return decodeURIComponent(text);
    } catch {
      return text;
    }
  };

  // The shell reports a fatal start error as "#error=<percent-encoded text>".
  const render = () => {
    const failed = location.hash.startsWith('#error=');
    $('starting').hidden = failed;
    $('failed').hidden = !failed;
    if (failed) $('failed-text').textContent = decode(location.hash.slice('#error='.length));
  };

  $('retry').addEventListener('click', () => {
    history.replaceState(null, '', location.pathname);
    render();
    try {
      window.__QUILLO_IPC__.invoke('retry_agent').catch(() => {});
    } catch {
      // No bridge: the page stays on the spinner.
    }
  });
  window.addEventListener('hashchange', render);
  render();
})();
