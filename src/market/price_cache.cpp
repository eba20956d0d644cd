/*
 * Keeps a SQLite file of daily closes and FX rates that each refresh rewrites whole and that
 * readers load back as wide day tables. fetch_and_save asks the market client for the closes of
 * the market symbols and the supported FX pairs from an inception day. It spreads them over every
 * calendar day up to the clock's today, carrying the last close forward. Then, in one exclusive
 * transaction, it empties both tables, inserts every cell in long (day, name, close) form and
 * stamps cache_meta. load reads both tables back in one read transaction. A process-wide flag lets
 * only one refresh run at a time, and the client and the clock can be replaced under a lock.
 */
#include "market/price_cache.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <SQLiteCpp/Transaction.h>
#include <spdlog/spdlog.h>

#include "market/error_text.h"
#include "market/symbols.h"
#include "market/yahoo_client.h"
#include "storage/paths.h"
#include "storage/reference.h"

namespace quillbrook::price_cache {

namespace {

// True while a refresh runs in this process; guarded by `_fetching_lock`.
bool _fetching = false;
std::mutex _fetching_lock;

std::mutex seams_lock;  // guards the two seams below
// When set, market_client returns this instead of the default client.
std::shared_ptr<MarketDataClient> client_override;
// Made on first use from the environment's options, and made again when their chart base changes.
std::shared_ptr<YahooClient> default_client;
// When set, clock() returns this instead of the system clock.
std::shared_ptr<const Clock> clock_override;

// Each connection waits up to this many milliseconds on a locked database before the busy error is
// raised.
constexpr int BUSY_TIMEOUT_MS = 5000;

// Larger pages suit a cache of a few million short rows written and read whole; the size
// only takes effect on a new, empty database file.
const char* const SCHEMA =
    "PRAGMA page_size=16384;"
    "CREATE TABLE IF NOT EXISTS prices ("
    " date TEXT NOT NULL, symbol TEXT NOT NULL, close REAL,"
    " PRIMARY KEY (date, symbol)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS fx ("
    " date TEXT NOT NULL, pair TEXT NOT NULL, close REAL,"
    " PRIMARY KEY (date, pair)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS cache_meta ("
    " key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// Zero-padded YYYY-MM-DD, such as 2024-01-05; this text is the stored date key, and its string
// order matches day order.
std::string day_text(Day day) {
    const std::chrono::year_month_day ymd{day};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

// "2024-01-05" as a day; anything else throws.
Day parse_day_text(const char* text) {
    // Reads `count` decimal digits starting at `from`, and throws on any other character.
    auto digits = [&](int from, int count) {
        int v = 0;
        for (int i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9') throw std::runtime_error(std::string("bad day in the price cache: ") + text);
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    // The length is checked before any digit is read, so the lambda never reads past the
    // terminating null.
    if (std::char_traits<char>::length(text) != 10 || text[4] != '-' || text[7] != '-')
        throw std::runtime_error(std::string("bad day in the price cache: ") + text);
    const std::chrono::year_month_day ymd{std::chrono::year{digits(0, 4)},
                                          std::chrono::month{static_cast<unsigned>(digits(5, 2))},
                                          std::chrono::day{static_cast<unsigned>(digits(8, 2))}};
    // Rejects impossible dates such as 2023-02-30, which pass the digit checks.
    if (!ymd.ok()) throw std::runtime_error(std::string("bad day in the price cache: ") + text);
    return Day{ymd};
}

// Writes the shortest text that reads back as the same double, so last_updated returns exactly the
// stored time.
std::string number_text(double value) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc{}) throw std::runtime_error("cannot write the time of the refresh");
    return std::string(buf, end);
}

std::string join(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

using StatementPtr = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// Prepares through the C API so that a statement with any number of placeholders can be bound,
// stepped and reset repeatedly; the pointer finalizes it.
StatementPtr prepare(SQLite::Database& db, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (const int rc = sqlite3_prepare_v2(db.getHandle(), sql.c_str(), -1, &raw, nullptr); rc != SQLITE_OK)
        throw SQLite::Exception(db.getHandle(), rc);
    return StatementPtr(raw, &sqlite3_finalize);
}

// Inserts every cell of `table` as a (day, name, close) row, day after day and name after
// name (the key's order, so each row lands at the end of the table's tree). One prepared
// statement carries a batch of rows per step; a last, shorter batch gets its own.
void insert_long_form(SQLite::Database& db, const std::string& table_name, const std::string& name_column,
                      const DayTable& table, const std::vector<std::string>& day_texts) {
    // One full batch binds 64 × 3 = 192 parameters.
    constexpr std::size_t BATCH_ROWS = 64;
    const auto& names = table.column_names();
    const std::size_t total = table.rows() * names.size();
    // With no rows or no names there is nothing to insert, and a statement for zero rows would not
    // be valid SQL.
    if (total == 0) return;
    auto statement_for = [&](std::size_t rows) {
        std::string sql = "INSERT INTO " + table_name + " (date, " + name_column + ", close) VALUES ";
        for (std::size_t i = 0; i < rows; ++i) sql += i ? ",(?,?,?)" : "(?,?,?)";
        return prepare(db, sql);
    };
    auto check = [&](int rc) {
        if (rc != SQLITE_OK && rc != SQLITE_DONE) throw SQLite::Exception(db.getHandle(), rc);
    };

    std::vector<std::size_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });

    // A table smaller than one batch gets a statement of its own size from the start. Example: 3
    // days × 50 names = 150 cells give two full steps of 64, then a last statement of 22 rows.
    std::size_t capacity = std::min(BATCH_ROWS, total);
    StatementPtr batch = statement_for(capacity);
    StatementPtr last(nullptr, &sqlite3_finalize);
    sqlite3_stmt* stmt = batch.get();
    std::size_t filled = 0;
    std::size_t remaining = total;
    for (std::size_t row = 0; row < table.rows(); ++row) {
        const std::string& day = day_texts[row];
        for (std::size_t c : order) {
            // Parameters are numbered from 1, three per row: the row in slot 2 of a batch uses 7,
            // 8 and 9.
            const int p = static_cast<int>(filled * 3);
            // SQLITE_STATIC binds without copying, which requires day_texts and the table's names
            // to stay in place until the statement is stepped.
            check(sqlite3_bind_text(stmt, p + 1, day.data(), static_cast<int>(day.size()), SQLITE_STATIC));
            check(sqlite3_bind_text(stmt, p + 2, names[c].data(), static_cast<int>(names[c].size()), SQLITE_STATIC));
            const double v = table.column_at(c)[row];
            // NaN is stored as SQL NULL, and read_wide turns NULL back into NaN.
            check(std::isnan(v) ? sqlite3_bind_null(stmt, p + 3) : sqlite3_bind_double(stmt, p + 3, v));
            --remaining;
            // Only a full batch is stepped; reset keeps the bindings, and every slot is bound
            // again before the next step.
            if (++filled < capacity) continue;
            check(sqlite3_step(stmt));
            check(sqlite3_reset(stmt));
            filled = 0;
            // When fewer cells remain than a batch holds, a statement of exactly that many rows
            // takes over, so no step runs with stale slots. With 150 cells, 86 remain after the
            // first step and 22 after the second.
            if (remaining > 0 && remaining < capacity) {
                capacity = remaining;
                last = statement_for(capacity);
                stmt = last.get();
            }
        }
    }
}

// A long table (day, name, close) as a wide DayTable over the days from its first to its last.
DayTable read_wide(SQLite::Database& db, const std::string& table, const std::string& name_column) {
    // MIN and MAX over the text keys give the first and last days, because zero-padded dates sort
    // like days; an empty table gives NULL and an empty DayTable.
    SQLite::Statement range(db, "SELECT MIN(date), MAX(date) FROM " + table);
    if (!range.executeStep() || range.getColumn(0).isNull()) return DayTable{};
    const Day first = parse_day_text(range.getColumn(0).getText());
    const Day last = parse_day_text(range.getColumn(1).getText());
    // One row for each calendar day, both ends included: 2024-01-01 to 2024-01-03 gives 3.
    const auto rows = static_cast<std::size_t>((last - first).count() + 1);

    std::vector<std::string> names;
    std::vector<std::vector<double>> columns;
    std::unordered_map<std::string, std::size_t> index;
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // Row order affects only speed, not the result: the row index is recomputed whenever the day
    // text changes, and a name at an unexpected position falls back to the hash map.
    StatementPtr all = prepare(db, "SELECT date, " + name_column + ", close FROM " + table);
    sqlite3_stmt* stmt = all.get();
    // The view points into SQLite's buffer and is valid only until the next step; NULL gives an
    // empty view.
    auto text = [&](int i) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))) : std::string_view();
    };
    std::string current_day;
    std::size_t row = 0;
    std::size_t expected = 0;  // rows come grouped by day, names in the same order each day
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const std::string_view day = text(0);
        if (day != current_day) {
            // Copied, because `day` points into the buffer that the next step replaces.
            current_day.assign(day);
            row = static_cast<std::size_t>((parse_day_text(current_day.c_str()) - first).count());
            expected = 0;
        }
        const std::string_view name = text(1);
        std::size_t c;
        // When each day repeats the same name order, the name after the previous one matches here
        // without a hash lookup.
        if (expected < names.size() && names[expected] == name) {
            c = expected;
        } else {
            // A name seen for the first time gets a new all-NaN column, so days without a row for
            // it stay missing.
            auto [it, added] = index.try_emplace(std::string(name), names.size());
            if (added) {
                names.emplace_back(name);
                columns.emplace_back(rows, nan);
            }
            c = it->second;
        }
        expected = c + 1;
        // A NULL close leaves NaN in place.
        if (sqlite3_column_type(stmt, 2) != SQLITE_NULL) columns[c][row] = sqlite3_column_double(stmt, 2);
    }
    if (rc != SQLITE_DONE) throw SQLite::Exception(db.getHandle(), rc);

    // Columns are added in name order, whatever order they were first met in.
    std::vector<std::size_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    DayTable out(first, rows);
    for (std::size_t i : order) out.add_column(names[i], std::move(columns[i]));
    return out;
}

