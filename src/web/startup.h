#pragma once
// Setting up the whole system at start, in its fixed order, up to a ready web application.

#include <functional>
#include <memory>

#include "web/app.h"

namespace quillbrook {

// The steps that other modules own. Each is optional; a missing one is skipped with a log line.
struct StartupHooks {
    std::function<void()> prepare_price_cache;     // price-cache folder and schema (failures ignored)
    std::function<void()> init_portfolio_holder;   // no portfolio yet, build time 0.0
    std::function<void()> start_refresh_loop;      // background price refresh, runs from here on
};

// The application's own steps: price-cache set-up, an empty portfolio holder, the refresh loop.
StartupHooks default_startup_hooks();

// Runs, in order: data folder; price-cache set-up; legacy files copied in; ledger initialised
// (a failure is logged as "db.init_db() failed: ..." and start-up goes on); base currency;
// the web application with its template and static folders and signing key; the after-response
// hook inject_window_guard; the portfolio holder; the refresh loop; the routes.
// Failures of the data-folder and legacy-copy steps propagate.
std::unique_ptr<WebApp> load_web_application(const StartupHooks& hooks);

}  // namespace quillbrook
