#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "holder_fixture.h"

namespace quillbrook {
namespace {

using testing::FakeMarket;
using testing::HolderTest;
using testing::START;

TEST_F(HolderTest, NothingToBuildFrom) {
    EXPECT_EQ(get_portfolio(), nullptr);           // no trades
    write_trades_of({"AAPL", "US"});
    EXPECT_EQ(get_portfolio(), nullptr);           // cache never filled
    EXPECT_EQ(market->requests.load(), 0);
}

TEST_F(HolderTest, BuildsOnceThenAgainOnlyAfterANewerRefresh) {
    write_trades_of({"AAPL", "US", "BHP", "AX"});
    refresh({"AAPL.US", "BHP.AX"});
    set_time(1'700'000'100.0);
    auto first = get_portfolio();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->assets_base_currency().size(), 2u);
    EXPECT_EQ(first->base_currency(), "USD");
    EXPECT_EQ(get_portfolio(), first);
    EXPECT_EQ(market->searches.load(), 2);

    set_time(1'700'000'200.0);
    refresh({"AAPL.US", "BHP.AX"});
    set_time(1'700'000'300.0);
    auto second = get_portfolio();
    EXPECT_NE(second, first);
    EXPECT_EQ(get_portfolio(), second);
    EXPECT_EQ(market->searches.load(), 2);  // names came from asset_names.json
    EXPECT_EQ(first->assets_base_currency().size(), 2u);  // the old one lives on while held
}

TEST_F(HolderTest, FailedBuildPropagatesAndKeepsThePreviousPortfolio) {
    write_trades_of({"AAPL", "US"});
    refresh({"AAPL.US"});
    set_time(1'700'000'100.0);
    auto first = get_portfolio();
    ASSERT_NE(first, nullptr);
    // A new instrument reaches the ledger, but the next refresh did not include it.
    write_trades_of({"AAPL", "US", "MSFT", "US"});
    set_time(1'700'000'200.0);
    refresh({"AAPL.US"});
    set_time(1'700'000'300.0);
    EXPECT_ANY_THROW(get_portfolio());
    _safe_reload();  // logged, not raised
    set_time(1'700'000'400.0);
    refresh({"AAPL.US", "MSFT.US"});
    set_time(1'700'000'500.0);
    auto fixed = get_portfolio();
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->assets_base_currency().size(), 2u);
}

TEST_F(HolderTest, BaseCurrencyChangeRebuildsInTheBackground) {
    write_trades_of({"AAPL", "US"});
    refresh({"AAPL.US"});
    set_time(1'700'000'100.0);
    auto usd = get_portfolio();
    ASSERT_NE(usd, nullptr);
    set_base_currency("AUD");
    EXPECT_EQ(get_portfolio()->base_currency(), "USD");  // until the rebuild stores its result
    _async_reload();
    wait_for_async_reloads();
    auto aud = get_portfolio();
    EXPECT_EQ(aud->base_currency(), "AUD");
    // AAPL closes at 10 USD with AUDUSD=X at 0.5: 20 AUD for the one share.
    EXPECT_DOUBLE_EQ(aud->assets_base_currency().at("AAPL.US")->current_market_value(), 20.0);
}

TEST_F(HolderTest, ConcurrentReadersRefreshesAndReloads) {
    write_trades_of({"AAPL", "US", "BHP", "AX", "CBA", "AX"});
    refresh({"AAPL.US", "BHP.AX", "CBA.AX"});
    std::atomic<bool> stop{false};
    std::atomic<int> built{0}, failures{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 6; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                try {
                    if (auto p = get_portfolio()) built += p->assets_base_currency().size() == 3 ? 1 : 0;
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    for (int i = 0; i < 5; ++i) {
        set_time(1'700'000'000.0 + 100.0 * (i + 1));
        price_cache::fetch_and_save({"AAPL.US", "BHP.AX", "CBA.AX"}, START);
        _async_reload();
    }
    stop = true;
    for (auto& t : readers) t.join();
    wait_for_async_reloads();
    EXPECT_GT(built.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(get_portfolio()->assets_base_currency().size(), 3u);
}

// A market whose first name search waits until released, holding back the build that made it.
class HeldBackMarket : public FakeMarket {
public:
    std::vector<SymbolMatch> search(const std::string& query) override {
        std::unique_lock lock(mutex_);
        if (!entered_) {
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        return {{query, "Fake " + query}};
    }
    void wait_until_held() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

// Two quick changes of the base currency: the rebuild for the first may end after the one for
// the second. The portfolio kept must be the later one, not whichever build ended last.
TEST_F(HolderTest, ABuildThatEndsLastDoesNotReplaceALaterStartedOne) {
    auto held = std::make_shared<HeldBackMarket>();
    price_cache::set_market_client(held);
    write_trades_of({"AAPL", "US"});
    refresh({"AAPL.US"});
    set_time(1'700'000'100.0);
    _async_reload();  // in USD, held in its name look-up
    held->wait_until_held();
    set_base_currency("AUD");
    reload_portfolio();
    ASSERT_EQ(get_portfolio()->base_currency(), "AUD");
    held->release();
    wait_for_async_reloads();
    EXPECT_EQ(get_portfolio()->base_currency(), "AUD");
    EXPECT_DOUBLE_EQ(get_portfolio()->assets_base_currency().at("AAPL.US")->current_market_value(), 20.0);
}

}  // namespace
}  // namespace quillbrook
