// The proofing page: a press on a photo (click, tap, Enter or Space) toggles its selection,
// which is saved at once; the counter follows. The viewer shows one photo large with its mark
// and its note. Texts come from the page's own table, never from markup built here: every value
// of the gallery reaches the page as text (textContent, value, attributes), never as HTML.
(function () {
  "use strict";

  var root = document.documentElement;
  var body = document.body;
  var table = JSON.parse(document.getElementById("texts").textContent);
  var languages = ["en", "fr", "de", "es", "it", "nl"];

  function pickLanguage() {
    if (root.getAttribute("data-lang-source") === "request") {
      return languages.indexOf(root.lang) >= 0 ? root.lang : "en";
    }
    var wanted = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || ""];
    for (var i = 0; i < wanted.length; i++) {
      var code = String(wanted[i]).toLowerCase().split("-")[0];
      if (languages.indexOf(code) >= 0 && table[code]) {
        return code;
      }
    }
    return "en";
  }

  var lang = pickLanguage();
  root.lang = lang;

  function t(key, values) {
    var text = (table[lang] && table[lang][key]) || (table.en && table.en[key]) || key;
    return text.replace(/\{(\w+)\}/g, function (_, name) {
      return values && name in values ? String(values[name]) : "";
    });
  }

  function relabel(el, label) {
    el.setAttribute("aria-label", label);
    el.setAttribute("title", label);
  }

  document.querySelectorAll("[data-i18n]").forEach(function (el) {
    el.textContent = t(el.getAttribute("data-i18n"));
  });
  document.querySelectorAll("[data-i18n-label]").forEach(function (el) {
    relabel(el, t(el.getAttribute("data-i18n-label")));
  });
  document.querySelectorAll("[data-i18n-placeholder]").forEach(function (el) {
    el.setAttribute("placeholder", t(el.getAttribute("data-i18n-placeholder")));
  });

  var token = location.pathname.replace(/\/+$/, "").split("/").pop();

  function send(method, route, payload) {
    return fetch(token + route, {
      method: method,
      headers: payload === undefined ? {} : { "Content-Type": "application/json" },
      body: payload === undefined ? undefined : JSON.stringify(payload),
      credentials: "same-origin"
    }).then(function (response) {
      // The access cookie ran out or the gallery ended meanwhile: the page itself says what now.
      if (response.status === 401 || response.status === 410) {
        location.reload();
      }
      return response;
    });
  }

  if (body.classList.contains("missing")) {
    document.title = t("notFoundTitle");
    return;
  }
  if (body.classList.contains("ended")) {
    document.title = t("endedTitle");
    return;
  }
  if (body.classList.contains("password")) {
    unlockForm();
    return;
  }

  function unlockForm() {
    var form = document.getElementById("unlock-form");
    var input = document.getElementById("password");
    var problem = document.getElementById("unlock-error");
    var submit = form.querySelector("button[type=submit]");
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      submit.disabled = true;
      problem.hidden = true;
      fetch(token + "/unlock", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ password: input.value }),
        credentials: "same-origin"
      }).then(function (response) {
        if (response.status === 204) {
          location.reload();
          return;
        }
        throw response.status === 403 ? "wrongPassword" : response.status === 429 ? "tooManyAttempts" : "unlockFailed";
      }).catch(function (key) {
        problem.textContent = t(typeof key === "string" ? key : "unlockFailed");
        problem.hidden = false;
        submit.disabled = false;
        input.select();
        input.focus();
      });
    });
  }

  var buttons = Array.prototype.slice.call(document.querySelectorAll("[data-photo-id]"));
  var counter = document.getElementById("counter");
  var errorBox = document.getElementById("error");
  var limit = body.hasAttribute("data-limit") ? Number(body.getAttribute("data-limit")) : null;
  var locked = body.getAttribute("data-locked") === "true";
  var states = new Map();
  var order = [];

  buttons.forEach(function (button) {
    var id = button.getAttribute("data-photo-id");
    var selected = button.getAttribute("aria-pressed") === "true";
    var note = button.getAttribute("data-note") || "";
    order.push(id);
    states.set(id, {
      id: id, button: button, tile: button.closest(".tile"), confirmed: selected, wanted: selected, busy: false,
      note: note, savedNote: note, noteBusy: false, noteTimer: 0
    });
  });

  function selectedCount() {
    var count = 0;
    states.forEach(function (s) { if (s.wanted) count++; });
    return count;
  }

  function renderCounter() {
    var count = selectedCount();
    var total = buttons.length;
    counter.setAttribute("data-count", String(count));
    if (limit !== null) {
      counter.querySelector(".count").textContent = t("limitCount", { count: count, limit: limit });
      counter.querySelector(".total").textContent = t("limitTotal");
    } else {
      counter.querySelector(".count").textContent =
        count === 0 ? t("countZero") : count === 1 ? t("countOne") : t("countOther", { count: count });
      counter.querySelector(".total").textContent =
        total === 1 ? t("totalOne") : t("totalOther", { total: total });
    }
  }

  var errorTimer = 0;
  function showError(key) {
    errorBox.textContent = t(key, { limit: limit });
    errorBox.hidden = false;
    clearTimeout(errorTimer);
    errorTimer = setTimeout(function () { errorBox.hidden = true; }, 6000);
  }

  // A refusal the page did not foresee: the photographer changed the limit or locked the
  // gallery since it loaded. Learn which, then say it.
  function refused() {
    return send("GET", "/photos").then(function (response) {
      return response.ok ? response.json() : null;
    }).then(function (reply) {
      if (reply) {
        limit = typeof reply.selectionLimit === "number" ? reply.selectionLimit : null;
        setLocked(reply.locked === true);
      }
      showError(locked ? "lockedMessage" : limit !== null ? "limitReached" : "saveFailed");
      renderCounter();
    }, function () { showError("saveFailed"); });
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
    send("PUT", "/selection/" + encodeURIComponent(id), { selected: wanted }).then(function (response) {
      if (response.status === 409) {
        s.wanted = s.confirmed;
        return refused();
      }
      if (!response.ok) {
        throw new Error("HTTP " + response.status);
      }
      return response.json().then(function (reply) { s.confirmed = reply.selected === true; });
    }).catch(function () {
      s.wanted = s.confirmed;
      showError("saveFailed");
    }).then(function () {
      s.busy = false;
      s.button.removeAttribute("aria-busy");
      render(s);
      sync(id);
    });
    s.button.setAttribute("aria-busy", "true");
  }

  function toggle(id) {
    var s = states.get(id);
    if (locked) {
      showError("lockedMessage");
      return;
    }
    if (!s.wanted && limit !== null && selectedCount() >= limit) {
      showError("limitReached");
      return;
    }
    s.wanted = !s.wanted;
    // The request first: the repaint can happen while it travels.
    sync(id);
    render(s);
  }

  function render(s) {
    s.button.setAttribute("aria-pressed", String(s.wanted));
    renderCounter();
    renderViewer();
    applyFilter();
  }

  buttons.forEach(function (button) {
    // A <button> already turns Enter and Space into a click.
    button.addEventListener("click", function () { toggle(button.getAttribute("data-photo-id")); });
  });

  // "Show only my picks": the other tiles leave the grid and the viewer's sequence.
  var filter = document.getElementById("picks-filter");
  var noPicks = document.getElementById("no-picks");
  var picksOnly = false;

  function visible(id) {
    return !picksOnly || states.get(id).wanted;
  }

  var filtered = false;
  function applyFilter() {
    // Nothing to do for a grid that shows everything and already did.
    if (!filter || (!picksOnly && !filtered)) {
      return;
    }
    filtered = picksOnly;
    var shownCount = 0;
    states.forEach(function (s) {
      var keep = visible(s.id) || s.id === order[shown];
      s.tile.hidden = !keep;
      shownCount += keep ? 1 : 0;
    });
    noPicks.hidden = shownCount > 0;
  }

  if (filter) {
    filter.addEventListener("click", function () {
      picksOnly = !picksOnly;
      filter.setAttribute("aria-pressed", String(picksOnly));
      applyFilter();
    });
  }

  // Notes: saved a moment after the client stops typing, one request per photo at a time, the
  // last text winning, like the marks.
  var noteDelay = 600;

  function saveNote(id) {
    var s = states.get(id);
    clearTimeout(s.noteTimer);
    s.noteTimer = 0;
    if (s.noteBusy || s.note === s.savedNote) {
      return;
    }
    s.noteBusy = true;
    var note = s.note;
    noteStatus(s, "noteSaving");
    send("PUT", "/note/" + encodeURIComponent(id), { note: note }).then(function (response) {
      if (response.status === 409) {
        return refused().then(function () { throw new Error("refused"); });
      }
      if (!response.ok) {
        throw new Error("HTTP " + response.status);
      }
      return response.json().then(function (reply) {
        s.savedNote = typeof reply.note === "string" ? reply.note : note;
        s.button.setAttribute("data-note", s.savedNote);
        s.tile.classList.toggle("has-note", s.savedNote !== "");
        noteStatus(s, s.note === s.savedNote ? "noteSaved" : "noteSaving");
      });
    }).catch(function (error) {
      noteStatus(s, "");
      if (!error || error.message !== "refused") {
        showError("noteFailed");
      }
    }).then(function () {
      s.noteBusy = false;
      if (s.note !== s.savedNote && !s.noteTimer) {
        s.noteTimer = setTimeout(function () { saveNote(id); }, noteDelay);
      }
    });
  }

  // The viewer: one photo large, arrows or a swipe to move, its mark and its note.
  var viewer = document.getElementById("viewer");
  var viewerImage = document.getElementById("viewer-image");
  var viewerName = document.getElementById("viewer-name");
  var viewerPosition = document.getElementById("viewer-position");
  var viewerToggle = document.getElementById("viewer-toggle");
  var noteField = document.getElementById("viewer-note");
  var noteState = document.getElementById("note-status");
  var shown = -1;
  var opener = null;
  var preloaded = null;

  function noteStatus(s, key) {
    if (shown >= 0 && order[shown] === s.id) {
      noteState.textContent = key ? t(key) : "";
    }
  }

  // The viewer's copy: the display copy when the service has made it, else the upload itself.
  function largeUrl(id) {
    var img = states.get(id).button.querySelector("img");
    var src = img.getAttribute("src");
    return img.hasAttribute("srcset") ? src.replace(/\/thumb$/, "/display") : src;
  }

  function renderViewer() {
    if (!viewer || shown < 0) {
      return;
    }
    var selected = states.get(order[shown]).wanted;
    viewerToggle.setAttribute("aria-pressed", String(selected));
    viewerToggle.textContent = selected ? t("selected") : t("select");
  }

  function sequence() {
    return order.filter(function (id, i) { return visible(id) || i === shown; });
  }

  function step(delta) {
    var ids = sequence();
    var at = ids.indexOf(order[shown]);
    show(order.indexOf(ids[(at + delta + ids.length) % ids.length]));
  }

  function show(index) {
    if (shown >= 0) {
      saveNote(order[shown]);
    }
    shown = index;
    var s = states.get(order[shown]);
    var name = s.button.getAttribute("data-file-name");
    viewerImage.src = largeUrl(s.id);
    viewerImage.alt = name;
    viewerName.textContent = name;
    var ids = sequence();
    viewerPosition.textContent = t("position", { index: ids.indexOf(s.id) + 1, total: ids.length });
    noteField.value = s.note;
    noteField.readOnly = locked;
    noteState.textContent = "";
    renderViewer();
    applyFilter();
    // The next photo is likely the one asked for next: have it ready.
    var next = ids[(ids.indexOf(s.id) + 1) % ids.length];
    if (next !== s.id) {
      preloaded = new Image();
      preloaded.src = largeUrl(next);
    }
  }

  function openViewer(index, from) {
    opener = from;
    viewer.hidden = false;
    body.classList.add("viewing");
    show(index);
    viewerToggle.focus();
  }

  function closeViewer() {
    saveNote(order[shown]);
    viewer.hidden = true;
    body.classList.remove("viewing");
    shown = -1;
    applyFilter();
    if (opener) {
      opener.focus();
    }
  }

  function focusables() {
    return Array.prototype.filter.call(viewer.querySelectorAll("button, textarea"), function (el) {
      return !el.disabled && el.offsetParent !== null;
    });
  }

  if (viewer) {
    document.querySelectorAll("[data-view]").forEach(function (zoom) {
      zoom.addEventListener("click", function () {
        openViewer(order.indexOf(zoom.getAttribute("data-view")), zoom);
      });
    });
    viewerToggle.addEventListener("click", function () { toggle(order[shown]); });
    document.getElementById("viewer-prev").addEventListener("click", function () { step(-1); });
    document.getElementById("viewer-next").addEventListener("click", function () { step(1); });
    document.getElementById("viewer-close").addEventListener("click", closeViewer);
    noteField.addEventListener("input", function () {
      var s = states.get(order[shown]);
      s.note = noteField.value;
      clearTimeout(s.noteTimer);
      s.noteTimer = setTimeout(function () { saveNote(s.id); }, noteDelay);
    });
    viewer.addEventListener("click", function (event) {
      if (event.target === viewer || event.target.id === "viewer-stage") {
        closeViewer();
      }
    });
    document.addEventListener("keydown", function (event) {
      if (viewer.hidden) {
        return;
      }
      var typing = event.target === noteField;
      if (event.key === "Escape") {
        closeViewer();
      } else if (event.key === "ArrowLeft" && !typing) {
        step(-1);
      } else if (event.key === "ArrowRight" && !typing) {
        step(1);
      } else if (event.key === "Tab") {
        // Keep the keyboard inside the dialog while it is open.
        var els = focusables();
        var at = els.indexOf(document.activeElement);
        var to = event.shiftKey ? (at <= 0 ? els.length - 1 : at - 1) : (at + 1) % els.length;
        els[to].focus();
      } else {
        return;
      }
      event.preventDefault();
    });
    // A horizontal swipe across the photo moves to the next or the previous one.
    var stage = document.getElementById("viewer-stage");
    var touchX = 0, touchY = 0;
    stage.addEventListener("touchstart", function (event) {
      touchX = event.changedTouches[0].clientX;
      touchY = event.changedTouches[0].clientY;
    }, { passive: true });
    stage.addEventListener("touchend", function (event) {
      var dx = event.changedTouches[0].clientX - touchX;
      var dy = event.changedTouches[0].clientY - touchY;
      if (Math.abs(dx) > 40 && Math.abs(dx) > 1.5 * Math.abs(dy)) {
        step(dx < 0 ? 1 : -1);
      }
    }, { passive: true });
  }

  // Notes still waiting for their delay are sent as the page goes away.
  window.addEventListener("pagehide", function () {
    states.forEach(function (s) {
      if (s.note !== s.savedNote) {
        fetch(token + "/note/" + encodeURIComponent(s.id), {
          method: "PUT",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ note: s.note }),
          credentials: "same-origin",
          keepalive: true
        });
      }
    });
  });

  // "I'm done": tells the photographer the selection is ready.
  var done = document.getElementById("done");
  var doneStatus = document.getElementById("done-status");

  function setLocked(value) {
    locked = value;
    body.setAttribute("data-locked", String(locked));
    if (done) {
      done.hidden = locked;
    }
    if (noteField) {
      noteField.readOnly = locked;
    }
    buttons.forEach(function (button) { button.setAttribute("aria-disabled", String(locked)); });
    if (locked) {
      var banner = document.getElementById("locked");
      banner.textContent = t("lockedMessage");
      banner.hidden = false;
    }
  }

  if (done) {
    done.addEventListener("click", function () {
      done.disabled = true;
      if (shown >= 0) {
        saveNote(order[shown]);
      }
      send("POST", "/submit").then(function (response) {
        if (response.status === 409) {
          return refused();
        }
        if (!response.ok) {
          throw new Error("HTTP " + response.status);
        }
        return response.json().then(function () {
          doneStatus.textContent = t("doneSent");
          doneStatus.hidden = false;
        });
      }).catch(function () {
        showError("submitFailed");
      }).then(function () {
        done.disabled = false;
      });
    });
  }

  setLocked(locked);
  renderCounter();
})();
