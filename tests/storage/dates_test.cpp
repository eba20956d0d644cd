/*
 * Tests day parsing. parse_day reads many written forms, and iso_day and display_day format the
 * result. date_form together with parse_day_in_form lets a column be read in one fixed form once
 * its first value has set that form. An ambiguous slash date reads month first unless a first
 * number above 12 shows it is day first.
 */
#include <gtest/gtest.h>

#include "storage/dates.h"

namespace quillbrook {
namespace {

using namespace std::chrono;

TEST(Dates, WrittenFormsToIsoAndDisplay) {
    struct Case {
        std::string text, iso, display;
    };
    // 01/02/2024 is 2 January because month comes first, while 13/01/2024 can only be day first.
    // The two-digit year 99 becomes 1999, and times, weekday names and a trailing Z are dropped.
    const std::vector<Case> cases = {
        {"2024-01-05", "2024-01-05", "5 Jan 2024"},
        {"01/02/2024", "2024-01-02", "2 Jan 2024"},
        {"13/01/2024", "2024-01-13", "13 Jan 2024"},
        {"5 Jan 2024", "2024-01-05", "5 Jan 2024"},
        {"2024-01-05 10:30:00", "2024-01-05", "5 Jan 2024"},
        {"2024-01-05T10:30:00Z", "2024-01-05", "5 Jan 2024"},
        {"January 5, 2024", "2024-01-05", "5 Jan 2024"},
        {"Jan 5 2024", "2024-01-05", "5 Jan 2024"},
        {"05-Jan-24", "2024-01-05", "5 Jan 2024"},
        {"Fri, 5 Jan 2024", "2024-01-05", "5 Jan 2024"},
        {"1.2.2024", "2024-01-02", "2 Jan 2024"},
        {"2024/12/31", "2024-12-31", "31 Dec 2024"},
        {"20240229", "2024-02-29", "29 Feb 2024"},
        {"12/25/99", "1999-12-25", "25 Dec 1999"},
        {" 3 september 2023 ", "2023-09-03", "3 Sep 2023"},
        {"1/2/2024 3:05 PM", "2024-01-02", "2 Jan 2024"},
    };
    for (const auto& c : cases) {
        auto day = parse_day(c.text);
        ASSERT_TRUE(day) << c.text;
        EXPECT_EQ(iso_day(*day), c.iso) << c.text;
        EXPECT_EQ(display_day(*day), c.display) << c.text;
    }
}

// Rejects impossible days (30 February, 29 February in 2023, month 13, day 32), missing parts,
// trailing text and unknown month names.
TEST(Dates, NotDays) {
    for (const std::string& text : std::vector<std::string>{"", "   ", "2024-02-30", "13/13/2024", "2023-02-29", "tomorrow", "2024-1",
                                   "32 Jan 2024", "Jan 2024", "2024-01-05x", "1/2/3/4", "5 Foo 2024"})
        EXPECT_FALSE(parse_day(text)) << "'" << text << "'";
}

TEST(Dates, FirstNumberTooLongForAnIntIsNoDay) {
    // The first number once went through int arithmetic before its length was checked (an
    // overflow that the sanitizer build stops at).
    for (const std::string& text : std::vector<std::string>{"6666666666666666666666607.01.24", "99999999999/1/2024",
                                                            "123/1/2024", "4294967309/01/2024"}) {
        EXPECT_FALSE(parse_day(text)) << text;
        EXPECT_FALSE(date_form(text)) << text;
        EXPECT_FALSE(parse_day_in_form(text, "%d/%m/%Y")) << text;
    }
}

// Form values compare equal for two texts written the same way: ISO and slash forms differ, and
// named-month forms differ by word order.
TEST(Dates, SameFormRule) {
    auto iso = date_form("2024-01-05");
    auto mdy = date_form("01/02/2024");
    auto dmy = date_form("13/01/2024");
    ASSERT_TRUE(iso && mdy && dmy);
    EXPECT_NE(*iso, *mdy);
    // A value in ISO form still matches with a time attached; a slash value does not match it.
    EXPECT_TRUE(parse_day_in_form("2024-12-31 09:00", *iso));
    EXPECT_FALSE(parse_day_in_form("05/01/2024", *iso));
    EXPECT_FALSE(parse_day_in_form("13/01/2024", *mdy));  // month first: 13 is no month
    // Day-first once the first value showed it: 05/01/2024 is 5 January.
    auto day = parse_day_in_form("05/01/2024", *dmy);
    ASSERT_TRUE(day);
    EXPECT_EQ(iso_day(*day), "2024-01-05");
    EXPECT_EQ(date_form("5 Jan 2024"), date_form("17 Mar 2023"));
    EXPECT_NE(date_form("5 Jan 2024"), date_form("January 5, 2024"));
}

// Sets the process-wide locale, which stays set for later tests; display_day must still give the
// short English month form.
TEST(Dates, DisplayIgnoresLocale) {
    std::locale::global(std::locale("C"));
    EXPECT_EQ(display_day(sys_days{2024y / May / 9}), "9 May 2024");
    EXPECT_EQ(display_day(sys_days{1999y / December / 31}), "31 Dec 1999");
}

}  // namespace
}  // namespace quillbrook
