/*
 * Decides when the price cache is refreshed: a background loop that refreshes and then pauses, and
 * one-off refreshes on detached threads that may run a reload hook afterwards. Both go through
 * run_once. It derives the symbols and inception day from the current trades, calls
 * price_cache::fetch_and_save, and logs failures instead of throwing them. One never-freed State
 * guards the loop flags, the count of running one-off threads and the replaceable hooks with a
 * single mutex. Waiters block on its condition variable.
 */
#include "market/price_refresh.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "market/error_text.h"
#include "market/price_cache.h"
#include "storage/dates.h"
#include "storage/db.h"

namespace quillbrook::price_refresh {

namespace {

constexpr std::chrono::milliseconds DEFAULT_PAUSE{30'000};

// Shared with detached threads that may outlive static destruction, so never destroyed.
struct State {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    bool loop_running = false;
    bool loop_stop = false;
    std::chrono::milliseconds pause = DEFAULT_PAUSE;
    int async_running = 0;
    std::function<void()> reload_hook;
    std::function<std::vector<TradeRecord>()> trades_source;
};

State& state() {
    static State* s = new State;
    return *s;
}

// Copies the source under the lock and calls it outside, so a slow source never holds the mutex.
// Without a source set, read_trades is used.
std::vector<TradeRecord> current_trades() {
    std::function<std::vector<TradeRecord>()> source;
    {
        std::lock_guard lock(state().mutex);
        source = state().trades_source;
    }
    return source ? source() : read_trades();
}

// Returns quietly when there is nothing to fetch. The reload hook runs only when the cache was
// rewritten and the caller asked for it. Any exception, including one from the hook, is logged
// with failure_message as the format.
void run_once(const char* failure_message, bool reload_after) {
    try {
        const auto params = _get_fetch_params();
        if (!params) return;
        const bool rewritten = price_cache::fetch_and_save(params->symbols, params->inception);
        if (!rewritten || !reload_after) return;
        std::function<void()> hook;
        {
            std::lock_guard lock(state().mutex);
            hook = state().reload_hook;
        }
        if (hook) hook();
    } catch (...) {
        spdlog::error(fmt::runtime(failure_message), describe_current_exception());
    }
}

}  // namespace

// Full symbols are ticker + "." + exchange, sorted and de-duplicated, and the inception is the
// earliest trade day. E.g. trades of AAPL/US on two days and BHP/AX on a third give ["AAPL.US",
// "BHP.AX"] and the earliest of the three days. One unparsable date yields no parameters at all.
std::optional<FetchParams> _get_fetch_params() noexcept {
    try {
        const std::vector<TradeRecord> trades = current_trades();
        if (trades.empty()) return std::nullopt;
        FetchParams params;
        std::optional<Day> earliest;
        params.symbols.reserve(trades.size());
        for (const auto& t : trades) {
            params.symbols.push_back(t.ticker + "." + t.exchange);
            const auto day = parse_day(t.date);
            if (!day) return std::nullopt;
            if (!earliest || *day < *earliest) earliest = day;
        }
        std::sort(params.symbols.begin(), params.symbols.end());
        params.symbols.erase(std::unique(params.symbols.begin(), params.symbols.end()), params.symbols.end());
        params.inception = *earliest;
        return params;
    } catch (...) {
        spdlog::warn("price refresh: cannot derive what to fetch: {}", describe_current_exception());
        return std::nullopt;
    }
}

// The first refresh runs at once. The pause is read under the lock at each wait, so set_loop_pause
// applies from the next pause. A stop request ends the wait early, but never interrupts a refresh
// in progress.
void _background_fetch_loop() {
    State& s = state();
    for (;;) {
        run_once("Background price fetch failed: {}", false);
        std::unique_lock lock(s.mutex);
        s.changed.wait_for(lock, s.pause, [&] { return s.loop_stop; });
        if (s.loop_stop) break;
    }
    // Clearing the flag releases stop_background_fetch_loop and lets the loop be started again.
    std::lock_guard lock(s.mutex);
    s.loop_running = false;
    s.changed.notify_all();
}

// The flag is set before the thread exists, so a concurrent second call returns false.
bool start_background_fetch_loop() {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.loop_running) return false;
        s.loop_running = true;
        s.loop_stop = false;
    }
    std::thread(_background_fetch_loop).detach();
    return true;
}

// Returns at once when no loop is running, since loop_running is already false.
void stop_background_fetch_loop() {
    State& s = state();
    std::unique_lock lock(s.mutex);
    s.loop_stop = true;
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return !s.loop_running; });
}

// The counter goes up before the thread is created, so wait_for_async_fetches cannot miss it. If
// creating the thread throws, the count is taken back and the failure logged.
void _async_fetch_and_reload() {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        ++s.async_running;
    }
    try {
        std::thread([] {
            run_once("Triggered price fetch failed: {}", true);
            State& st = state();
            std::lock_guard lock(st.mutex);
            --st.async_running;
            st.changed.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard lock(s.mutex);
        --s.async_running;
        s.changed.notify_all();
        spdlog::error("Triggered price fetch failed: {}", describe_current_exception());
    }
}

void set_reload_hook(std::function<void()> hook) {
    std::lock_guard lock(state().mutex);
    state().reload_hook = std::move(hook);
}

void wait_for_async_fetches() {
    State& s = state();
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.async_running == 0; });
}

nlohmann::json cache_status_json() {
    return nlohmann::json{{"ready", price_cache::is_ready()},
                          {"fetching", price_cache::is_fetching()},
                          {"last_updated", price_cache::last_updated()}};
}

nlohmann::json trigger_fetch() {
    if (price_cache::is_fetching()) return nlohmann::json{{"started", false}, {"reason", "already fetching"}};
    const auto params = _get_fetch_params();
    if (!params || params->symbols.empty()) return nlohmann::json{{"started", false}, {"reason", "no trades"}};
    _async_fetch_and_reload();
    return nlohmann::json{{"started", true}};
}

void set_trades_source(std::function<std::vector<TradeRecord>()> source) {
    std::lock_guard lock(state().mutex);
    state().trades_source = std::move(source);
}

void set_loop_pause(std::chrono::milliseconds pause) {
    std::lock_guard lock(state().mutex);
    state().pause = pause;
}

}  // namespace quillbrook::price_refresh