// Clears `_fetching` when the refresh ends, however it ends.
struct FetchingGuard {
    ~FetchingGuard() {
        std::lock_guard lock(_fetching_lock);
        _fetching = false;
    }
};

// Reports false instead of throwing on a filesystem error, for the noexcept readers below.
bool exists_quietly(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec) && !ec;
}

}  // namespace

// Created on demand by setup and _ensure_schema.
std::filesystem::path CACHE_DIR() { return APP_DATA_DIR() / "price_cache"; }
std::filesystem::path CACHE_DB() { return CACHE_DIR() / "cache.db"; }

// Opens the file read-write, creating it only when `create` is set; a missing file otherwise makes
// the constructor throw.
std::unique_ptr<SQLite::Database> _open(bool create) {
    // Each connection stays on the thread that opened it, so SQLite's own locking is not needed.
    const int flags = SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX | (create ? SQLite::OPEN_CREATE : 0);
    auto db = std::make_unique<SQLite::Database>(CACHE_DB().string(), flags, BUSY_TIMEOUT_MS);
    // The page size must be chosen before the file turns to WAL; on an existing file it does nothing.
    db->exec("PRAGMA page_size=16384");
    // In WAL mode, readers keep seeing the last committed refresh while a refresh writes.
    db->exec("PRAGMA journal_mode=WAL");
    return db;
}

