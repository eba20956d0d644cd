/*
 * Holds one shared portfolio for the process and rebuilds it outside the lock when there is none
 * or the price cache was updated after the last store. Callers can also force a rebuild, either in
 * the calling thread or on a detached thread. Each build takes a ticket from start_build before it
 * loads, and store keeps a result only if its ticket is newer than the stored one, so a slow older
 * build never replaces a newer one. _reset_portfolio marks every started build as stored, so
 * builds still running at a reset are dropped. Background reloads are counted so
 * wait_for_async_reloads can block until the count is zero.
 */
#include "web/portfolio_holder.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <spdlog/spdlog.h>

#include "market/price_cache.h"
#include "storage/config.h"
#include "storage/db.h"
#include "storage/dates.h"
#include "storage/paths.h"
#include "web/errors.h"

namespace quillbrook {

namespace {

std::mutex _portfolio_lock;  // guards the values below, read and written together
PortfolioPtr _portfolio;
// Time on the price-cache clock at which the stored portfolio was kept; get_portfolio rebuilds
// once last_updated() is later than this.
double _portfolio_built_at = 0.0;
// Builds are numbered as they start. A build that ends after a later-started one has stored
// its result read older inputs (base currency, ledger, cache), so it must not replace it.
std::uint64_t _builds_started = 0;
// Ticket of the stored portfolio; it is zero until the first store.
std::uint64_t _stored_build = 0;

std::mutex names_file_lock;  // one save of asset_names.json at a time

std::mutex async_mutex;
std::condition_variable async_done;
// Number of detached reloads not yet finished, guarded by async_mutex and signalled through
// async_done.
int async_running = 0;

double now_seconds() { return price_cache::clock()->now_seconds(); }

// Parses each row's date into `day`, sets `id` to 0, and stable-sorts by day so rows of one day
// keep their ledger order; the first unreadable date throws PortfolioBuildError naming the row
// kind and the raw text.
template <typename Row>
void key_by_day(std::vector<Row>& rows, const char* what) {
    for (auto& row : rows) {
        auto day = parse_day(row.date);
        if (!day) throw PortfolioBuildError(std::string("The ") + what + " dated '" + row.date +
                                           "' has a date that cannot be read");
        row.day = *day;
        row.id = 0;
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.day < b.day; });
}

std::uint64_t start_build() {
    std::lock_guard lock(_portfolio_lock);
    // Tickets start at 1 and are handed out under the lock that store also takes, so ticket order
    // is start order.
    return ++_builds_started;
}

// Keeps the portfolio of build `ticket` unless a later-started build was stored already;
// answers the portfolio kept.
PortfolioPtr store(PortfolioPtr portfolio, std::uint64_t ticket) {
    const double built_at = now_seconds();
    std::lock_guard lock(_portfolio_lock);
    // Example: builds 3 and 4 start, 4 stores first and _stored_build becomes 4; build 3 then
    // finds 3 <= 4 and gets back build 4's portfolio instead.
    if (ticket <= _stored_build) return _portfolio;
    _portfolio = std::move(portfolio);
    _portfolio_built_at = built_at;
    _stored_build = ticket;
    return _portfolio;
}

}  // namespace

NameSource default_name_source() {
    NameSource source;
    source.read = []() -> std::optional<std::string> {
        const auto file = ASSET_NAMES_FILE();
        std::error_code ec;
        // The error_code form makes a failed existence check count as "no file" rather than throw.
        if (!std::filesystem::exists(file, ec)) return std::nullopt;
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + file.string());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    source.write = [](const std::string& text) {
        std::lock_guard lock(names_file_lock);
        std::filesystem::create_directories(APP_DATA_DIR());
        write_file_atomically(ASSET_NAMES_FILE(), text);
    };
    source.lookup = [](const std::string& market_symbol) {
        return price_cache::market_client()->short_name(market_symbol);
    };
    return source;
}

PortfolioPtr _load_portfolio() {
    // Readiness is checked before the ledger is read, so nothing is parsed while the cache is
    // unfilled.
    if (!has_trades()) return nullptr;
    if (!price_cache::is_ready()) return nullptr;
    std::vector<TradeRecord> trades = read_trades();
    key_by_day(trades, "trade");
    // The emptiness check follows key_by_day, so an unreadable date still throws even if it is the
    // only row.
    if (trades.empty()) return nullptr;
    std::vector<IncomeRecord> incomes = read_incomes();
    key_by_day(incomes, "income");
    auto [prices, fx] = price_cache::load();
    return std::make_shared<const Portfolio>(std::move(trades), std::move(incomes), BASE_CURRENCY(),
                                             std::move(prices), std::move(fx), default_name_source());
}

PortfolioPtr get_portfolio() {
    PortfolioPtr noted;
    bool build = false;
    {
        std::lock_guard lock(_portfolio_lock);
        noted = _portfolio;
        build = !noted || price_cache::last_updated() > _portfolio_built_at;
    }
    // The lock is released here, so concurrent callers may each start a build; tickets decide
    // which result stays.
    if (!build) return noted;
    const std::uint64_t ticket = start_build();
    PortfolioPtr fresh = _load_portfolio();  // never under the lock: builds take long
    // A build with nothing to build from keeps the earlier portfolio, which may be null, rather
    // than clearing it.
    if (!fresh) return noted;
    // This may return a newer build's portfolio than `fresh` if one was stored first.
    return store(std::move(fresh), ticket);
}

void reload_portfolio() {
    const std::uint64_t ticket = start_build();
    PortfolioPtr fresh = _load_portfolio();
    if (fresh) store(std::move(fresh), ticket);
}

void _safe_reload() {
    try {
        reload_portfolio();
    } catch (...) {
        spdlog::error("Portfolio reload failed: {}", describe_exception(std::current_exception()));
    }
}

void _async_reload() {
    {
        std::lock_guard lock(async_mutex);
        // Counted before the thread starts, so a wait begun right after this call already sees it.
        ++async_running;
    }
    std::thread([] {
        _safe_reload();
        // _safe_reload catches any exception from the reload, so this decrement is reached after a
        // failed reload too.
        std::lock_guard lock(async_mutex);
        --async_running;
        async_done.notify_all();
    }).detach();
}

void wait_for_async_reloads() {
    std::unique_lock lock(async_mutex);
    async_done.wait(lock, [] { return async_running == 0; });
}

void _reset_portfolio() {
    std::lock_guard lock(_portfolio_lock);
    _portfolio.reset();
    _portfolio_built_at = 0.0;
    // Marks all tickets handed out so far as stored, so any build started before the reset is
    // refused by store.
    _stored_build = _builds_started;
}

}  // namespace quillbrook
