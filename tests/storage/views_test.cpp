/*
 * Tests the view layer over the ledger. _read_trades and _read_incomes return rows with ISO dates
 * plus a display form, and _write_incomes stores view rows back. trades_table and incomes_table
 * turn views into tables ready for write_csv. _validate_csv checks CSV text against a set of
 * required columns and returns messages. Stored dates may be in any form parse_day accepts, and
 * each is parsed on its own.
 */
#include "storage/csv.h"
#include "storage/views.h"
#include "temp_data_dir.h"

namespace quillbrook {
namespace {

using testing::DataDirTest;

class ViewsTest : public DataDirTest {};

// Each ticker is T plus its date, so a test can find a row's expected date by ticker; fx and note
// are left out.
RecordTable stored_dates(const std::vector<std::string>& dates) {
    RecordTable t;
    t.columns = {"date", "ticker", "exchange", "currency", "type", "quantity", "price", "fees"};
    for (const auto& d : dates)
        t.rows.push_back({d, std::string("T") + d, std::string("US"), std::string("USD"), std::string("BUY"), 1.0, 2.0, 0.0});
    return t;
}

TEST_F(ViewsTest, StoredDatesNormalised) {
    write_trades(stored_dates({"2024-01-05", "01/02/2024", "13/01/2024", "5 Jan 2024", "2024-01-05 10:30:00"}));
    std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"T2024-01-05", {"2024-01-05", "5 Jan 2024"}},
        {"T01/02/2024", {"2024-01-02", "2 Jan 2024"}},
        {"T13/01/2024", {"2024-01-13", "13 Jan 2024"}},
        {"T5 Jan 2024", {"2024-01-05", "5 Jan 2024"}},
        {"T2024-01-05 10:30:00", {"2024-01-05", "5 Jan 2024"}},
    };
    // Rows come back ordered by the stored date text, so expected values are found by ticker
    // rather than by position.
    auto view = _read_trades();
    ASSERT_EQ(view.size(), expected.size());
    for (const auto& row : view) {
        EXPECT_EQ(row.date, expected[row.ticker].first) << row.ticker;
        EXPECT_EQ(row.date_display, expected[row.ticker].second) << row.ticker;
    }
}

// One unreadable stored date makes the whole read throw instead of skipping that row.
TEST_F(ViewsTest, UnreadableStoredDateFailsWholeRead) {
    write_trades(stored_dates({"2024-01-05", "someday"}));
    EXPECT_THROW(_read_trades(), std::runtime_error);
}

// imputation() gives the tax_credit value. to_json writes both, plus date_display, with fx as null
// and whole numbers with .0.
TEST_F(ViewsTest, RoundTripKeepsFieldsAndRenumbers) {
    RecordTable t;
    t.columns = _INCOMES_COLS;
    t.rows.push_back({std::string("5 Jan 2024"), std::string("0050"), std::string("TW"), std::string("TWD"), Cell{},
                      100.0, 12.5, 1.0, std::string("a, \"b\"")});
    write_incomes(t);
    auto view = _read_incomes();
    ASSERT_EQ(view.size(), 1u);
    EXPECT_EQ(view[0].imputation(), 12.5);
    const auto old_id = view[0].id;
    EXPECT_EQ(to_json(view[0]).dump(),
              R"({"id":)" + std::to_string(old_id) +
                  R"(,"date":"2024-01-05","ticker":"0050","exchange":"TW","currency":"TWD","fx":null,"amount":100.0,)"
                  R"("tax_credit":12.5,"fees":1.0,"note":"a, \"b\"","imputation":12.5,"date_display":"5 Jan 2024"})");
    // Writing views back replaces the rows, so ids change, and from then on dates are stored in
    // ISO form.
    _write_incomes(view);
    auto again = _read_incomes();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_GT(again[0].id, old_id);
    EXPECT_EQ(again[0].date, "2024-01-05");
    EXPECT_EQ(again[0].ticker, "0050");
    EXPECT_EQ(again[0].tax_credit, 12.5);
    EXPECT_EQ(again[0].note, "a, \"b\"");
    EXPECT_FALSE(again[0].fx);
    EXPECT_EQ(read_incomes()[0].date, "2024-01-05");  // stored in ISO form now
}