// CREATE TABLE IF NOT EXISTS leaves existing tables and rows untouched.
void _ensure_schema() {
    std::filesystem::create_directories(CACHE_DIR());
    auto db = _open();
    db->exec(SCHEMA);
}

// Like _ensure_schema, but on a plain connection that sets no WAL mode; any failure is only logged
// at debug level and never reaches the caller.
void setup() noexcept {
    try {
        std::filesystem::create_directories(CACHE_DIR());
        SQLite::Database db(CACHE_DB().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS);
        db.exec(SCHEMA);
    } catch (...) {
        spdlog::debug("price cache set-up skipped: {}", describe_current_exception());
    }
}

// True only when the file exists and prices holds at least one row; a file without the table makes
// the query throw, which gives false.
bool is_ready() noexcept {
    try {
        if (!exists_quietly(CACHE_DB())) return false;
        auto db = _open(false);
        SQLite::Statement q(*db, "SELECT EXISTS (SELECT 1 FROM prices)");
        return q.executeStep() && q.getColumn(0).getInt() > 0;
    } catch (...) {
        return false;
    }
}

bool is_fetching() noexcept {
    std::lock_guard lock(_fetching_lock);
    return _fetching;
}

// The time of the last refresh in epoch seconds, or 0 when there is no file, no stamp, or a stamp
// that is not one finite number.
double last_updated() noexcept {
    try {
        if (!exists_quietly(CACHE_DB())) return 0.0;
        auto db = _open(false);
        SQLite::Statement q(*db, "SELECT value FROM cache_meta WHERE key = 'last_updated'");
        if (!q.executeStep()) return 0.0;
        const std::string text = q.getColumn(0).getString();
        double value = 0.0;
        const char* begin = text.data();
        const char* end = begin + text.size();
        while (begin < end && *begin == ' ') ++begin;
        while (end > begin && end[-1] == ' ') --end;
        // Surrounding spaces are trimmed first because from_chars accepts no whitespace; trailing
        // text, as in "12abc", makes the whole stamp unreadable rather than 12.
        const auto [ptr, ec] = std::from_chars(begin, end, value);
        if (ec != std::errc{} || ptr != end || !std::isfinite(value)) return 0.0;
        return value;
    } catch (...) {
        return 0.0;
    }
}

