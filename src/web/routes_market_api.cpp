#include "web/routes.h"

namespace quillbrook {

// Status of the price cache and on-demand refresh, for page scripts (the fetching page).
void register_market_api_routes(WebApp& app) {
    app.get("/api/cache-status", "api_cache_status", placeholder_json("The price-cache status"));
    app.post("/api/trigger-fetch", "api_trigger_fetch", placeholder_json("Price refresh"));
}

}  // namespace quillbrook
