// Runs before the first paint: the theme and the platform attribute, so the page never
// flashes in the wrong colours. A classic script from the app's own origin (the page's
// policy admits no inline script).
(function () {
  var root = document.documentElement;
  var theme = null;
  try {
    theme = window.localStorage.getItem("theme");
  } catch (e) {
    theme = null;
  }
  if (theme === null || theme === "auto") {
    var dark = false;
    try {
      dark = window.matchMedia("(prefers-color-scheme:dark)").matches;
    } catch (e) {
      dark = false;
    }
    theme = dark ? "dark" : "light";
  }
  root.setAttribute("data-theme", theme);
  var ua = navigator.userAgent || "";
  var apple = /iPad|iPhone|iPod|Mac/.test(ua);
  root.setAttribute("data-platform", apple ? "ios" : "android");
})();
