/*
 * Holds the guard script as one raw string and an after-response hook that splices it into HTML
 * pages. The script replaces window.open and listens for clicks on target="_blank" links in the
 * capture phase. When the bridge window.desktop exists, addresses of another origin go to
 * api.open_external and same-origin ones load in the current window. Without the bridge it calls
 * the saved native window.open and leaves links alone. Once the DOM has loaded it also sends
 * clicks on data-save-csv elements to api.save_csv.
 */
#include "web/window_guard.h"

namespace quillbrook {

// Runs first in <head>, before any script of the page. It looks for the bridge at the moment of
// each call, because the shell may attach it after the page has started.
const std::string WINDOW_GUARD_SCRIPT = R"GUARD(<script>
(function () {
  "use strict";
  var nativeOpen = window.open;
  var pageOrigin = window.location.origin;

  function bridgePresent() {
    return !!window.desktop;
  }
  function bridgeApi() {
    var d = window.desktop;
    return d && d.api ? d.api : null;
  }
  function resolve(address) {
    try {
      return new URL(String(address), window.location.href);
    } catch (e) {
      return null;
    }
  }
  function isExternal(address) {
    var url = resolve(address);
    return url !== null && url.origin !== pageOrigin;
  }
  function openExternally(address) {
    var api = bridgeApi();
    if (api && typeof api.open_external === "function") {
      try { api.open_external(String(address)); } catch (e) { /* the page learns nothing */ }
    }
  }
  function navigateHere(address) {
    try { window.location.assign(String(address)); } catch (e) { /* unresolvable: stay */ }
  }

  window.open = function (address, target, features) {
    if (!bridgePresent()) {
      return nativeOpen.call(window, address, target, features);
    }
    if (address === undefined || address === null || String(address) === "" ||
        String(address) === "about:blank") {
      return window;
    }
    if (isExternal(address)) {
      openExternally(address);
    } else {
      navigateHere(address);
    }
    return window;
  };

  document.addEventListener("click", function (event) {
    if (!bridgePresent()) return;
    var node = event.target;
    if (node && node.nodeType !== 1) node = node.parentElement;
    var link = node && node.closest ? node.closest('a[target="_blank"]') : null;
    if (!link) return;
    var href = link.getAttribute("href");
    if (href === null || href === "") return;
    event.preventDefault();
    event.stopPropagation();
    event.stopImmediatePropagation();
    var address = link.href;
    if (isExternal(address)) {
      openExternally(address);
    } else {
      navigateHere(address);
    }
  }, true);

  document.addEventListener("DOMContentLoaded", function () {
    var buttons = document.querySelectorAll("[data-save-csv]");
    Array.prototype.forEach.call(buttons, function (button) {
      button.addEventListener("click", function (event) {
        // In an ordinary browser the element keeps its own behaviour (a download link, say).
        if (!bridgePresent()) return;
        event.preventDefault();
        event.stopPropagation();
        var api = bridgeApi();
        if (api && typeof api.save_csv === "function") {
          try { api.save_csv(button.getAttribute("data-save-csv")); } catch (e) { /* reported by the shell */ }
        }
      });
    });
  });
})();
</script>)GUARD";

// The content type is matched as a substring, so a value such as "text/html; charset=utf-8" still
// gets the script.
void inject_window_guard(Response& response) {
    if (response.content_type.find("text/html") == std::string::npos) return;
    static const std::string HEAD = "<head>";
    // Only the first "<head>" counts; "<HEAD>" or "<head lang=...>" are not found, and such a page
    // goes out unchanged.
    std::size_t at = response.body.find(HEAD);
    if (at == std::string::npos) return;
    // Inserting right after the opening tag puts the script ahead of every other element of the
    // head, so it replaces window.open before any page script can keep a reference to the native
    // one.
    response.body.insert(at + HEAD.size(), WINDOW_GUARD_SCRIPT);
}

}  // namespace quillbrook
