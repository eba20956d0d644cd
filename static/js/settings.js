// Settings page: the data-folder button asks the server to open the folder and stays on the page.
document.addEventListener("DOMContentLoaded", function () {
  document.querySelectorAll("[data-open-folder]").forEach(function (link) {
    link.addEventListener("click", function (event) {
      event.preventDefault();
      var status = link.parentElement.querySelector(".settings-folder-status");
      fetch(link.getAttribute("href"), { credentials: "same-origin" })
        .then(function (response) {
          if (status) status.textContent = response.ok ? "Opening the folder\u2026" : "The folder could not be opened.";
        })
        .catch(function () {
          if (status) status.textContent = "The folder could not be opened.";
        });
    });
  });
});
