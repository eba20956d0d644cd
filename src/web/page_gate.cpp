#include "web/page_gate.h"

#include "market/price_cache.h"
#include "storage/db.h"

namespace quillbrook {

std::pair<PortfolioPtr, std::optional<Response>> _require_portfolio(Request& request) {
    if (!has_trades()) return {nullptr, request.render("no_data.html")};
    if (!price_cache::is_ready())
        return {nullptr, request.render("fetching.html", {{"next_url", request.full_path()}})};
    PortfolioPtr portfolio = get_portfolio();
    if (!portfolio) return {nullptr, request.render("no_data.html")};
    return {std::move(portfolio), std::nullopt};
}

}  // namespace quillbrook
