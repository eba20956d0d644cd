/*
 * Tests the SQLite-backed ledger. write_trades replaces the whole trades table all or nothing, and
 * read_trades returns rows ordered by date text, then by id. init_db creates the tables and
 * imports legacy CSV files from the data folder into any empty table. A read or write after a
 * failed init_db runs it again. _reset_initialized_for_testing makes the next init_db redo its
 * start-up work, as on a later program start.
 */
#include <SQLiteCpp/Database.h>

#include <thread>

#include "storage/csv.h"
#include "storage/db.h"
#include "temp_data_dir.h"

namespace quillbrook {
namespace {

using testing::DataDirTest;
using testing::write_text;

// Uses the full _TRADES_COLS header, so each row must follow that column order.
RecordTable trade_rows(const std::vector<std::vector<Cell>>& rows) {
    RecordTable t;
    t.columns = _TRADES_COLS;
    t.rows = rows;
    return t;
}

// Cells follow _TRADES_COLS order: date, ticker, exchange, currency, fx, type, quantity, price,
// fees, note; fx defaults to missing.
std::vector<Cell> trade(const std::string& date, const std::string& ticker, Cell fx = {}, Cell quantity = 10.0,
                        Cell note = std::string("n")) {
    return {date, ticker, std::string("US"), std::string("USD"), fx, std::string("BUY"), quantity, 1.5, 0.25, note};
}

class LedgerTest : public DataDirTest {};

// has_trades follows the row count, and rewriting with no rows empties the table.
TEST_F(LedgerTest, EmptyTableAndEmptyRewrite) {
    init_db();
    EXPECT_TRUE(read_trades().empty());
    EXPECT_FALSE(has_trades());
    write_trades(trade_rows({trade("2024-01-05", "A")}));
    EXPECT_TRUE(has_trades());
    write_trades(trade_rows({}));
    EXPECT_TRUE(read_trades().empty());
}

// Rows with the same date keep insertion order through rising ids. A rewrite gives every row a new
// id above any used before, and these ids are consecutive in insert order.
TEST_F(LedgerTest, RowsComeBackByDateThenIdWithNewIdsAfterEachRewrite) {
    write_trades(trade_rows({trade("2024-02-01", "LATE"), trade("2024-01-05", "FIRST"), trade("2024-01-05", "SECOND")}));
    auto first = read_trades();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].ticker, "FIRST");
    EXPECT_EQ(first[1].ticker, "SECOND");
    EXPECT_EQ(first[2].ticker, "LATE");
    EXPECT_LT(first[0].id, first[1].id);
    const auto max_before = std::max({first[0].id, first[1].id, first[2].id});

    write_trades(trade_rows({trade("2024-01-05", "A"), trade("2024-01-05", "B")}));
    auto second = read_trades();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_GT(second[0].id, max_before);
    EXPECT_EQ(second[1].id, second[0].id + 1);
}

// A missing note reads back as an empty string, and a missing fx as an empty optional.
TEST_F(LedgerTest, MissingNoteAndFxTakeDefaults) {
    write_trades(trade_rows({trade("2024-01-05", "A", Cell{}, 10.0, Cell{}), trade("2024-01-06", "B", 1.25)}));
    auto rows = read_trades();
    EXPECT_EQ(rows[0].note, "");
    EXPECT_FALSE(rows[0].fx);
    EXPECT_EQ(rows[1].fx, 1.25);
    // Columns not supplied at all take their defaults too.
    RecordTable narrow;
    // Columns are matched by name: this table has them in another order, leaves out fx and note,
    // and has an extra unknown column that is dropped.
    narrow.columns = {"ticker", "date", "exchange", "currency", "type", "quantity", "price", "fees", "unknown"};
    narrow.rows.push_back({std::string("Z"), std::string("2024-03-01"), std::string("AX"), std::string("AUD"),
                           std::string("SELL"), 2.0, 3.0, 0.0, std::string("ignored")});
    write_trades(narrow);
    rows = read_trades();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ticker, "Z");
    EXPECT_EQ(rows[0].note, "");
    EXPECT_FALSE(rows[0].fx);
    EXPECT_EQ(rows[0].quantity, 2.0);
}

// Even the ids stay as they were, so the delete and the inserts that reach the failing row are
// undone together.
TEST_F(LedgerTest, FailedRewriteLeavesTableAsItWas) {
    write_trades(trade_rows({trade("2024-01-05", "KEEP1"), trade("2024-01-06", "KEEP2")}));
    const auto before = read_trades();
    // A missing quantity in the middle of the rows violates NOT NULL.
    EXPECT_ANY_THROW(write_trades(trade_rows({trade("2024-01-01", "X"), trade("2024-01-02", "Y", Cell{}, Cell{}),
                                              trade("2024-01-03", "Z")})));
    const auto after = read_trades();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].id, before[0].id);
    EXPECT_EQ(after[1].ticker, "KEEP2");
    // A text where a number belongs fails the same way.
    EXPECT_ANY_THROW(write_trades(trade_rows({trade("2024-01-01", "X", Cell{}, std::string("ten"))})));
    EXPECT_EQ(read_trades().size(), 2u);
}

