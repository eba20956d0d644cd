/*
 * Tests the CSV layer. format_number and parse_decimal convert between numbers and text.
 * read_csv_table and parse_csv turn text into a RecordTable of typed cells, and write_csv turns a
 * table back into text. The same NA reads as text in one column and as missing in a numeric one,
 * and write_csv output must read back to equal rows.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "storage/csv.h"

namespace quillbrook {
namespace {

// format_number gives the shortest text that round-trips and adds .0 to whole values. It switches
// to exponent form below 1e-04 and from 1e16 up, so 1e15 is still written in full. Each case also
// checks that parse_decimal returns the same double.
TEST(CsvFormatNumber, ShortestRoundTripWithPointAndExponentRule) {
    const std::vector<std::pair<double, std::string>> cases = {
        {10.0, "10.0"},      {0.5, "0.5"},         {-3.25, "-3.25"},        {1e16, "1e+16"},
        {1e-05, "1e-05"},    {1.5e-07, "1.5e-07"}, {0.0001, "0.0001"},      {123456789012345.0, "123456789012345.0"},
        {1e15, "1000000000000000.0"}, {0.1 + 0.2, "0.30000000000000004"}, {2.5e20, "2.5e+20"},
        {0.0, "0.0"},        {-0.0, "-0.0"},       {1e100, "1e+100"},       {12.34, "12.34"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(format_number(value), text);
        EXPECT_EQ(parse_decimal(text), value) << text;
    }
}

// Accepts a sign, a leading or trailing point, an exponent and surrounding spaces. Rejects
// thousands separators, hex, infinity words, a bare point, an unfinished exponent and values that
// overflow a double, such as 1e999.
TEST(CsvParseDecimal, AcceptsDecimalNumbersOnly) {
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"12", 12.0}, {"-3.5", -3.5}, {"1e3", 1000.0}, {"+2", 2.0}, {".5", 0.5}, {"5.", 5.0},
        {" 7 ", 7.0}, {"ten", std::nullopt}, {"1,000", std::nullopt}, {"", std::nullopt},
        {"1e", std::nullopt}, {"0x10", std::nullopt}, {"inf", std::nullopt}, {"1e999", std::nullopt},
        {"--1", std::nullopt}, {".", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_decimal(text), expected) << "'" << text << "'";
}

// Covers doubled quotes and newlines inside quotes, CRLF endings, a skipped blank line and short
// rows padded with missing cells; the bytes before the header do not become part of the first
// column name.
TEST(CsvRead, ReadingRules) {
    const std::string text =
        "\xEF\xBB\xBF" "ticker,quantity,note,date,extra\r\n"
        "0050,10,\"a, \"\"quoted\"\"\nnote\",2024-01-05,x\r\n"
        "\r\n"
        "NA,NA,,5 Jan 2024\n"
        "BHP,1e3\n";
    RecordTable t = read_csv_table(text);
    ASSERT_EQ(t.columns, (std::vector<std::string>{"ticker", "quantity", "note", "date", "extra"}));
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(std::get<std::string>(t.rows[0][0]), "0050");
    EXPECT_EQ(std::get<double>(t.rows[0][1]), 10.0);
    EXPECT_EQ(std::get<std::string>(t.rows[0][2]), "a, \"quoted\"\nnote");
    EXPECT_EQ(std::get<std::string>(t.rows[1][0]), "NA");  // a text column keeps NA
    EXPECT_TRUE(is_missing(t.rows[1][1]));                  // a numeric column reads it as missing
    EXPECT_TRUE(is_missing(t.rows[1][2]));
    // 1e3 in a numeric column reads as 1000.
    EXPECT_EQ(std::get<double>(t.rows[2][1]), 1000.0);
    EXPECT_TRUE(is_missing(t.rows[2][3]));  // short row padded
    EXPECT_TRUE(is_missing(t.rows[2][4]));
}

// Fails when there is no header (empty text, only the leading bytes, only blank lines), a row is
// longer than the header, or a quote is never closed.
TEST(CsvRead, ParseErrors) {
    const std::vector<std::string> bad = {
        "", "\xEF\xBB\xBF", "\n\n", "a,b\n1,2,3\n", "a,b\n\"open,2\n",
    };
    for (const auto& text : bad) EXPECT_THROW(parse_csv(text), CsvError) << "'" << text << "'";
    // Text in price is rejected even though it is that column's only value, so which columns are
    // numeric does not come only from the data.
    EXPECT_THROW(read_csv_table("ticker,price\nA,ten\n"), CsvError);
}

// write_csv uses LF endings, leaves missing cells empty and writes numbers through format_number
// (10.0). It quotes only fields that hold a comma, quote or newline, doubling any inner quote.
TEST(CsvWrite, LayoutAndQuoting) {
    RecordTable t;
    t.columns = {"date", "ticker", "fx", "quantity", "note"};
    t.rows.push_back({std::string("2024-01-05"), std::string("0050"), Cell{}, 10.0, std::string("a, b")});
    t.rows.push_back({std::string("2024-01-06"), std::string("X"), 1.5, 0.5, std::string("say \"hi\"\nthere")});
    EXPECT_EQ(write_csv(t),
              "date,ticker,fx,quantity,note\n"
              "2024-01-05,0050,,10.0,\"a, b\"\n"
              "2024-01-06,X,1.5,0.5,\"say \"\"hi\"\"\nthere\"\n");
    t.rows.clear();
    // With no rows, only the header line is written.
    EXPECT_EQ(write_csv(t), "date,ticker,fx,quantity,note\n");
    // What is written reads back the same.
    t.rows.push_back({std::string("2024-01-05"), std::string("0050"), Cell{}, 1e-05, std::string("x,\"y\"")});
    // The round trip includes a missing cell, a number in exponent form and a field that needs
    // quoting.
    RecordTable back = read_csv_table(write_csv(t));
    EXPECT_EQ(back.rows, t.rows);
}

}  // namespace
}  // namespace quillbrook
