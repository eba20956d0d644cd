// Helpers of the ledger pages that need no server.
#include <gtest/gtest.h>

#include "web/ledger_pages.h"
#include "web/ledger_upload.h"

namespace quillbrook {
namespace {

// display_number groups thousands with commas and pads to min_decimals, but it never cuts
// decimals: 1234567.891 keeps three and 0.00012 keeps five. Negative zero prints without a sign.
TEST(LedgerDisplayNumber, GroupsThousandsAndPadsDecimals) {
    struct Case {
        double value;
        int min_decimals;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{0.0, 2, "0.00"},
                                           {-0.0, 0, "0"},
                                           {10, 0, "10"},
                                           {1234.5, 0, "1,234.5"},
                                           {1234.5, 2, "1,234.50"},
                                           {1234567.891, 2, "1,234,567.891"},
                                           {-98765.4, 2, "-98,765.40"},
                                           {0.00012, 2, "0.00012"},
                                           {999, 2, "999.00"},
                                           {100000, 0, "100,000"}}) {
        EXPECT_EQ(display_number(c.value, c.min_decimals), c.text) << c.value;
    }
    // display_money rounds to two places. 12 × 182.31 is 2187.72, -0.001 rounds to 0.00 with no
    // minus sign, and 1234567.006 rounds up to .01.
    EXPECT_EQ(display_money(12 * 182.31), "2,187.72");
    EXPECT_EQ(display_money(-0.001), "0.00");
    EXPECT_EQ(display_money(1234567.006), "1,234,567.01");
    // input_number gives form values with no grouping and no padding: 3 rather than 3.00.
    EXPECT_EQ(input_number(1234.5), "1234.5");
    EXPECT_EQ(input_number(3), "3");
}

TEST(LedgerSearchText, NamesEveryFieldAndIsLowerCase) {
    nlohmann::ordered_json record = {{"id", 7}, {"date", "2024-01-05"}, {"ticker", "CBA"}, {"fx", nullptr},
                                     {"quantity", 10.0}, {"date_display", "5 Jan 2024"}};
    // There is one "name: value" line per field, in insertion order and lower-cased; null prints
    // empty and 10.0 keeps its decimal. Because field names are included, a keyword equal to a
    // column name matches every record.
    EXPECT_EQ(search_text(record), "id: 7\ndate: 2024-01-05\nticker: cba\nfx: \nquantity: 10.0\ndate_display: 5 jan 2024\n");
}

TEST(LedgerUpload, CsvFileNamesMustEndInLowerCaseCsv) {
    // Only an exact lower-case .csv suffix counts. The name .csv alone passes, but csv without the
    // dot does not.
    EXPECT_TRUE(is_csv_file_name("trades.csv"));
    EXPECT_TRUE(is_csv_file_name(".csv"));
    for (const std::string name : {"", "trades.CSV", "trades.txt", "trades.csv.txt", "csv"})
        EXPECT_FALSE(is_csv_file_name(name)) << name;
}

TEST(LedgerUpload, RenamingTheImputationColumnKeepsEveryOtherName) {
    // The file is written again after the rename; the rows checked must be the ones the check
    // read, and a first name that begins with a byte-order mark of its own stays that name.
    const std::string bom = "\xEF\xBB\xBF";
    const std::string rest = "date,ticker,exchange,currency,amount,imputation,fees\n2024-01-05,CBA,AX,AUD,10,4,0\n";
    // With two marks, the second stays in the first header name, so date is missing and no rows
    // are kept.
    const PreparedUpload doubled = prepare_upload(bom + bom + rest, LedgerFile::incomes);
    EXPECT_EQ(doubled.errors, std::vector<std::string>{"Missing required columns: date"});
    EXPECT_TRUE(doubled.rows.rows.empty());

    // With one mark the file passes. The row keeps its date as text, and imputation is read as the
    // tax_credit column holding 4.0.
    const PreparedUpload single = prepare_upload(bom + rest, LedgerFile::incomes);
    ASSERT_TRUE(single.errors.empty()) << single.errors.front();
    ASSERT_EQ(single.rows.rows.size(), 1u);
    const auto date = single.rows.column("date");
    const auto credit = single.rows.column("tax_credit");
    ASSERT_TRUE(date && credit);
    EXPECT_EQ(std::get<std::string>(single.rows.rows[0][*date]), "2024-01-05");
    EXPECT_EQ(std::get<double>(single.rows.rows[0][*credit]), 4.0);
}

TEST(LedgerUpload, Utf8ProblemsAreFoundAndPlaced) {
    // Valid two-, three- and four-byte sequences pass.
    EXPECT_FALSE(utf8_problem("plain, caf\xc3\xa9, \xe2\x82\xac, \xf0\x9f\x87\xa6").has_value());
    struct Case {
        std::string bytes;
        std::string where;
    };
    for (const auto& c : std::vector<Case>{{"ab\xe9", "0xe9 at position 2"},
                                           {"\xff", "0xff at position 0"},
                                           {"x\xc3", "0xc3 at position 1"},
                                           {"x\xc0\xaf", "0xc0 at position 1"},       // overlong slash
                                           {"\xed\xa0\x80", "0xed at position 0"}}) {  // surrogate
        // Each report names the first bad byte in hex and its zero-based offset. In "ab\xe9" the
        // lead byte at 2 has nothing after it, and in "x\xc3" the lead at 1 is cut off.
        auto p = utf8_problem(c.bytes);
        ASSERT_TRUE(p.has_value()) << c.where;
        EXPECT_NE(p->find(c.where), std::string::npos) << *p;
    }
}

}  // namespace
}  // namespace quillbrook
