#include "web/routes.h"

#include "market/price_refresh.h"

namespace quillbrook {

// Status of the price cache and on-demand refresh, for page scripts (the fetching page).
void register_market_api_routes(WebApp& app) {
    app.get("/api/cache-status", "api_cache_status",
            [](Request&) { return json_response(price_refresh::cache_status_json()); });
    app.post("/api/trigger-fetch", "api_trigger_fetch",
             [](Request&) { return json_response(price_refresh::trigger_fetch()); });
}

}  // namespace quillbrook
