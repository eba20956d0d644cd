#pragma once
// The gate of the portfolio pages, in the JSON API's terms: the portfolio, or the answer to give
// instead ({"state": "no_data"} or {"state": "fetching"}).

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "web/http.h"
#include "web/portfolio_holder.h"

namespace quillbrook {

std::pair<PortfolioPtr, std::optional<Response>> _require_portfolio_json();

// {"state": "ready"} followed by the page values.
Response ready_json(const nlohmann::json& values);

}  // namespace quillbrook
