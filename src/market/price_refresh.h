#pragma once
// When the price cache is refreshed, and how it stands: an endless background loop, a
// one-off refresh after each ledger change, and the two status routes' answers.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/records.h"

namespace quillbrook::price_refresh {

// What a refresh fetches: the ledger's distinct full symbols sorted by bytes, and the earliest trade day.
struct FetchParams {
    std::vector<std::string> symbols;
    Day inception;
};

// Derived from the trades of the ledger; none when there are no trades or anything fails.
std::optional<FetchParams> _get_fetch_params() noexcept;

// The background loop: refresh, pause, again, until asked to stop (tests and shutdown only;
// in the app it runs for the life of the process).
void _background_fetch_loop();
// Starts the one loop thread (detached, so it never holds the process open). False when it
// is already running.
bool start_background_fetch_loop();
// Asks the loop to end after its current pass and waits until it has.
void stop_background_fetch_loop();

// Starts one refresh on a new background thread and returns at once. After a refresh that
// rewrote the cache, the reload hook runs on that thread.
void _async_fetch_and_reload();
void set_reload_hook(std::function<void()> hook);
// Waits until every thread started by _async_fetch_and_reload has ended.
void wait_for_async_fetches();

// GET /api/cache-status: {"ready": bool, "fetching": bool, "last_updated": seconds}.
nlohmann::json cache_status_json();
// POST /api/trigger-fetch: {"started": true} or {"started": false, "reason": ...}.
nlohmann::json trigger_fetch();

// Seams: where trades come from (read_trades by default) and the loop's pause (30 s).
void set_trades_source(std::function<std::vector<TradeRecord>()> source);
void set_loop_pause(std::chrono::milliseconds pause);

}  // namespace quillbrook::price_refresh
