#include "storage/config.h"
#include "storage/views.h"
#include "web/page_gate.h"
#include "web/portfolio_api.h"
#include "web/portfolio_present.h"
#include "web/portfolio_values.h"
#include "web/routes.h"

namespace quillbrook {

namespace {

std::optional<nlohmann::json> detail_values(const Portfolio& portfolio, const std::string& ticker) {
    const PortfolioParts parts = parts_of(portfolio);
    // The ledger is read only for a ticker the portfolio holds.
    if (!_find_full_symbol(parts.assets_base, ticker)) return std::nullopt;
    return holding_detail_values(parts, BASE_CURRENCY(), ticker, _read_trades(), _read_incomes());
}

}  // namespace

void register_holdings_routes(WebApp& app) {
    app.get("/holdings", "holdings", [](Request& req) {
        auto [portfolio, page] = _require_portfolio(req);
        if (page) return *page;
        const nlohmann::json values = holdings_page_values(parts_of(*portfolio), BASE_CURRENCY());
        return req.render("holdings.html", present_holdings(values));
    });
    app.get("/holdings/<ticker>", "holding_detail", [](Request& req) {
        auto [portfolio, page] = _require_portfolio(req);
        if (page) return *page;
        auto values = detail_values(*portfolio, req.param("ticker"));
        if (!values) return req.render("404.html", nlohmann::json::object(), 404);
        return req.render("holding_details.html", present_holding_detail(*values));
    });
    app.get("/api/holdings", "api_holdings", [](Request&) {
        auto [portfolio, answer] = _require_portfolio_json();
        if (answer) return *answer;
        return ready_json(api_values(holdings_page_values(parts_of(*portfolio), BASE_CURRENCY())));
    });
    app.get("/api/holdings/<ticker>", "api_holding_detail", [](Request& req) {
        auto [portfolio, answer] = _require_portfolio_json();
        if (answer) return *answer;
        const std::string& ticker = req.param("ticker");
        auto values = detail_values(*portfolio, ticker);
        if (!values)
            return json_response({{"state", "ready"}, {"error", "No holding has the ticker " + ticker + "."}}, 404);
        return ready_json(api_values(*values));
    });
}

}  // namespace quillbrook
