/*
 * Serves one portfolio's overview both as an HTML page and as a JSON API body, with both built in
 * one pass from the same computed values. Both routes get the pair from overview_of, which asks
 * the shared PortfolioMemo for it with the portfolio and the current base currency, so they can
 * reuse one build.
 */
#include "storage/config.h"
#include "web/page_gate.h"
#include "web/portfolio_api.h"
#include "web/portfolio_memo.h"
#include "web/portfolio_present.h"
#include "web/portfolio_values.h"
#include "web/routes.h"

namespace quillbrook {

namespace {

// The overview of one portfolio: the API's body and the template's data.
struct Overview {
    std::string api_body;
    nlohmann::json view;
};

PortfolioMemo<Overview> overview_memo;

std::shared_ptr<const Overview> overview_of(const PortfolioPtr& portfolio) {
    const std::string base = BASE_CURRENCY();
    // The builder captures by reference, so it is only valid during this call; reading the base
    // currency once above gives the key and the build the same value.
    return overview_memo.get(portfolio, base, "", [&] {
        const nlohmann::json values = portfolio_page_values(parts_of(*portfolio), base);
        return Overview{ready_body(api_values(values)), present_portfolio(values)};
    });
}

}  // namespace

void register_portfolio_routes(WebApp& app) {
    app.get("/portfolio", "portfolio", [](Request& req) {
        // When the gate returns a page, that page is the answer and no overview is built.
        auto [portfolio, page] = _require_portfolio(req);
        if (page) return *page;
        return req.render("portfolio.html", overview_of(portfolio)->view);
    });
    app.get("/api/portfolio", "api_portfolio", [](Request&) {
        auto [portfolio, answer] = _require_portfolio_json();
        if (answer) return *answer;
        return text_response(overview_of(portfolio)->api_body, "application/json");
    });
}

}  // namespace quillbrook
