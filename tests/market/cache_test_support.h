/*
 * Gives each cache test a fresh temporary folder as the app data directory, a fixed clock and a
 * YahooClient that talks to a FakeYahoo server with millisecond backoffs. TearDown undoes all of
 * this. dump reads rows straight from the cache database, and serve_fx loads the fake server with
 * daily quotes for every supported FX pair.
 */
#pragma once
// A temporary data folder, a fixed clock and a fake market-data service for cache tests.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "fake_yahoo.h"
#include "market/price_cache.h"
#include "market/yahoo_client.h"
#include "storage/paths.h"
#include "storage/reference.h"

namespace quillbrook::testing {

inline Day D(int y, unsigned m, unsigned d) {
    return Day{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
}

inline std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qb-market-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it writes into the string's own buffer; a
    // failure throws.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// One stored row of `prices` or `fx`, close as text ("NULL" for a missing one).
inline std::vector<std::string> dump(const std::string& sql) {
    // Opens the cache file read-only on each call, so it sees whatever the cache has written so
    // far; columns are joined with "|", and SQL NULL shows as "NULL".
    SQLite::Database db(price_cache::CACHE_DB().string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, sql);
    std::vector<std::string> out;
    while (q.executeStep()) {
        std::string row;
        for (int i = 0; i < q.getColumnCount(); ++i) {
            if (i) row += "|";
            row += q.getColumn(i).isNull() ? std::string("NULL") : q.getColumn(i).getString();
        }
        out.push_back(row);
    }
    return out;
}

class CacheTest : public ::testing::Test {
protected:
    static constexpr double NOW = 1704900000.1234567;

    void SetUp() override {
        dir_ = make_temp_dir();
        // The data directory points into the fresh folder and is created there, so every test
        // starts with no cache file.
        set_app_data_dir(dir_ / "data");
        std::filesystem::create_directories(dir_ / "data");
        set_today(D(2024, 1, 10), NOW);
        auto o = YahooClientOptions::with_base_url(server.base_url());
        // Tiny backoffs keep retry tests fast.
        o.backoff = std::chrono::milliseconds{1};
        o.max_backoff = std::chrono::milliseconds{2};
        o.request_timeout = std::chrono::milliseconds{1500};
        price_cache::set_market_client(std::make_shared<YahooClient>(o));
    }
    void TearDown() override {
        // Clearing the client and clock keeps later tests from reaching this fixture's server; the
        // error_code overload keeps a failed removal from throwing.
        price_cache::set_market_client(nullptr);
        price_cache::set_clock(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void set_today(Day today, double now) { price_cache::set_clock(std::make_shared<FixedClock>(now, today)); }

    // Every FX pair quoted on the given days, pair i at 1 + i/100.
    void serve_fx(const std::vector<Day>& days) {
        // Pair i is quoted at 1 + i/100, so pair 0 is at 1.00 and pair 3 at 1.03 on every given
        // day.
        for (std::size_t i = 0; i < SUPPORTED_FX_PAIRS.size(); ++i) {
            std::vector<std::pair<Day, std::optional<double>>> bars;
            for (Day d : days) bars.emplace_back(d, 1.0 + static_cast<double>(i) / 100.0);
            server.chart(SUPPORTED_FX_PAIRS[i], daily_answer(SUPPORTED_FX_PAIRS[i], "Europe/London", bars, 4));
        }
    }

    std::filesystem::path dir_;
    FakeYahoo server;
};

}  // namespace quillbrook::testing
