#pragma once
// The one current portfolio of the process, rebuilt lazily when the price cache is newer
// than it, or in the background after a change of base currency.

#include <memory>

#include "engine/portfolio.h"

namespace quillbrook {

using PortfolioPtr = std::shared_ptr<const Portfolio>;

// A new portfolio from the ledger and the cache, or nullptr when there is nothing to build
// from (no trades, cache never filled). Build failures propagate.
PortfolioPtr _load_portfolio();
// The current portfolio, rebuilt first when there is none or the cache is newer; nullptr
// when there is nothing to build from. Build failures propagate.
PortfolioPtr get_portfolio();
// Builds and stores unconditionally; failures propagate.
void reload_portfolio();
// reload_portfolio, with its failure logged instead of raised.
void _safe_reload();
// _safe_reload on a new background thread; returns at once.
void _async_reload();

// Where names come from and go: asset_names.json in the data folder (saves serialised,
// written whole through a rename) and the market-data client's symbol search.
NameSource default_name_source();

// Start-up (and tests): no portfolio yet, build time 0.0. Tests: wait for background rebuilds.
void _reset_portfolio();
void wait_for_async_reloads();

}  // namespace quillbrook
