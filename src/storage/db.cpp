/*
 * Keeps the ledger's trades and incomes in an SQLite database. init_db creates the schema once per
 * process, guarded by an atomic flag and a mutex, then imports legacy trades.csv and incomes.csv
 * into empty tables; the read functions and rewrite call it first. Reads return whole tables
 * ordered by date, then id. Writes delete and reinsert whole tables inside one exclusive
 * transaction through rewrite and replace_rows, with bind_cell turning each RecordTable cell into
 * the SQL value its column needs. Each call opens its own connection through _open.
 */
#include "storage/db.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <sstream>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <spdlog/spdlog.h>

#include "storage/csv.h"
#include "storage/paths.h"

namespace quillbrook {

namespace fs = std::filesystem;

// Column orders of the two tables without id; they drive the legacy import and choose which input
// columns a rewrite inserts.
const std::vector<std::string> _TRADES_COLS = {"date", "ticker", "exchange", "currency", "fx",
                                               "type", "quantity", "price",  "fees",     "note"};
const std::vector<std::string> _INCOMES_COLS = {"date", "ticker",     "exchange", "currency", "fx",
                                                "amount", "tax_credit", "fees",   "note"};
// Columns bound as text; bind_cell treats every other column as numeric.
const std::vector<std::string> _TEXT_COLS = {"date", "note", "type", "ticker", "currency", "exchange"};

namespace {

// fx is the only numeric column that allows NULL, and note defaults to empty text; IF NOT EXISTS
// lets init_db run this against an existing file.
const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS trades (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    date TEXT NOT NULL,
    ticker TEXT NOT NULL,
    exchange TEXT NOT NULL,
    currency TEXT NOT NULL,
    fx REAL,
    type TEXT NOT NULL,
    quantity REAL NOT NULL,
    price REAL NOT NULL,
    fees REAL NOT NULL,
    note TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS incomes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    date TEXT NOT NULL,
    ticker TEXT NOT NULL,
    exchange TEXT NOT NULL,
    currency TEXT NOT NULL,
    fx REAL,
    amount REAL NOT NULL,
    tax_credit REAL NOT NULL,
    fees REAL NOT NULL,
    note TEXT NOT NULL DEFAULT ''
);
)sql";

std::mutex init_mutex;
// Set only after schema and migration succeed, so an initialisation that throws is tried again on
// the next call.
std::atomic<bool> _initialized{false};

std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

// Binds one cell: a missing text becomes empty text, a missing number NULL.
void bind_cell(SQLite::Statement& stmt, int index, const std::string& column, const Cell& cell) {
    const bool text = is_text_column(column);
    // Text in a numeric column is parsed: "12.5" binds 12.5, empty text or a not-available marker
    // binds NULL, anything else throws naming the column.
    if (const auto* s = std::get_if<std::string>(&cell)) {
        if (text) {
            stmt.bind(index, *s);
        } else if (auto v = parse_decimal(*s)) {
            stmt.bind(index, *v);
        } else if (s->empty() || is_na_marker(*s)) {
            stmt.bind(index);
        } else {
            throw std::invalid_argument("Column '" + column + "' holds '" + *s + "', which is not a number");
        }
    } else if (const auto* d = std::get_if<double>(&cell)) {
        // Numbers in text columns are written with format_number, NaN as empty text; NaN in a
        // numeric column binds NULL.
        if (text)
            stmt.bind(index, std::isnan(*d) ? std::string() : format_number(*d));
        else if (std::isnan(*d))
            stmt.bind(index);
        else
            stmt.bind(index, *d);
    } else {
        // Any other cell binds empty text in a text column and NULL elsewhere.
        if (text)
            stmt.bind(index, std::string());
        else
            stmt.bind(index);
    }
}

// Binary mode keeps the bytes unchanged for the CSV parser.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The table name is pasted into the SQL; callers pass only the fixed table names.
std::int64_t count_rows(SQLite::Database& db, const std::string& table) {
    SQLite::Statement q(db, "SELECT COUNT(*) FROM " + table);
    q.executeStep();
    return q.getColumn(0).getInt64();
}

// Appends the rows of a legacy file to an empty table: every schema column must be present.
void import_legacy(SQLite::Database& db, const std::string& table, const std::vector<std::string>& cols,
                   const fs::path& file) {
    RecordTable rows;
    try {
        // CSV errors are rethrown with the file name in front.
        rows = read_csv_table(read_file(file));
    } catch (const CsvError& e) {
        throw std::runtime_error(file.string() + ": " + e.what());
    }
    // An incomes file with "imputation" but no "tax_credit" column has that column renamed and
    // used as tax_credit.
    if (table == "incomes" && !rows.column("tax_credit")) {
        if (auto imp = rows.column("imputation")) rows.columns[*imp] = "tax_credit";
    }
    std::vector<std::string> missing;
    std::vector<std::size_t> index;
    for (const auto& c : cols) {
        if (auto i = rows.column(c))
            index.push_back(*i);
        else
            missing.push_back(c);
    }
    // Every schema column must be present; extra columns are ignored.
    if (!missing.empty())
        throw std::runtime_error(file.string() + " lacks the column(s) " + join(missing, ", "));

    std::vector<std::string> marks(cols.size(), "?");
    // All rows go in one transaction; if an insert throws, the uncommitted transaction is rolled
    // back when tx is destroyed, leaving the table empty.
    SQLite::Transaction tx(db);
    SQLite::Statement insert(db, "INSERT INTO " + table + " (" + join(cols, ", ") + ") VALUES (" +
                                     join(marks, ", ") + ")");
    for (std::size_t r = 0; r < rows.rows.size(); ++r) {
        for (std::size_t c = 0; c < cols.size(); ++c) {
            const Cell& cell = rows.rows[r][index[c]];
            const int param = static_cast<int>(c + 1);
            // A missing cell binds NULL, so a missing fx stays NULL and a missing required field
            // fails the row; only a missing note goes through bind_cell and becomes empty text.
            if (is_missing(cell) && cols[c] != "note") {
                insert.bind(param);  // NULL: refused by NOT NULL columns, as it should be
            } else {
                bind_cell(insert, param, cols[c], cell);
            }
        }
        try {
            insert.exec();
        } catch (const SQLite::Exception& e) {
            // Row numbers count data rows from 1, the header excluded.
            throw std::runtime_error(file.string() + ", row " + std::to_string(r + 1) + ": " + e.what());
        }
        // Every parameter is bound again for each row, so reset alone readies the next insert.
        insert.reset();
    }
    tx.commit();
}

// Replaces the rows of one table inside a transaction the caller holds.
void replace_rows(SQLite::Database& db, const std::string& table, const std::vector<std::string>& schema_cols,
                  const RecordTable& rows) {
    std::vector<std::string> cols;
    std::vector<std::size_t> index;
    // Input columns outside the schema are dropped; schema columns the input lacks take their
    // default or NULL.
    for (const auto& c : schema_cols) {
        if (auto i = rows.column(c)) {
            cols.push_back(c);
            index.push_back(*i);
        }
    }
    std::vector<std::string> marks(cols.size(), "?");
    const std::string sql = "INSERT INTO " + table + " (" + join(cols, ", ") + ") VALUES (" + join(marks, ", ") + ")";

    // Everything is deleted first; the caller's rollback restores the rows if an insert fails.
    db.exec("DELETE FROM " + table);
    // The statement is skipped only when the input has neither a known column nor a row, so such
    // input just empties the table.
    if (!cols.empty() || !rows.rows.empty()) {
        SQLite::Statement insert(db, sql);
        for (const auto& row : rows.rows) {
            for (std::size_t c = 0; c < cols.size(); ++c)
                bind_cell(insert, static_cast<int>(c + 1), cols[c], row[index[c]]);
            insert.exec();
            insert.reset();
            insert.clearBindings();
        }
    }
}

// Holds references only; each rewrite is built and used within one call.
struct TableRewrite {
    const char* table;
    const std::vector<std::string>& schema_cols;
    const RecordTable& rows;
};

// Every rewrite in one exclusive transaction: all tables change, or none does.
void rewrite(std::initializer_list<TableRewrite> rewrites) {
    init_db();
    auto db = _open();
    // Takes the write lock before the delete, waiting up to the busy timeout set by _open.
    db->exec("BEGIN EXCLUSIVE");
    try {
        for (const auto& r : rewrites) replace_rows(*db, r.table, r.schema_cols, r.rows);
        db->exec("COMMIT");
    } catch (...) {
        // A failed rollback is logged, not thrown, so the original exception is the one rethrown.
        try {
            db->exec("ROLLBACK");
        } catch (const std::exception& e) {
            spdlog::error("rollback of the ledger rewrite failed: {}", e.what());
        }
        throw;
    }
}

std::optional<double> optional_double(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getDouble();
}

std::string text_or_empty(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }

}  // namespace

