#pragma once
// The price cache: daily closes of every instrument of the ledger and daily rates of the
// supported FX pairs, on a gap-free calendar, in the SQLite database price_cache/cache.db of
// the data folder. A refresh replaces the whole contents in one transaction; readers see
// either the old or the new contents.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "engine/day_table.h"
#include "market/clock.h"
#include "market/market_client.h"
#include "storage/records.h"

namespace quillbrook {

using PriceTable = DayTable;  // one column per market symbol: that day's close in its own currency
using FxTable = DayTable;     // one column per FX pair symbol: quote units per base unit

namespace price_cache {

std::filesystem::path CACHE_DIR();  // APP_DATA_DIR / "price_cache"
std::filesystem::path CACHE_DB();   // CACHE_DIR / "cache.db"

// Start-up: the folder and the three tables, failures ignored.
void setup() noexcept;

// True when the cache file exists and `prices` holds a row. Never fails, never creates the file.
bool is_ready() noexcept;
// Whether a refresh is running in this process.
bool is_fetching() noexcept;
// The "last_updated" stamp in seconds since the Unix epoch; 0.0 when there is none or on any failure.
double last_updated() noexcept;

// Downloads the closes of `all_symbols` (full symbols, sorted and unique) and the FX rates
// from `inception_date`, lays them on the calendar from that day through today and replaces
// the cache contents. False at once when a refresh is already running; false (logged) when
// this one fails, leaving the previous contents and stamps as they were.
bool fetch_and_save(const std::vector<std::string>& all_symbols, Day inception_date);

// The whole cache as (prices, FX rates). Throws on failure.
std::pair<PriceTable, FxTable> load();

// A connection to CACHE_DB in WAL mode with a 5-second busy timeout. Without `create`, a
// missing file is an error instead of being created.
std::unique_ptr<SQLite::Database> _open(bool create = true);
// CACHE_DIR with its parents and the three tables, when absent.
void _ensure_schema();

// Every calendar day from `first` through `last`, each carrying the latest present close on
// or before it (closes before `first` are not looked at); missing before a column's first close. Columns are taken by the names in
// `columns`; a single answered column for a single name stands for that name; names the
// answer lacks are left out.
DayTable lay_on_calendar(const DailyCloses& closes, const std::vector<std::string>& columns, Day first, Day last);

// Seams: the market-data client (by default a YahooClient configured from the environment)
// and the clock. Passing nullptr restores the default.
void set_market_client(std::shared_ptr<MarketDataClient> client);
std::shared_ptr<MarketDataClient> market_client();
void set_clock(std::shared_ptr<const Clock> clock);
std::shared_ptr<const Clock> clock();

}  // namespace price_cache
}  // namespace quillbrook
