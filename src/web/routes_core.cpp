#include "web/routes.h"

namespace quillbrook {

void register_core_routes(WebApp& app) {
    // Registers the index route, which renders index.html with a fixed year value.
    app.get("/", "index", [](Request& req) { return req.render("index.html", {{"year", 2026}}); });
}

}  // namespace quillbrook
