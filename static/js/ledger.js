// Trade and income pages: confirmations, form conveniences.
(function () {
  "use strict";

  function pad(n) { return (n < 10 ? "0" : "") + n; }
  function today() {
    var d = new Date();
    return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate());
  }

  document.addEventListener("DOMContentLoaded", function () {
    // Deleting a record or replacing a table asks first.
    document.querySelectorAll("form[data-confirm]").forEach(function (form) {
      form.addEventListener("submit", function (event) {
        if (!window.confirm(form.getAttribute("data-confirm"))) event.preventDefault();
      });
    });

    // A new record starts on today's date (the local day, not UTC).
    document.querySelectorAll("input[data-default-today]").forEach(function (input) {
      if (!input.value && !input.hasAttribute("aria-invalid")) input.value = today();
    });

    // Choosing an exchange picks its currency until the user picks one themselves.
    document.querySelectorAll("select[data-sets-currency]").forEach(function (select) {
      var currency = document.getElementById(select.getAttribute("data-sets-currency"));
      if (!currency) return;
      var chosenByHand = false;
      currency.addEventListener("change", function () { chosenByHand = true; });
      select.addEventListener("change", function () {
        var option = select.options[select.selectedIndex];
        var code = option && option.getAttribute("data-currency");
        if (!chosenByHand && code) currency.value = code;
      });
    });

    // The reinvestment fields show only when the box is ticked.
    document.querySelectorAll("input[data-toggles]").forEach(function (box) {
      var target = document.getElementById(box.getAttribute("data-toggles"));
      if (!target) return;
      function sync() { target.hidden = !box.checked; }
      box.addEventListener("change", sync);
      sync();
    });

    // After a refused form, the first field to correct has the focus.
    var firstInvalid = document.querySelector('[aria-invalid="true"]');
    if (firstInvalid) firstInvalid.focus();
  });
})();
