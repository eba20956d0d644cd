/*
 * Builds the portfolio once from ledger rows, a price table and an FX table. The constructor reads
 * the name cache, converts trades and dividends to the base currency, and builds every instrument
 * twice on a TBB worker pool, first in the base currency and then in the original one. It saves
 * the name cache after each pass. Finally it forms the total group in the base currency and one
 * group per exchange in the original currencies. asset_names_ is the only state the workers share,
 * and asset_names_lock_ guards it; results are collected under a local mutex and moved into the
 * asset maps after each pass.
 */
#include "engine/portfolio.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

namespace quillbrook {

namespace {

// Formats a day as zero-padded year-month-day, for example 2024-03-07.
std::string iso_text(Day d) {
    const std::chrono::year_month_day ymd{d};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

// hardware_concurrency may report 0 when the count is unknown. With 8 processors this gives 7
// workers; 0 or 1 give 1.
unsigned default_workers() {
    const unsigned cpus = std::thread::hardware_concurrency();
    return cpus > 1 ? cpus - 1 : 1;
}

template <typename Row>
std::string full_symbol_of(const Row& row) {
    return full_symbol(row.ticker, row.exchange);
}

}  // namespace

std::string format_asset_names(const std::map<std::string, std::string>& names) {
    // std::map orders UTF-8 keys bytewise, which is code point order.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [k, v] : names) object[k] = v;
    return object.dump(2, ' ', true);
}

ProgressSink console_progress() {
    return [](const std::string& label, std::size_t done, std::size_t total) {
        // The carriage return moves back to the line start, so each call overwrites the previous
        // count. A newline ends the line once done equals total.
        std::fprintf(stderr, "\r%s: %zu/%zu", label.c_str(), done, total);
        if (done == total) std::fputc('\n', stderr);
        std::fflush(stderr);
    };
}

Portfolio::Portfolio(std::vector<TradeRecord> trades, std::vector<IncomeRecord> dividends, std::string base_currency,
                     DayTable historical_prices, DayTable historical_fx, NameSource names, ProgressSink progress,
                     unsigned workers)
    : trades_(std::move(trades)),
      dividends_(std::move(dividends)),
      base_currency_(std::move(base_currency)),
      historical_prices_(std::move(historical_prices)),
      historical_fx_(std::move(historical_fx)),
      names_(std::move(names)),
      progress_(std::move(progress)),
      workers_(workers ? workers : default_workers()) {
    if (trades_.empty()) throw std::invalid_argument("a portfolio needs at least one trade");
    // The order of these steps matters. Names are read first, so known symbols skip the lookup.
    // Conversion fills trades_base_ and dividends_base_, which the base pass reads.
    load_asset_names_cache();
    convert_trades_dividends_to_base_currency();
    load_assets(true);
    // Saving between the passes keeps the names found by the base pass even if the
    // original-currency pass throws. The second pass builds the same instruments, so it finds
    // every name already cached.
    save_asset_names_cache();
    load_assets(false);
    save_asset_names_cache();
    // Grouping reads both asset maps, so it must come after both passes.
    group_assets();
}

void Portfolio::load_asset_names_cache() {
    // Without a reader, or when the reader returns no text, the cache starts empty.
    if (!names_.read) return;
    std::optional<std::string> text = names_.read();
    if (!text) return;
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        throw PortfolioBuildError(std::string("The instrument-name file asset_names.json is not valid JSON: ") + e.what());
    }
    if (!parsed.is_object()) return;  // anything else is ignored and replaced by the next save
    // Non-string values are kept as their JSON text; for example, 42 becomes "42".
    for (const auto& [key, value] : parsed.items())
        asset_names_[key] = value.is_string() ? value.get<std::string>() : value.dump();
}

void Portfolio::save_asset_names_cache() {
    std::string text;
    {
        std::lock_guard lock(asset_names_lock_);
        // Only the formatting holds the lock; the write callback runs outside it.
        text = format_asset_names(asset_names_);
    }
    if (names_.write) names_.write(text);
}

double Portfolio::_resolve_fx(const std::string& currency, const std::optional<double>& fx, Day day) const {
    // A positive rate on the ledger row takes precedence. Otherwise the rate comes from the pair
    // column; base EUR and currency USD read "EURUSD=X". A day outside the FX table yields
    // MISSING, which makes the converted values NaN. A missing pair column throws instead.
    if (fx && *fx > 0.0) return *fx;
    const std::string pair = base_currency_ + currency + "=X";
    if (auto col = historical_fx_.column_index(pair)) {
        if (auto row = historical_fx_.row_of(day)) return historical_fx_.column_at(*col)[*row];
        return MISSING;
    }
    throw PortfolioBuildError("No FX rate for " + pair + " on " + iso_text(day) +
                             " 00:00:00: neither 'fx' column nor historical data available");
}

void Portfolio::convert_trades_dividends_to_base_currency() {
    // The copies leave the ledger rows unchanged for the original-currency pass and the exchange
    // groups.
    trades_base_ = trades_;
    for (auto& t : trades_base_) {
        if (t.currency == base_currency_) continue;
        const double rate = _resolve_fx(t.currency, t.fx, t.day);
        // Dividing by the rate turns trade-currency amounts into base units; a price of 110 at a
        // rate of 1.10 becomes 100.
        t.price /= rate;
        t.fees /= rate;
    }
    dividends_base_ = dividends_;
    for (auto& d : dividends_base_) {
        if (d.currency == base_currency_) continue;
        const double rate = _resolve_fx(d.currency, d.fx, d.day);
        d.amount /= rate;
        d.tax_credit /= rate;
        d.fees /= rate;
    }
}

std::string Portfolio::asset_name(const std::string& market_symbol) {
    {
        std::lock_guard lock(asset_names_lock_);
        if (auto it = asset_names_.find(market_symbol); it != asset_names_.end()) return it->second;
    }
    // Looked up without the lock: workers never wait on each other's network call.
    std::string name = names_.lookup ? names_.lookup(market_symbol) : market_symbol;
    std::lock_guard lock(asset_names_lock_);
    asset_names_[market_symbol] = name;
    return name;
}

std::shared_ptr<const Asset> Portfolio::build_asset(const Instrument& instrument, bool base_pass) {
    const std::string& s = instrument.full_symbol;
    const std::string& m = instrument.market_symbol;
    const auto dot = s.find('.');
    // The full symbol must hold exactly one dot and is split there. "ABC.XYZ" gives ticker "ABC"
    // and exchange "XYZ"; no dot or several dots throw.
    if (dot == std::string::npos || s.find('.', dot + 1) != std::string::npos)
        throw PortfolioBuildError("The instrument " + s + " has a ticker with a dot; tickers must not contain dots");
    const std::string ticker = s.substr(0, dot);
    const std::string exchange = s.substr(dot + 1);

    std::vector<TradeRecord> trades = instrument.trades;
    std::vector<IncomeRecord> incomes = instrument.dividends;
    // Instruments are made only from trade rows, so each has at least one trade. The first trade's
    // currency becomes the asset's currency.
    const std::string currency = trades.front().currency;

    auto price_col = historical_prices_.column_index(m);
    if (!price_col)
        throw PortfolioBuildError("The price cache has no closes for " + m + " (" + s +
                                 "); they arrive with the next price refresh");
    // Closes are looked up by market symbol and start on the price table's first day.
    CloseSeries closes{historical_prices_.first_day(), historical_prices_.column_at(*price_col)};

    // Only the base pass of a foreign-currency instrument converts closes. The original pass keeps
    // them in the instrument's own currency.
    if (base_pass && currency != base_currency_) {
        const std::string pair = base_currency_ + currency + "=X";
        auto fx_col = historical_fx_.column_index(pair);
        if (!fx_col)
            throw PortfolioBuildError("The price cache has no exchange rates " + pair + " for " + s);
        const auto& fx = historical_fx_.column_at(*fx_col);
        std::vector<double> rates(closes.close.size(), MISSING);
        // Rates are aligned to the price table's days. Days the FX table does not cover start as
        // missing.
        for (std::size_t i = 0; i < rates.size(); ++i)
            if (auto row = historical_fx_.row_of(closes.first_day + std::chrono::days{static_cast<long>(i)}))
                rates[i] = fx[*row];
        // Carry the last quoted rate forward, then the first one back over the start.
        double last = MISSING;
        // Example: [NaN, 1.2, NaN, 1.3] becomes [NaN, 1.2, 1.2, 1.3] after this forward pass, then
        // [1.2, 1.2, 1.2, 1.3] after the back fill. When no rate is quoted at all, every close
        // becomes NaN.
        for (auto& r : rates) {
            if (is_missing(r)) r = last;
            else last = r;
        }
        auto first_present = std::find_if(rates.begin(), rates.end(), [](double r) { return !is_missing(r); });
        if (first_present != rates.end())
            std::fill(rates.begin(), first_present, *first_present);
        for (std::size_t i = 0; i < rates.size(); ++i) closes.close[i] /= rates[i];
    }

    // The name is resolved last, so an instrument that fails the price or rate check never
    // triggers a lookup.
    std::string name = asset_name(m);
    return std::make_shared<const Asset>(ticker, exchange, std::move(name), currency, std::move(trades),
                                         std::move(incomes), std::move(closes));
}

void Portfolio::load_assets(bool base_pass) {
    const auto& trade_rows = base_pass ? trades_base_ : trades_;
    const auto& income_rows = base_pass ? dividends_base_ : dividends_;
    std::map<std::string, Instrument> by_symbol;  // sorted by full symbol
    // Rows are grouped by full symbol. The symbols are set only when try_emplace creates the
    // entry, and each instrument's trades keep the pass's row order.
    for (const auto& t : trade_rows) {
        auto [it, fresh] = by_symbol.try_emplace(full_symbol_of(t));
        if (fresh) {
            it->second.full_symbol = it->first;
            it->second.market_symbol = market_symbol(it->first);
        }
        it->second.trades.push_back(t);
    }
    // Dividends of a symbol with no trade in this pass are dropped.
    for (const auto& d : income_rows)
        if (auto it = by_symbol.find(full_symbol_of(d)); it != by_symbol.end()) it->second.dividends.push_back(d);
    std::vector<const Instrument*> instruments;
    // These pointers stay valid because by_symbol is not changed while the tasks run.
    for (const auto& [symbol, instrument] : by_symbol) instruments.push_back(&instrument);
    const std::string label = base_pass ? "Loading assets (base currency)" : "Loading assets (original currency)";

    // Results in completion order; the first failure in that order fails the pass once every
    // submitted task has finished.
    std::mutex done_mutex;
    std::vector<std::pair<std::string, std::shared_ptr<const Asset>>> finished;
    std::exception_ptr first_failure;
    std::size_t completed = 0;

    // The arena caps concurrency at workers_ threads and reserves one slot for the calling thread,
    // which joins the work during group.wait.
    tbb::task_arena arena(static_cast<int>(workers_), 1);
    arena.execute([&] {
        tbb::task_group group;
        for (const auto& instrument : instruments) {
            // The pointer is captured by value, since the loop variable changes on every
            // iteration.
            group.run([&, instrument] {
                std::shared_ptr<const Asset> asset;
                std::exception_ptr failure;
                // Each task catches its own exception, so group.wait returns only after every task
                // has run.
                try {
                    asset = build_asset(*instrument, base_pass);
                } catch (...) {
                    failure = std::current_exception();
                }
                // Counting, recording and the progress call share one lock, so progress counts
                // arrive in order and one call at a time.
                std::lock_guard lock(done_mutex);
                ++completed;
                if (failure) {
                    if (!first_failure) first_failure = failure;
                } else {
                    finished.emplace_back(instrument->full_symbol, std::move(asset));
                }
                if (progress_) progress_(label, completed, instruments.size());
            });
        }
        group.wait();
    });
    // On a failure, nothing from this pass is inserted into the asset maps.
    if (first_failure) std::rethrow_exception(first_failure);

    auto& target = base_pass ? assets_base_currency_ : assets_original_currency_;
    for (auto& [symbol, asset] : finished) target.emplace(symbol, std::move(asset));
}

void Portfolio::group_assets() {
    // The total group is built from base-currency rows and assets.
    total_group_base_currency_ =
        std::make_shared<const PortfolioGroup>("Total", trades_base_, dividends_base_, assets_base_currency_);
    std::vector<std::string> order;
    // Exchanges are listed in the order they first appear among the original trades.
    for (const auto& t : trades_)
        if (std::find(order.begin(), order.end(), t.exchange) == order.end()) order.push_back(t.exchange);
    // Each exchange group takes the original-currency trades, dividends and assets of its
    // exchange, so its figures stay in the instruments' own currencies.
    for (const auto& code : order) {
        std::vector<TradeRecord> trades;
        for (const auto& t : trades_)
            if (t.exchange == code) trades.push_back(t);
        std::vector<IncomeRecord> incomes;
        for (const auto& d : dividends_)
            if (d.exchange == code) incomes.push_back(d);
        AssetMap assets;
        for (const auto& [symbol, asset] : assets_original_currency_)
            if (asset->exchange() == code) assets.emplace(symbol, asset);
        group_by_exchanges_.emplace_back(
            code, std::make_shared<const PortfolioGroup>(code, std::move(trades), std::move(incomes), std::move(assets)));
    }
}

}  // namespace quillbrook
