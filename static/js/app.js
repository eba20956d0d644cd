// Small behaviours shared by every page.
document.addEventListener("DOMContentLoaded", function () {
  document.querySelectorAll(".flash-close").forEach(function (button) {
    button.addEventListener("click", function () {
      var flash = button.closest(".flash");
      if (flash) flash.remove();
    });
  });
});
