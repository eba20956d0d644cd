#pragma once
// The ledger database: two tables, whole-table reads and rewrites.

#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "storage/record_table.h"
#include "storage/records.h"

namespace quillbrook {

extern const std::vector<std::string> _TRADES_COLS;
extern const std::vector<std::string> _INCOMES_COLS;
extern const std::vector<std::string> _TEXT_COLS;
bool is_text_column(const std::string& name);

// A connection to DB_FILE in WAL mode with a 5-second busy timeout.
std::unique_ptr<SQLite::Database> _open();

void init_db();
void _migrate_from_csv();
bool has_trades() noexcept;

std::vector<TradeRecord> read_trades();
std::vector<IncomeRecord> read_incomes();

// Replace the whole table with the rows, in order. Columns of the table that the input
// lacks take their default; other columns are ignored. Rolls back and rethrows on failure.
void write_trades(const RecordTable& rows);
void write_incomes(const RecordTable& rows);
// Both tables in one transaction (an income together with the purchase it paid for).
void write_incomes_and_trades(const RecordTable& incomes, const RecordTable& trades);

// Test seam: forget that the ledger was initialised in this process.
void _reset_initialized_for_testing();

}  // namespace quillbrook
