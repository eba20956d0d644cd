// The settings page (base currency), the info page and the data-folder action.
#include <algorithm>

#include "storage/config.h"
#include "storage/paths.h"
#include "storage/reference.h"
#include "web/folder_opener.h"
#include "web/portfolio_holder.h"
#include "web/routes.h"

namespace quillbrook {

namespace {

std::string trim_blanks(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool is_supported_currency(const std::string& code) {
    return std::find(SUPPORTED_CURRENCIES.begin(), SUPPORTED_CURRENCIES.end(), code) != SUPPORTED_CURRENCIES.end();
}

Response show_settings(Request& req) {
    const std::string current = BASE_CURRENCY();
    nlohmann::json values = {
        {"base_currency", current},
        {"supported_currencies", SUPPORTED_CURRENCIES},
        {"app_data_dir", APP_DATA_DIR().string()},
    };
    // For the template only: the choices with the current one marked.
    nlohmann::json choices = nlohmann::json::array();
    for (const std::string& code : SUPPORTED_CURRENCIES)
        choices.push_back({{"code", code}, {"selected", code == current}});
    values["currency_choices"] = choices;
    return req.render("settings.html", values);
}

Response change_settings(Request& req) {
    const std::string chosen = trim_blanks(req.form_value("base_currency").value_or(""));
    if (is_supported_currency(chosen)) {
        // Saved first: when config.json cannot be written the request fails with the error page,
        // the running process keeps its former currency and nothing is rebuilt.
        set_base_currency(chosen);
        _async_reload();
        req.flash("Base currency changed to " + chosen + ". Portfolio reloaded.", "success");
    } else {
        req.flash("Invalid currency selected.", "error");
    }
    return redirect(req.url_for("settings"));
}

}  // namespace

void register_settings_routes(WebApp& app) {
    app.get("/info", "info", [](Request& req) { return req.render("info.html"); });
    app.route({"GET", "POST"}, "/settings", "settings", [](Request& req) {
        return req.method == "POST" ? change_settings(req) : show_settings(req);
    });
    app.get("/open-data-folder", "open_data_folder", [](Request&) {
        folder_opener()->open(APP_DATA_DIR());
        return text_response("", "text/plain; charset=utf-8", 204);
    });
}

}  // namespace quillbrook
