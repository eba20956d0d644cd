// The readers of Yahoo's chart and search answers on any bytes.
//
// Properties besides "no crash":
//   - parse_chart and parse_search fail only with MarketDataError;
//   - a chart with data has closes that are finite, on days unique and ascending, none before
//     the start day; a chart without data has no closes and says why;
//   - a later start day gives exactly the closes of an earlier one from that day on;
//   - combine_series lays the closes out on the union of their days, NaN elsewhere;
//   - short names of search matches carry no padding blanks.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "market/yahoo_parse.h"

using namespace quillbrook;
using namespace std::chrono;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "market answer property broken: %s\n", what.c_str());
    std::abort();
}

void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

std::optional<ChartSeries> chart(const std::string& body, Day start) {
    try {
        return parse_chart(body, "FUZZ.AX", start);
    } catch (const MarketDataError&) {
        return std::nullopt;
    }
}

void check_series(const ChartSeries& s, Day start) {
    if (!s.has_data) {
        check(s.closes.empty(), "closes in an answer without data");
        check(!s.reason.empty(), "no data and no reason");
        return;
    }
    for (std::size_t i = 0; i < s.closes.size(); ++i) {
        check(std::isfinite(s.closes[i].second), "a close that is not finite");
        check(s.closes[i].first >= start, "a close before the start day");
        if (i) check(s.closes[i - 1].first < s.closes[i].first, "close days not unique and ascending");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);

    const Day early = sys_days{year{1900} / January / 1};
    const Day later = sys_days{year{2020} / June / 15};
    const auto all = chart(body, early);
    const auto recent = chart(body, later);
    check(all.has_value() == recent.has_value(), "the start day changed whether the answer reads");
    (void)chart_error_description(body);
    if (all) {
        check_series(*all, early);
        check_series(*recent, later);
        check(all->has_data == recent->has_data, "the start day changed whether there is data");
        std::vector<std::pair<Day, double>> tail;
        for (const auto& bar : all->closes)
            if (bar.first >= later) tail.push_back(bar);
        check(tail == recent->closes, "a later start day gave other closes");

        const DailyCloses table = combine_series({"FUZZ.AX", "OTHER"}, {*all, *recent});
        check(table.closes.size() == 2, "a column per symbol");
        check(table.days.size() == all->closes.size(), "combined days are not the union of the series' days");
        std::size_t present = 0;
        for (std::size_t r = 0; r < table.days.size(); ++r) {
            if (r) check(table.days[r - 1] < table.days[r], "combined days not unique and ascending");
            check(table.closes[0].size() == table.days.size() && table.closes[1].size() == table.days.size(),
                  "combined columns of another length");
            if (!std::isnan(table.closes[0][r])) ++present;
        }
        check(present == all->closes.size(), "combined column lost or invented closes");
    }

    try {
        for (const auto& m : parse_search(body)) {
            if (!m.short_name.empty()) {
                const char first = m.short_name.front(), last = m.short_name.back();
                check(first != ' ' && first != '\t' && first != '\r' && first != '\n', "short name padded");
                check(last != ' ' && last != '\t' && last != '\r' && last != '\n', "short name padded");
            }
        }
    } catch (const MarketDataError&) {
    }
    return 0;
}
