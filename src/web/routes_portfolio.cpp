#include "storage/config.h"
#include "web/page_gate.h"
#include "web/portfolio_api.h"
#include "web/portfolio_present.h"
#include "web/portfolio_values.h"
#include "web/routes.h"

namespace quillbrook {

void register_portfolio_routes(WebApp& app) {
    app.get("/portfolio", "portfolio", [](Request& req) {
        auto [portfolio, page] = _require_portfolio(req);
        if (page) return *page;
        const nlohmann::json values = portfolio_page_values(parts_of(*portfolio), BASE_CURRENCY());
        return req.render("portfolio.html", present_portfolio(values));
    });
    app.get("/api/portfolio", "api_portfolio", [](Request&) {
        auto [portfolio, answer] = _require_portfolio_json();
        if (answer) return *answer;
        return ready_json(api_values(portfolio_page_values(parts_of(*portfolio), BASE_CURRENCY())));
    });
}

}  // namespace quillbrook
