// The day rules on any text.
//
// Properties besides "no crash":
//   - a parsed day is a real calendar day of a year that four digits can write;
//   - iso_day of it parses back to the same day, also in the form "%Y-%m-%d";
//   - display_day of it parses back to the same day (years 1000 to 9999, the display form's
//     four-digit years);
//   - date_form finds a form exactly for the texts that parse, and parse_day_in_form with that
//     form agrees with parse_day;
//   - parse_day_in_form with any form gives a real calendar day or nothing.
// The input is the text; after a NUL byte, the rest is a form for parse_day_in_form.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "storage/dates.h"

using namespace quillbrook;
using namespace std::chrono;

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& text) {
    std::fprintf(stderr, "dates property broken: %s (text '%s')\n", what.c_str(), text.c_str());
    std::abort();
}

void check_real_day(Day d, const std::string& text) {
    const year_month_day ymd{d};
    if (!ymd.ok()) fail("not a calendar day", text);
    const int y = static_cast<int>(ymd.year());
    if (y < 0 || y > 9999) fail("a year beyond four digits", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string text = input.substr(0, nul);

    const std::optional<Day> day = parse_day(text);
    const std::optional<std::string> form = date_form(text);
    if (day.has_value() != form.has_value()) fail("parse_day and date_form disagree on whether it is a day", text);

    if (day) {
        check_real_day(*day, text);
        const std::string iso = iso_day(*day);
        if (parse_day(iso) != day) fail("iso_day does not parse back: " + iso, text);
        if (parse_day_in_form(iso, "%Y-%m-%d") != day) fail("iso_day does not parse back in ISO form: " + iso, text);
        const int y = static_cast<int>(year_month_day{*day}.year());
        if (y >= 1000) {
            const std::string shown = display_day(*day);
            if (parse_day(shown) != day) fail("display_day does not parse back: " + shown, text);
        }
        if (parse_day_in_form(text, *form) != day) fail("parse_day_in_form disagrees in form " + *form, text);
    }

    if (nul != std::string::npos) {
        const std::string other_form = input.substr(nul + 1);
        if (auto d = parse_day_in_form(text, other_form)) check_real_day(*d, text);
    }
    return 0;
}
