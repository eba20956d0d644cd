#include "web/portfolio_api.h"

#include "market/price_cache.h"
#include "storage/db.h"

namespace quillbrook {

std::pair<PortfolioPtr, std::optional<Response>> _require_portfolio_json() {
    // The same three steps as the page gate, answering states instead of pages.
    if (!has_trades()) return {nullptr, json_response({{"state", "no_data"}})};
    if (!price_cache::is_ready()) return {nullptr, json_response({{"state", "fetching"}})};
    PortfolioPtr portfolio = get_portfolio();
    if (!portfolio) return {nullptr, json_response({{"state", "no_data"}})};
    return {std::move(portfolio), std::nullopt};
}

std::string ready_body(nlohmann::json values) {
    values["state"] = "ready";
    return values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quillbrook
