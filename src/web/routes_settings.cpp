#include "web/routes.h"

namespace quillbrook {

void register_settings_routes(WebApp& app) {
    app.get("/info", "info", placeholder_page("The info page"));
    app.route({"GET", "POST"}, "/settings", "settings", placeholder_page("The settings page"));
    app.get("/open-data-folder", "open_data_folder", placeholder_page("Opening the data folder"));
}

}  // namespace quillbrook
