#include "web/page_gate.h"

#include <spdlog/spdlog.h>

#include "market/price_cache.h"
#include "storage/db.h"

namespace quillbrook {

std::pair<PortfolioPtr, std::optional<Response>> _require_portfolio(Request& request) {
    if (!has_trades()) return {nullptr, request.render("no_data.html")};
    if (!price_cache::is_ready())
        return {nullptr, request.render("fetching.html", {{"next_url", request.full_path()}})};
    PortfolioPtr portfolio;
    try {
        portfolio = get_portfolio();
    } catch (const PortfolioBuildError& e) {
        // Said on the error page, since the user can mend it; any other failure stays generic.
        spdlog::error("Portfolio build failed for {}: {}", request.path, e.what());
        return {nullptr, request.render("500.html", {{"reason", e.what()}}, 500)};
    }
    if (!portfolio) return {nullptr, request.render("no_data.html")};
    return {std::move(portfolio), std::nullopt};
}

}  // namespace quillbrook
