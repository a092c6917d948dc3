// The proofing page: a press on a photo (click, tap, Enter or Space) toggles its selection,
// which is saved at once; the counter follows. Texts come from the page's own table.
(function () {
  "use strict";

  var root = document.documentElement;
  var table = JSON.parse(document.getElementById("texts").textContent);

  function pickLanguage() {
    if (root.getAttribute("data-lang-source") === "request") {
      return root.lang === "fr" ? "fr" : "en";
    }
    var wanted = (navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || ""]);
    for (var i = 0; i < wanted.length; i++) {
      var code = String(wanted[i]).toLowerCase().split("-")[0];
      if (code === "fr" || code === "en") {
        return code;
      }
    }
    return "en";
  }

  var lang = pickLanguage();
  root.lang = lang;

  function t(key, values) {
    var text = (table[lang] && table[lang][key]) || table.en[key] || key;
    return text.replace(/\{(\w+)\}/g, function (_, name) {
      return values && name in values ? String(values[name]) : "";
    });
  }

  document.querySelectorAll("[data-i18n]").forEach(function (el) {
    el.textContent = t(el.getAttribute("data-i18n"));
  });
  document.querySelectorAll("[data-i18n-label]").forEach(function (el) {
    var label = t(el.getAttribute("data-i18n-label"));
    el.setAttribute("aria-label", label);
    el.setAttribute("title", label);
  });
  if (document.body.classList.contains("missing")) {
    document.title = t("notFoundTitle");
    return;
  }

  var buttons = Array.prototype.slice.call(document.querySelectorAll("[data-photo-id]"));
  var counter = document.getElementById("counter");
  var errorBox = document.getElementById("error");
  var token = location.pathname.replace(/\/+$/, "").split("/").pop();
  var states = new Map();

  buttons.forEach(function (button) {
    var selected = button.getAttribute("aria-pressed") === "true";
    states.set(button.getAttribute("data-photo-id"), {
      button: button, confirmed: selected, wanted: selected, busy: false
    });
  });

  function renderCounter() {
    var count = 0;
    states.forEach(function (s) { if (s.wanted) count++; });
    var total = buttons.length;
    counter.setAttribute("data-count", String(count));
    counter.querySelector(".count").textContent =
      count === 0 ? t("countZero") : count === 1 ? t("countOne") : t("countOther", { count: count });
    counter.querySelector(".total").textContent =
      total === 1 ? t("totalOne") : t("totalOther", { total: total });
  }

  var errorTimer = 0;
  function showError() {
    errorBox.textContent = t("saveFailed");
    errorBox.hidden = false;
    clearTimeout(errorTimer);
    errorTimer = setTimeout(function () { errorBox.hidden = true; }, 6000);
  }

  // One request per photo at a time; presses made meanwhile are folded into the next one, so
  // the server always ends with the last state the client chose.
  function sync(id) {
    var s = states.get(id);
    if (s.busy || s.wanted === s.confirmed) {
      return;
    }
    s.busy = true;
    var wanted = s.wanted;
    fetch(token + "/selection/" + encodeURIComponent(id), {
      method: "PUT",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ selected: wanted }),
      credentials: "same-origin"
    }).then(function (response) {
      if (!response.ok) {
        throw new Error("HTTP " + response.status);
      }
      return response.json();
    }).then(function (reply) {
      s.confirmed = reply.selected === true;
    }).catch(function () {
      s.wanted = s.confirmed;
      showError();
    }).then(function () {
      s.busy = false;
      s.button.setAttribute("aria-pressed", String(s.wanted));
      s.button.removeAttribute("aria-busy");
      renderCounter();
      renderViewer();
      sync(id);
    });
    s.button.setAttribute("aria-busy", "true");
  }

  function toggle(button) {
    var id = button.getAttribute("data-photo-id");
    var s = states.get(id);
    s.wanted = !s.wanted;
    button.setAttribute("aria-pressed", String(s.wanted));
    renderCounter();
    renderViewer();
    sync(id);
  }

  buttons.forEach(function (button) {
    // A <button> already turns Enter and Space into a click.
    button.addEventListener("click", function () { toggle(button); });
  });

  // The viewer: one photo large, arrows to move, its own selection button, Escape to close.
  var viewer = document.getElementById("viewer");
  var viewerImage = document.getElementById("viewer-image");
  var viewerName = document.getElementById("viewer-name");
  var viewerToggle = document.getElementById("viewer-toggle");
  var shown = -1;
  var opener = null;

  function renderViewer() {
    if (!viewer || shown < 0) {
      return;
    }
    var button = buttons[shown];
    var selected = states.get(button.getAttribute("data-photo-id")).wanted;
    viewerToggle.setAttribute("aria-pressed", String(selected));
    viewerToggle.textContent = selected ? t("selected") : t("select");
  }

  function show(index) {
    shown = (index + buttons.length) % buttons.length;
    var button = buttons[shown];
    viewerImage.src = button.querySelector("img").getAttribute("src");
    viewerImage.alt = button.getAttribute("data-file-name");
    viewerName.textContent = button.getAttribute("data-file-name");
    renderViewer();
  }

  function openViewer(index, from) {
    opener = from;
    viewer.hidden = false;
    document.body.classList.add("viewing");
    show(index);
    viewerToggle.focus();
  }

  function closeViewer() {
    viewer.hidden = true;
    document.body.classList.remove("viewing");
    shown = -1;
    if (opener) {
      opener.focus();
    }
  }

  if (viewer) {
    document.querySelectorAll("[data-view]").forEach(function (zoom) {
      zoom.addEventListener("click", function () {
        var id = zoom.getAttribute("data-view");
        openViewer(buttons.findIndex(function (b) { return b.getAttribute("data-photo-id") === id; }), zoom);
      });
    });
    viewerToggle.addEventListener("click", function () { toggle(buttons[shown]); });
    document.getElementById("viewer-prev").addEventListener("click", function () { show(shown - 1); });
    document.getElementById("viewer-next").addEventListener("click", function () { show(shown + 1); });
    document.getElementById("viewer-close").addEventListener("click", closeViewer);
    viewer.addEventListener("click", function (event) {
      if (event.target === viewer) {
        closeViewer();
      }
    });
    document.addEventListener("keydown", function (event) {
      if (viewer.hidden) {
        return;
      }
      if (event.key === "Escape") {
        closeViewer();
      } else if (event.key === "ArrowLeft") {
        show(shown - 1);
      } else if (event.key === "ArrowRight") {
        show(shown + 1);
      } else {
        return;
      }
      event.preventDefault();
    });
  }

  renderCounter();
})();
