#pragma once
// The route table, one registration function per page family (one routes_*.cpp file each).
// A family whose pages are not built yet registers placeholders under the final names, so links
// and redirects work from the start; building the pages means replacing the placeholders in
// that family's file.

#include <string>

#include "web/app.h"

namespace quillbrook {

void register_routes(WebApp& app);  // all families below, in table order

void register_market_api_routes(WebApp& app);  // /api/cache-status, /api/trigger-fetch
void register_core_routes(WebApp& app);        // /
void register_portfolio_routes(WebApp& app);   // /portfolio
void register_holdings_routes(WebApp& app);    // /holdings, /holdings/<ticker>
void register_trade_routes(WebApp& app);       // /trades ... /uploadtrades
void register_income_routes(WebApp& app);      // /incomes ... /uploadincomes
void register_settings_routes(WebApp& app);    // /info, /settings, /open-data-folder

// A page that is not built yet: "placeholder.html" with status 501, naming the feature.
Handler placeholder_page(const std::string& feature);
// The same for JSON routes: {"error": "... is not available yet"} with status 501.
Handler placeholder_json(const std::string& feature);

}  // namespace quillbrook
