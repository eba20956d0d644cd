/*
 * Builds the whole route table by calling each page family's registration in a fixed order; since
 * Router::match takes the first fitting pattern, that order settles which of two overlapping
 * patterns wins. The two factories return handlers that capture the feature name by value and
 * answer with status 501.
 */
#include "web/routes.h"

namespace quillbrook {

void register_routes(WebApp& app) {
    register_market_api_routes(app);
    register_core_routes(app);
    register_portfolio_routes(app);
    register_holdings_routes(app);
    register_trade_routes(app);
    register_income_routes(app);
    register_settings_routes(app);
}

Handler placeholder_page(const std::string& feature) {
    return [feature](Request& req) { return req.render("placeholder.html", {{"feature", feature}}, 501); };
}

Handler placeholder_json(const std::string& feature) {
    return [feature](Request&) { return json_response({{"error", feature + " is not available yet"}}, 501); };
}

}  // namespace quillbrook
