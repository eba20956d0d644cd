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

// The JSON text of {"state": "ready"} with the page values.
std::string ready_body(nlohmann::json values);

}  // namespace quillbrook
