// Start-up of the web application: its order, and that a broken ledger does not stop it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "storage/config.h"
#include "storage/db.h"
#include "storage/paths.h"
#include "web/startup.h"

namespace quillbrook {
namespace {

namespace fs = std::filesystem;

// Each test gets its own data folder and its own logger, and the fixture puts both back when the
// test ends.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        // A random suffix keeps two test runs at the same time from sharing one folder under the
        // system temp directory.
        data_dir_ = fs::temp_directory_path() / ("qb-startup-" + std::to_string(std::random_device{}()));
        set_app_data_dir(data_dir_);
        set_resource_dir(QUILLBROOK_SOURCE_DIR);
        // Called again in TearDown, so every test runs between two resets and sees no start-up
        // state left by another test.
        _reset_initialized_for_testing();
        previous_logger_ = spdlog::default_logger();
        // The sink writes into log_, which the tests search for messages. TearDown restores the
        // previous logger before the fixture and log_ are destroyed.
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("startup-test", sink));
    }
    void TearDown() override {
        spdlog::set_default_logger(previous_logger_);
        _reset_initialized_for_testing();
        fs::remove_all(data_dir_);
    }

    fs::path data_dir_;
    std::ostringstream log_;
    std::shared_ptr<spdlog::logger> previous_logger_;
};

// Each hook checks what must already exist when it runs, and records its name so the order of the
// three calls can be compared afterwards.
TEST_F(Startup, StepsRunInTheirOrder) {
    std::vector<std::string> steps;
    StartupHooks hooks;
    hooks.prepare_price_cache = [&] {
        // The test never creates data_dir_, so this holds only if start-up makes the folder before
        // it calls this hook.
        EXPECT_TRUE(fs::is_directory(data_dir_)) << "the data folder comes first";
        EXPECT_FALSE(fs::exists(DB_FILE())) << "the price cache comes before the ledger";
        steps.push_back("price cache");
    };
    hooks.init_portfolio_holder = [&] {
        EXPECT_TRUE(fs::exists(DB_FILE())) << "the ledger is initialised before the holder";
        EXPECT_FALSE(BASE_CURRENCY().empty()) << "the base currency is set before the holder";
        steps.push_back("holder");
    };
    hooks.start_refresh_loop = [&] { steps.push_back("refresh loop"); };

    auto app = load_web_application(hooks);
    ASSERT_TRUE(app);
    EXPECT_EQ(steps, (std::vector<std::string>{"price cache", "holder", "refresh loop"}));
    EXPECT_TRUE(app->router().has_route("index"));
    EXPECT_TRUE(app->router().has_route("open_data_folder"));
    EXPECT_EQ(app->options().templates_dir, fs::path(QUILLBROOK_SOURCE_DIR) / "templates");
    EXPECT_EQ(app->options().static_dir, fs::path(QUILLBROOK_SOURCE_DIR) / "static");
}

// A throwing price-cache hook must neither stop start-up nor vanish silently: the exception's text
// has to reach the log.
TEST_F(Startup, AFailingPriceCacheSetUpIsIgnored) {
    StartupHooks hooks;
    hooks.prepare_price_cache = [] { throw std::runtime_error("disk full"); };
    EXPECT_TRUE(load_web_application(hooks));
    EXPECT_NE(log_.str().find("disk full"), std::string::npos);
}

TEST_F(Startup, ALedgerThatCannotInitialiseIsLoggedAndStartUpGoesOn) {
    // The quantity "not-a-number" makes the ledger's first initialisation fail on this file before
    // any hook runs.
    std::ofstream(data_dir_ / "trades.csv") << "date,ticker,exchange,currency,type,quantity,price,fees\n"
                                               "2024-01-05,AAPL,US,USD,BUY,not-a-number,10,1\n";
    bool holder_set_up = false;
    StartupHooks hooks;
    hooks.init_portfolio_holder = [&] { holder_set_up = true; };

    auto app = load_web_application(hooks);
    ASSERT_TRUE(app);
    EXPECT_TRUE(holder_set_up);
    const std::string log = log_.str();
    const auto at = log.find("db.init_db() failed: ");
    ASSERT_NE(at, std::string::npos) << log;
    // When no newline follows, find returns npos and substr stops at the end of the log.
    const std::string line = log.substr(at, log.find('\n', at) - at);
    // The line must be longer than its prefix, so some description of the failure follows it.
    EXPECT_GT(line.size(), std::string("db.init_db() failed: ").size()) << "the failure's description follows";
}

}  // namespace
}  // namespace quillbrook
