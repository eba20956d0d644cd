#pragma once
// The whole portfolio: every instrument of the ledger computed in the base currency and in
// its own currency, the total group and one group per exchange. Built in one go by the
// constructor and never changed afterwards.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/asset.h"
#include "engine/day_table.h"
#include "engine/portfolio_group.h"
#include "storage/records.h"
#include "storage/symbols.h"

namespace quillbrook {

// A build that cannot go on for a reason the user can act on (a missing rate, an instrument
// not yet in the price cache, ...); the message says what and is meant to be shown.
struct PortfolioBuildError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The display name of a market symbol (the short name of its exact match, or the symbol
// itself); throws when the lookup fails.
using NameLookup = std::function<std::string(const std::string& market_symbol)>;

// Where the build keeps and finds instrument names: the text of the name file (nullopt when
// there is none), a whole-file replacement of it, and the lookup for unknown names.
struct NameSource {
    std::function<std::optional<std::string>()> read;
    std::function<void(const std::string&)> write;
    NameLookup lookup;
};

// Progress of an asset pass: label, finished count, total.
using ProgressSink = std::function<void(const std::string& label, std::size_t done, std::size_t total)>;
// A progress line on standard error, rewritten in place.
ProgressSink console_progress();

using ExchangeGroups = std::vector<std::pair<std::string, std::shared_ptr<const PortfolioGroup>>>;

class Portfolio {
public:
    // `trades`: at least one row, each with `day` set, ordered by day (rows of one day in
    // ledger order); `dividends` likewise, possibly empty. Throws on any failure; no partial
    // portfolio exists. `workers`: threads of the asset passes, 0 for processors - 1 (at least 1).
    Portfolio(std::vector<TradeRecord> trades, std::vector<IncomeRecord> dividends, std::string base_currency,
              DayTable historical_prices, DayTable historical_fx, NameSource names,
              ProgressSink progress = console_progress(), unsigned workers = 0);

    const std::vector<TradeRecord>& trades() const { return trades_; }
    const std::vector<IncomeRecord>& dividends() const { return dividends_; }
    const AssetMap& assets_base_currency() const { return assets_base_currency_; }
    const AssetMap& assets_original_currency() const { return assets_original_currency_; }
    const std::string& base_currency() const { return base_currency_; }
    const DayTable& historical_prices() const { return historical_prices_; }
    const DayTable& historical_fx() const { return historical_fx_; }
    const std::vector<TradeRecord>& trades_base() const { return trades_base_; }
    const std::vector<IncomeRecord>& dividends_base() const { return dividends_base_; }
    const std::map<std::string, std::string>& asset_names() const { return asset_names_; }
    const std::shared_ptr<const PortfolioGroup>& total_group_base_currency() const { return total_group_base_currency_; }
    // In the order in which the exchanges first appear among the trades.
    const ExchangeGroups& group_by_exchanges() const { return group_by_exchanges_; }

private:
    struct Instrument {
        std::string full_symbol;
        std::string market_symbol;
        std::vector<TradeRecord> trades;      // the pass's rows of this instrument, in date order
        std::vector<IncomeRecord> dividends;
    };

    void load_asset_names_cache();
    void save_asset_names_cache();
    void convert_trades_dividends_to_base_currency();
    double _resolve_fx(const std::string& currency, const std::optional<double>& fx, Day day) const;
    void load_assets(bool base_pass);
    std::shared_ptr<const Asset> build_asset(const Instrument& instrument, bool base_pass);
    std::string asset_name(const std::string& market_symbol);
    void group_assets();

    std::vector<TradeRecord> trades_;
    std::vector<IncomeRecord> dividends_;
    AssetMap assets_base_currency_;
    AssetMap assets_original_currency_;
    std::string base_currency_;
    DayTable historical_prices_;
    DayTable historical_fx_;
    std::vector<TradeRecord> trades_base_;
    std::vector<IncomeRecord> dividends_base_;
    std::map<std::string, std::string> asset_names_;
    NameSource names_;
    std::mutex asset_names_lock_;
    ProgressSink progress_;
    unsigned workers_;
    std::shared_ptr<const PortfolioGroup> total_group_base_currency_;
    ExchangeGroups group_by_exchanges_;
};

// The exact text of the instrument-name file: keys sorted, ASCII only, "{}" when empty.
std::string format_asset_names(const std::map<std::string, std::string>& names);

}  // namespace quillbrook
