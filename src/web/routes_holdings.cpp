/*
 * Serves the holdings list and each holding's page, both as HTML and as JSON. Page values are
 * memoised per portfolio and base currency in two PortfolioMemo instances, one for the list under
 * an empty key and one per ticker. Every handler first asks _require_portfolio (or its JSON form)
 * and returns that answer when one is given. A holding's trade and income rows are never memoised;
 * they are read again on each request and laid over a copy of the kept values.
 */
#include "storage/config.h"
#include "storage/views.h"
#include "web/page_gate.h"
#include "web/portfolio_api.h"
#include "web/portfolio_memo.h"
#include "web/portfolio_present.h"
#include "web/portfolio_values.h"
#include "web/routes.h"

namespace quillbrook {

namespace {

// Both forms of the list are made once per memo entry: the finished JSON API body and the values
// for the HTML page.
struct HoldingsList {
    std::string api_body;
    nlohmann::json view;
};

PortfolioMemo<HoldingsList> holdings_memo;
// Per ticker: the holding page's values without its ledger rows, or nothing for an unknown ticker.
PortfolioMemo<std::optional<nlohmann::json>> detail_memo;

std::shared_ptr<const HoldingsList> holdings_of(const PortfolioPtr& portfolio) {
    const std::string base = BASE_CURRENCY();
    // The empty key stands for the list, which does not depend on a ticker.
    return holdings_memo.get(portfolio, base, "", [&] {
        const nlohmann::json values = holdings_page_values(parts_of(*portfolio), base);
        return HoldingsList{ready_body(api_values(values)), present_holdings(values)};
    });
}

// The holding page's values: the portfolio's part kept, the ledger rows read now.
std::optional<nlohmann::json> detail_values(const PortfolioPtr& portfolio, const std::string& ticker) {
    const std::string base = BASE_CURRENCY();
    auto kept = detail_memo.get(portfolio, base, ticker,
                                [&] { return holding_detail_values(parts_of(*portfolio), base, ticker, {}, {}); });
    if (!*kept) return std::nullopt;
    // A copy, so the shared memo entry itself is never changed.
    nlohmann::json values = **kept;
    values["trades"] = _ticker_trades(_read_trades(), ticker);
    values["incomes"] = _ticker_incomes(_read_incomes(), ticker);
    return values;
}

}  // namespace

void register_holdings_routes(WebApp& app) {
    app.get("/holdings", "holdings", [](Request& req) {
        auto [portfolio, page] = _require_portfolio(req);
        if (page) return *page;
        return req.render("holdings.html", holdings_of(portfolio)->view);
    });
    app.get("/holdings/<ticker>", "holding_detail", [](Request& req) {
        auto [portfolio, page] = _require_portfolio(req);
        if (page) return *page;
        auto values = detail_values(portfolio, req.param("ticker"));
        // An unknown ticker gives the HTML 404 page rather than an exception.
        if (!values) return req.render("404.html", nlohmann::json::object(), 404);
        return req.render("holding_details.html", present_holding_detail(*values));
    });
    app.get("/api/holdings", "api_holdings", [](Request&) {
        auto [portfolio, answer] = _require_portfolio_json();
        if (answer) return *answer;
        return text_response(holdings_of(portfolio)->api_body, "application/json");
    });
    app.get("/api/holdings/<ticker>", "api_holding_detail", [](Request& req) {
        auto [portfolio, answer] = _require_portfolio_json();
        if (answer) return *answer;
        const std::string& ticker = req.param("ticker");
        auto values = detail_values(portfolio, ticker);
        if (!values)
            return json_response({{"state", "ready"}, {"error", "No holding has the ticker " + ticker + "."}}, 404);
        return text_response(ready_body(api_values(*values)), "application/json");
    });
}

}  // namespace quillbrook
