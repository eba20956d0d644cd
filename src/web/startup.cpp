#include "web/startup.h"

#include <spdlog/spdlog.h>

#include "market/price_cache.h"
#include "market/price_refresh.h"
#include "storage/config.h"
#include "storage/db.h"
#include "storage/paths.h"
#include "web/errors.h"
#include "web/flash.h"
#include "web/portfolio_holder.h"
#include "web/routes.h"
#include "web/window_guard.h"

namespace quillbrook {

namespace {

void run_hook(const std::function<void()>& hook, const char* what) {
    if (hook)
        hook();
    else
        spdlog::info("Start-up: {} is not part of this build yet; skipped", what);
}

}  // namespace

StartupHooks default_startup_hooks() {
    StartupHooks hooks;
    hooks.prepare_price_cache = [] { price_cache::setup(); };
    hooks.init_portfolio_holder = [] { _reset_portfolio(); };
    hooks.start_refresh_loop = [] { price_refresh::start_background_fetch_loop(); };
    return hooks;
}

std::unique_ptr<WebApp> load_web_application(const StartupHooks& hooks) {
    const auto data_dir = APP_DATA_DIR();
    spdlog::info("Data folder: {}", data_dir.string());

    try {
        run_hook(hooks.prepare_price_cache, "the price cache");
    } catch (...) {
        spdlog::warn("Price-cache set-up failed (ignored): {}", describe_exception(std::current_exception()));
    }

    CONFIG_FILE();
    // A whole-file write cut short by a crash leaves its temporary file; the files themselves
    // are whole, so only the leftovers go.
    remove_interrupted_writes(CONFIG_FILE());
    remove_interrupted_writes(ASSET_NAMES_FILE());
    _migrate_legacy_data();

    try {
        init_db();
    } catch (const std::exception& e) {
        // The ledger retries its initialisation on its next use.
        spdlog::error("db.init_db() failed: {}", e.what());
        spdlog::error("  ({})", describe_exception(e));
    }

    init_base_currency();
    spdlog::info("Base currency: {}", BASE_CURRENCY());

    // Reference tables and period kinds are constants of their modules; nothing to set up here.

    const auto resources = resource_dir();
    WebAppOptions options;
    options.templates_dir = resources / "templates";
    options.static_dir = resources / "static";
    options.signing_key = cookie_signing_key_from_environment();
    auto app = std::make_unique<WebApp>(std::move(options));

    app->add_after_response(inject_window_guard);

    run_hook(hooks.init_portfolio_holder, "the portfolio holder");
    run_hook(hooks.start_refresh_loop, "the background price refresh");

    register_routes(*app);
    return app;
}

}  // namespace quillbrook