// has_trades is false both for a database with no trades table and for a data folder that does not
// exist yet.
TEST_F(LedgerTest, HasTradesWithoutTableIsFalse) {
    { SQLite::Database db(DB_FILE().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); }
    EXPECT_FALSE(has_trades());
    set_app_data_dir(root / "elsewhere" / "deeper");
    EXPECT_FALSE(has_trades());
}

// Legacy files go only into empty tables. Dates are stored unchanged, so 05/01/2024 sorts ahead of
// 2024-01-02 as text, and the legacy imputation column fills tax_credit.
TEST_F(LedgerTest, LegacyImportOnceIntoEmptyTablesAgainWhenEmptied) {
    write_text(data / "trades.csv",
               "date,ticker,exchange,currency,fx,type,quantity,price,fees,note\n"
               "05/01/2024,0050,TW,TWD,,BUY,1000,130.5,20,\n"
               "2024-01-02,NA,US,USD,1.5,SELL,5,10,1,\"x, y\"\n");
    write_text(data / "incomes.csv",
               "date,ticker,exchange,currency,fx,amount,imputation,fees,note\n"
               "2024-03-01,BHP,AX,AUD,,100,12.5,0,\n");
    init_db();
    auto trades = read_trades();
    ASSERT_EQ(trades.size(), 2u);
    EXPECT_EQ(trades[0].date, "05/01/2024");  // imported unchanged; sorted as text
    EXPECT_EQ(trades[0].ticker, "0050");
    EXPECT_EQ(trades[0].note, "");
    EXPECT_FALSE(trades[0].fx);
    EXPECT_EQ(trades[1].ticker, "NA");
    EXPECT_EQ(trades[1].note, "x, y");
    auto incomes = read_incomes();
    ASSERT_EQ(incomes.size(), 1u);
    EXPECT_EQ(incomes[0].tax_credit, 12.5);

    // A later start with rows present imports nothing.
    _reset_initialized_for_testing();
    init_db();
    EXPECT_EQ(read_trades().size(), 2u);

    // The user empties the table; the next start imports the file again.
    write_trades(trade_rows({}));
    _reset_initialized_for_testing();
    init_db();
    EXPECT_EQ(read_trades().size(), 2u);
    EXPECT_EQ(read_incomes().size(), 1u);
}

// Without a note column, init_db throws, and each later read or write retries and throws again;
// once the file is corrected, the next read imports the row.
TEST_F(LedgerTest, LegacyFileWithoutNoteColumnFailsEveryTimeUntilFixed) {
    write_text(data / "trades.csv", "date,ticker,exchange,currency,fx,type,quantity,price,fees\n"
                                    "2024-01-02,A,US,USD,,BUY,5,10,1\n");
    EXPECT_THROW(init_db(), std::runtime_error);
    EXPECT_ANY_THROW(read_trades());
    EXPECT_ANY_THROW(write_trades(trade_rows({})));
    write_text(data / "trades.csv", "date,ticker,exchange,currency,fx,type,quantity,price,fees,note\n"
                                    "2024-01-02,A,US,USD,,BUY,5,10,1,\n");
    EXPECT_EQ(read_trades().size(), 1u);
}

// A failed incomes import does not undo trades already imported; after incomes.csv is cut down to
// its header, the next read finds the one trade.
TEST_F(LedgerTest, IncomesImportFailureKeepsImportedTrades) {
    write_text(data / "trades.csv", "date,ticker,exchange,currency,fx,type,quantity,price,fees,note\n"
                                    "2024-01-02,A,US,USD,,BUY,5,10,1,\n");
    write_text(data / "incomes.csv", "date,ticker,exchange,currency,fx,amount,tax_credit,fees,note\n"
                                     "2024-03-01,BHP,AX,AUD,,,0,0,\n");  // missing amount
    EXPECT_ANY_THROW(init_db());
    write_text(data / "incomes.csv", "date,ticker,exchange,currency,fx,amount,tax_credit,fees,note\n");
    EXPECT_EQ(read_trades().size(), 1u);
}

// Exactly 200 incomes afterwards shows that no thread imported a second copy.
TEST_F(LedgerTest, ConcurrentRetriesImportOnce) {
    // A broken incomes file fails the start; once mended, racing threads must import it once.
    write_text(data / "incomes.csv", "date,ticker\n");
    EXPECT_ANY_THROW(init_db());
    std::string rows = "date,ticker,exchange,currency,fx,amount,tax_credit,fees,note\n";
    for (int i = 0; i < 200; ++i) rows += "2024-03-01,BHP,AX,AUD,,100,0,0,\n";
    write_text(data / "incomes.csv", rows);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] {
            // Errors inside a thread are swallowed, so only the final row count decides the test.
            try {
                init_db();
            } catch (...) {
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(read_incomes().size(), 200u);
}

TEST_F(LedgerTest, ConnectionsUseWal) {
    init_db();
    auto db = _open();
    SQLite::Statement q(*db, "PRAGMA journal_mode");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "wal");
}

}  // namespace
}  // namespace quillbrook