// Spreads closes given on trading days over every calendar day from `first` to `last`; each day
// takes the latest non-missing close on or before it.
DayTable lay_on_calendar(const DailyCloses& closes, const std::vector<std::string>& columns, Day first, Day last) {
    const auto span = (last - first).count() + 1;
    // A `last` before `first` gives a table with no rows.
    const std::size_t rows = span > 0 ? static_cast<std::size_t>(span) : 0;
    DayTable out(first, rows);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& name : columns) {
        const std::vector<double>* source = closes.column(name);
        // When exactly one column is requested and exactly one comes back, that column is used
        // even if its name differs.
        if (!source && columns.size() == 1 && closes.closes.size() == 1) source = &closes.closes.front();
        // A requested name absent from the answer gets no column at all.
        if (!source) continue;
        std::vector<double> values(rows, nan);
        double carried = nan;
        const auto& days = closes.days;
        // Closes before the first day stay out, so a weekend start has no Friday close.
        std::size_t t = static_cast<std::size_t>(std::lower_bound(days.begin(), days.end(), first) - days.begin());
        for (std::size_t r = 0; r < rows; ++r) {
            const Day d = first + std::chrono::days{static_cast<long>(r)};
            // Example: closes on Friday the 5th and Monday the 8th, with `first` on Saturday the
            // 6th, give NaN on Saturday and Sunday and Monday's close from Monday on; a NaN close
            // keeps the one carried before it.
            for (; t < days.size() && days[t] <= d; ++t)
                if (t < source->size() && !std::isnan((*source)[t])) carried = (*source)[t];
            values[r] = carried;
        }
        out.add_column(name, std::move(values));
    }
    return out;
}

