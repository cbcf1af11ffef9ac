// The stored theme on the root element before anything is painted. The application script runs only after
// the document is parsed, so without this a stored light theme would first paint dark. A plain file (not
// inline) because the page's security policy runs no inline script. The key and values are the ones the
// page's theme provider keeps (src/theme/ThemeProvider.tsx); it takes over from here.
(function () {
  var theme = "dark";
  try {
    if (window.localStorage.getItem("vaduz-appearance") === "light") theme = "light";
  } catch (e) {
    // storage that cannot be read leaves the default
  }
  var root = document.documentElement;
  root.classList.add(theme);
  root.style.colorScheme = theme;
})();
