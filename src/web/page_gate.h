#pragma once
// The gate in front of every page that shows portfolio figures.

#include <optional>
#include <utility>

#include "web/http.h"
#include "web/portfolio_holder.h"

namespace quillbrook {

// Either the portfolio (and no page), or the page to answer instead: "no_data.html" without
// trades or when nothing could be built, "fetching.html" while the price cache was never filled.
// A build that fails for a reason the user can act on answers "500.html" saying why; any other
// failure propagates (the request ends in the plain server-error page).
std::pair<PortfolioPtr, std::optional<Response>> _require_portfolio(Request& request);

}  // namespace quillbrook