// Returns false at once while another refresh runs, false after logging when any step throws, and
// true only after the commit.
bool fetch_and_save(const std::vector<std::string>& all_symbols, Day inception_date) {
    {
        std::lock_guard lock(_fetching_lock);
        // The check and the set happen under one lock, so two threads cannot both start a refresh.
        if (_fetching) return false;
        _fetching = true;
    }
    // Made after the flag is set, so every later return or exception clears it.
    FetchingGuard guard;
    try {
        const std::vector<std::string> symbols = market_symbols(all_symbols);
        const Day inception = inception_date;
        auto client = market_client();
        const DailyCloses price_answer = client->daily_closes(symbols, inception);
        // Today is read once and bounds both tables, so prices and rates cover the same days.
        const Day today = clock()->today();
        const DayTable prices = lay_on_calendar(price_answer, symbols, inception, today);
        const DailyCloses fx_answer = client->daily_closes(SUPPORTED_FX_PAIRS, inception);
        const DayTable rates = lay_on_calendar(fx_answer, SUPPORTED_FX_PAIRS, inception, today);

        std::vector<std::string> day_texts;
        day_texts.reserve(prices.rows());
        // The day texts come from the price rows and are reused for the rates, which have the same
        // rows because both tables run from inception to the same today.
        for (std::size_t r = 0; r < prices.rows(); ++r) day_texts.push_back(day_text(prices.day(r)));

        _ensure_schema();
        auto db = _open();
        // Durable enough for a cache that the next refresh rebuilds anyway; WAL keeps it whole.
        db->exec("PRAGMA synchronous=NORMAL");
        db->exec("PRAGMA cache_size=-65536");  // 64 MiB for the rewrite, so pages are not read back
        db->exec("PRAGMA journal_size_limit=16777216");  // the log shrinks back after the rewrite
        // EXCLUSIVE takes the write lock at once, so no other writer interleaves between the
        // deletes and the inserts; WAL readers see the previous refresh until the commit.
        SQLite::Transaction tx(*db, SQLite::TransactionBehavior::EXCLUSIVE);
        // Everything is replaced, so symbols that are no longer requested leave no rows behind.
        db->exec("DELETE FROM prices");
        db->exec("DELETE FROM fx");
        insert_long_form(*db, "prices", "symbol", prices, day_texts);
        insert_long_form(*db, "fx", "pair", rates, day_texts);
        // OR REPLACE overwrites each key's previous stamp.
        SQLite::Statement meta(*db, "INSERT OR REPLACE INTO cache_meta (key, value) VALUES (?, ?)");
        const std::pair<const char*, std::string> stamps[] = {
            {"last_updated", number_text(clock()->now_seconds())},
            {"inception_date", day_text(inception)},
            {"symbols", join(all_symbols, ",")},
        };
        for (const auto& [key, value] : stamps) {
            meta.bind(1, key);
            meta.bind(2, value);
            meta.exec();
            // Reset lets the same prepared statement run again for the next key.
            meta.reset();
        }
        tx.commit();  // an exception before this rolls back in the transaction's destructor
        return true;
    } catch (...) {
        spdlog::error("price_cache.fetch_and_save failed: {}", describe_current_exception());
        return false;
    }
}

// Opens without create, so a missing cache file makes this throw.
std::pair<PriceTable, FxTable> load() {
    auto db = _open(false);
    // One read transaction, so both tables come from the same refresh.
    SQLite::Transaction read(*db, SQLite::TransactionBehavior::DEFERRED);
    PriceTable prices = read_wide(*db, "prices", "symbol");
    FxTable rates = read_wide(*db, "fx", "pair");
    // The commit only ends the read transaction; nothing was written.
    read.commit();
    return {std::move(prices), std::move(rates)};
}

// Passing null makes market_client fall back to the default client.
void set_market_client(std::shared_ptr<MarketDataClient> client) {
    std::lock_guard lock(seams_lock);
    client_override = std::move(client);
}

// A set override wins; otherwise one default client is shared and kept as long as its chart base
// matches the environment's.
std::shared_ptr<MarketDataClient> market_client() {
    std::lock_guard lock(seams_lock);
    if (client_override) return client_override;
    // Made again when QUILLBROOK_MARKET_URL has changed since.
    auto options = YahooClientOptions::from_environment();
    if (!default_client || default_client->options().chart_base != options.chart_base)
        default_client = std::make_shared<YahooClient>(std::move(options));
    return default_client;
}

// Passing null makes clock() fall back to the system clock.
void set_clock(std::shared_ptr<const Clock> c) {
    std::lock_guard lock(seams_lock);
    clock_override = std::move(c);
}

std::shared_ptr<const Clock> clock() {
    std::lock_guard lock(seams_lock);
    if (clock_override) return clock_override;
    // One SystemClock for the whole process, made on first use.
    static const auto system = std::make_shared<const SystemClock>();
    return system;
}

}  // namespace quillbrook::price_cache
