// Runs in the head before the page is painted, so the first frame already has
// the saved theme, language and direction. The web application writes the
// same keys; storage that cannot be read keeps the defaults.
(function () {
  var theme = 'light';
  var lang = 'he';
  try {
    if (localStorage.getItem('quillo_theme') === 'dark') theme = 'dark';
    var saved = localStorage.getItem('quillo_lang');
    if (saved === 'he' || saved === 'en') lang = saved;
  } catch (e) {
    // private mode or storage switched off: defaults
  }
  var root = document.documentElement;
  root.setAttribute('data-theme', theme);
  root.setAttribute('lang', lang);
  root.setAttribute('dir', lang === 'he' ? 'rtl' : 'ltr');
})();