// The download header lists every column even when there are no rows.
TEST_F(ViewsTest, DownloadLayout) {
    RecordTable t;
    t.columns = _TRADES_COLS;
    t.rows.push_back({std::string("2024-01-05"), std::string("0050"), std::string("TW"), std::string("TWD"), Cell{},
                      std::string("BUY"), 10.0, 130.5, 20.0, std::string("a, b")});
    write_trades(t);
    EXPECT_EQ(write_csv(trades_table(_read_trades())),
              "date,ticker,exchange,currency,fx,type,quantity,price,fees,note\n"
              "2024-01-05,0050,TW,TWD,,BUY,10.0,130.5,20.0,\"a, b\"\n");
    write_trades(trades_table({}));
    EXPECT_EQ(write_csv(trades_table(_read_trades())),
              "date,ticker,exchange,currency,fx,type,quantity,price,fees,note\n");
    EXPECT_EQ(write_csv(incomes_table({})), "date,ticker,exchange,currency,fx,amount,tax_credit,fees,note\n");
}

// Missing columns are listed alphabetically in one message; bad columns then get one message each,
// sorted by name. Empty cells and NA are not flagged, and fx is not checked. Every date must match
// the form set by the first one: 2024-01-05 then 05/01/2024 fails, while 13/01/2024 then
// 05/01/2024 passes as day first.
TEST(ValidateCsv, Messages) {
    const std::string header = "date,ticker,exchange,currency,fx,type,quantity,price,fees,note\n";
    struct Case {
        std::string content;
        const std::set<std::string>* required;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {header, &_TRADES_REQUIRED, {}},
        {header + "2024-01-05,A,US,USD,,BUY,10,1.5,0,\n2024-01-06,A,US,USD,,SELL,,2,0,\n", &_TRADES_REQUIRED, {}},
        {header + ",A,US,USD,,BUY,10,1.5,0,\n", &_TRADES_REQUIRED, {}},
        {"ticker,exchange\n", &_INCOMES_REQUIRED,
         {"Missing required columns: amount, currency, date, fees, tax_credit"}},
        {"date,ticker,exchange,currency,type,quantity\n", &_TRADES_REQUIRED, {"Missing required columns: fees, price"}},
        {header + "2024-01-05,A,US,USD,,BUY,ten,1.5,0,\n", &_TRADES_REQUIRED,
         {"Column 'quantity' contains non-numeric values"}},
        {header + "2024-01-05,A,US,USD,,BUY,ten,abc,0,\n2024-01-06,A,US,USD,,BUY,x,1,0,\n", &_TRADES_REQUIRED,
         {"Column 'price' contains non-numeric values", "Column 'quantity' contains non-numeric values"}},
        {header + "2024-01-05,A,US,USD,,BUY,1,1,0,\n05/01/2024,A,US,USD,,BUY,1,1,0,\n", &_TRADES_REQUIRED,
         {"Column 'date' contains values that cannot be parsed as dates"}},
        {header + "13/01/2024,A,US,USD,,BUY,1,1,0,\n05/01/2024,A,US,USD,,BUY,1,1,0,\n", &_TRADES_REQUIRED, {}},
        {header + "2024-02-30,A,US,USD,,BUY,1,x,0,\n", &_TRADES_REQUIRED,
         {"Column 'date' contains values that cannot be parsed as dates", "Column 'price' contains non-numeric values"}},
        {header + "2024-01-05,A,US,USD,,BUY,NA,1,0,\n", &_TRADES_REQUIRED, {}},
        {header + "2024-01-05,A,US,USD,notanumber,BUY,1,1,0,\n", &_TRADES_REQUIRED, {}},  // fx is not checked
    };
    for (const auto& c : cases) EXPECT_EQ(_validate_csv(c.content, *c.required), c.expected) << c.content;

    // Empty text, a row longer than the header and an unclosed quote each give exactly one
    // message, which starts with the fixed parse-failure prefix.
    for (const std::string& bad : {std::string(), header + "2024-01-05,A,US,USD,,BUY,1,1,0,,extra\n",
                                  header + "\"2024-01-05,A\n"}) {
        auto problems = _validate_csv(bad, _TRADES_REQUIRED);
        ASSERT_EQ(problems.size(), 1u) << bad;
        // rfind from position 0 can match only at the start, so this checks the prefix.
        EXPECT_EQ(problems[0].rfind("Could not parse file as CSV: ", 0), 0u) << problems[0];
    }
}

}  // namespace
}  // namespace quillbrook