bool is_text_column(const std::string& name) {
    return std::find(_TEXT_COLS.begin(), _TEXT_COLS.end(), name) != _TEXT_COLS.end();
}

std::unique_ptr<SQLite::Database> _open() {
    // OPEN_CREATE makes the file if absent; 5000 is the busy timeout in milliseconds.
    auto db = std::make_unique<SQLite::Database>(DB_FILE().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                 5000);
    db->exec("PRAGMA journal_mode=WAL");
    return db;
}

// Double-checked: a lock-free read for the common case, then a second check under the mutex so
// only one thread creates the schema and migrates.
void init_db() {
    if (_initialized.load(std::memory_order_acquire)) return;
    std::lock_guard lock(init_mutex);
    if (_initialized.load(std::memory_order_acquire)) return;
    // The folder must exist before SQLite can create the file in it.
    fs::create_directories(APP_DATA_DIR());
    {
        // The schema connection is closed before _migrate_from_csv opens its own.
        auto db = _open();
        db->exec(SCHEMA);
    }
    _migrate_from_csv();
    _initialized.store(true, std::memory_order_release);
}

// Each legacy file is imported only while its table is empty, so a second run after a successful
// import, or over rows written since, does nothing; the files are left in place.
void _migrate_from_csv() {
    const fs::path dir = APP_DATA_DIR();
    auto db = _open();
    const fs::path trades_csv = dir / "trades.csv";
    if (fs::exists(trades_csv) && count_rows(*db, "trades") == 0) {
        import_legacy(*db, "trades", _TRADES_COLS, trades_csv);
        spdlog::info("Imported {} into the ledger", trades_csv.string());
    }
    const fs::path incomes_csv = dir / "incomes.csv";
    if (fs::exists(incomes_csv) && count_rows(*db, "incomes") == 0) {
        import_legacy(*db, "incomes", _INCOMES_COLS, incomes_csv);
        spdlog::info("Imported {} into the ledger", incomes_csv.string());
    }
}

// Does not call init_db; a missing table or an unopenable file reads as no trades.
bool has_trades() noexcept {
    try {
        auto db = _open();
        return count_rows(*db, "trades") > 0;
    } catch (const std::exception& e) {
        spdlog::debug("has_trades: {}", e.what());
        return false;
    } catch (...) {
        return false;
    }
}

std::vector<TradeRecord> read_trades() {
    init_db();
    auto db = _open();
    SQLite::Statement q(*db,
                        "SELECT id, date, ticker, exchange, currency, fx, type, quantity, price, fees, note "
                        "FROM trades ORDER BY date, id");
    std::vector<TradeRecord> rows;
    while (q.executeStep()) {
        TradeRecord t;
        t.id = q.getColumn(0).getInt64();
        t.date = text_or_empty(q.getColumn(1));
        t.ticker = text_or_empty(q.getColumn(2));
        t.exchange = text_or_empty(q.getColumn(3));
        t.currency = text_or_empty(q.getColumn(4));
        // fx is the only nullable numeric column; the others are NOT NULL and are read directly.
        t.fx = optional_double(q.getColumn(5));
        t.type = text_or_empty(q.getColumn(6));
        t.quantity = q.getColumn(7).getDouble();
        t.price = q.getColumn(8).getDouble();
        t.fees = q.getColumn(9).getDouble();
        t.note = text_or_empty(q.getColumn(10));
        rows.push_back(std::move(t));
    }
    return rows;
}

std::vector<IncomeRecord> read_incomes() {
    init_db();
    auto db = _open();
    SQLite::Statement q(*db,
                        "SELECT id, date, ticker, exchange, currency, fx, amount, tax_credit, fees, note "
                        "FROM incomes ORDER BY date, id");
    std::vector<IncomeRecord> rows;
    while (q.executeStep()) {
        IncomeRecord r;
        r.id = q.getColumn(0).getInt64();
        r.date = text_or_empty(q.getColumn(1));
        r.ticker = text_or_empty(q.getColumn(2));
        r.exchange = text_or_empty(q.getColumn(3));
        r.currency = text_or_empty(q.getColumn(4));
        r.fx = optional_double(q.getColumn(5));
        r.amount = q.getColumn(6).getDouble();
        r.tax_credit = q.getColumn(7).getDouble();
        r.fees = q.getColumn(8).getDouble();
        r.note = text_or_empty(q.getColumn(9));
        rows.push_back(std::move(r));
    }
    return rows;
}

void write_trades(const RecordTable& rows) { rewrite({{"trades", _TRADES_COLS, rows}}); }
void write_incomes(const RecordTable& rows) { rewrite({{"incomes", _INCOMES_COLS, rows}}); }
void write_incomes_and_trades(const RecordTable& incomes, const RecordTable& trades) {
    rewrite({{"incomes", _INCOMES_COLS, incomes}, {"trades", _TRADES_COLS, trades}});
}

// Takes the mutex so it cannot interleave with an initialisation in progress.
void _reset_initialized_for_testing() {
    std::lock_guard lock(init_mutex);
    _initialized.store(false);
}

}  // namespace quillbrook
