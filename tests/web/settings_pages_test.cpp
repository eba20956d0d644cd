// The settings page, the info page and the data-folder action, over HTTP on a real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "storage/config.h"
#include "storage/paths.h"
#include "web/app.h"
#include "web/flash.h"
#include "web/folder_opener.h"
#include "web/http_client.h"
#include "web/portfolio_holder.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/window_guard.h"

namespace quillbrook {
namespace {

namespace fs = std::filesystem;

// Remembers the folders it was asked to open instead of opening them.
class RecordingOpener : public FolderOpener {
public:
    // This runs on the server's thread, so the list is guarded by the mutex. In fail mode it
    // throws before recording anything, which the route turns into a 500.
    void open(const fs::path& folder) override {
        std::lock_guard lock(mutex_);
        if (fail_) throw std::runtime_error("no folder browser");
        opened_.push_back(folder);
    }
    // Returns a copy taken under the lock, so the test can read it while the server thread may
    // still be writing.
    std::vector<fs::path> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    // From now on every open call throws and records nothing.
    void fail() { fail_ = true; }

private:
    std::mutex mutex_;
    std::vector<fs::path> opened_;
    bool fail_ = false;
};

// Reads the whole file in binary, so contents are compared byte for byte. A missing file gives an
// empty string.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& file, const std::string& text) {
    // Binary mode writes the text exactly as given, with no newline translation.
    std::ofstream out(file, std::ios::binary);
    out << text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SettingsPages : public ::testing::Test {
protected:
    // Each test gets a fresh data folder and the recording opener, so the data-folder route never
    // launches a real file manager.
    void SetUp() override {
        data_dir_ = fs::temp_directory_path() / ("qb-settings-" + std::to_string(std::random_device{}()));
        fs::create_directories(data_dir_);
        set_app_data_dir(data_dir_);
        opener_ = std::make_shared<RecordingOpener>();
        set_folder_opener(opener_);
    }

    // Start-up as the process does it: configuration first, then the server.
    void start(const std::optional<std::string>& config_text = std::nullopt) {
        // The file is written before init_base_currency runs, so the currency is loaded from it.
        // Without text no file exists, and the locale default applies.
        if (config_text) write_text(data_dir_ / "config.json", *config_text);
        // A fixed locale so the detected default is known: en_US with UTC gives USD.
        init_base_currency(LocaleProbe{[] { return std::optional<std::string>("en_US"); },
                                       [] { return std::optional<std::string>("UTC"); }});

        WebAppOptions options;
        options.templates_dir = fs::path(QUILLBROOK_SOURCE_DIR) / "templates";
        options.static_dir = fs::path(QUILLBROOK_SOURCE_DIR) / "static";
        options.signing_key = "settings-test-key";
        app_ = std::make_unique<WebApp>(options);
        app_->add_after_response(inject_window_guard);
        register_routes(*app_);
        server_ = std::make_unique<HttpServer>(*app_);
        ASSERT_TRUE(server_->bind(0));
        port_ = server_->port();
        thread_ = std::thread([this] { server_->run(); });
    }

    void TearDown() override {
        // The server is stopped and joined only when start() has created it.
        if (server_) {
            server_->stop();
            thread_.join();
        }
        // Any reloads still running are awaited before the data folder is removed.
        wait_for_async_reloads();
        // Passing null restores the system opener, so later tests in the process do not keep this
        // fixture's recorder.
        set_folder_opener(nullptr);
        fs::remove_all(data_dir_);
    }

    // Both request helpers send the stored cookie and absorb the reply's cookie. A message flashed
    // by a post therefore reaches the next page.
    HttpClientResponse get(const std::string& path) {
        HttpClientRequest req;
        req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
        if (!cookie_.empty()) req.headers.emplace_back("Cookie", FLASH_COOKIE + "=" + cookie_);
        auto r = http_request(req);
        absorb_cookies(r);
        return r;
    }

    HttpClientResponse post_form(const std::string& path, const std::string& body) {
        HttpClientRequest req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
        req.body = body;
        // No Origin or Referer is sent; posts with neither header are accepted.
        req.content_type = "application/x-www-form-urlencoded";
        if (!cookie_.empty()) req.headers.emplace_back("Cookie", FLASH_COOKIE + "=" + cookie_);
        auto r = http_request(req);
        absorb_cookies(r);
        return r;
    }

    void absorb_cookies(const HttpClientResponse& r) {
        for (const std::string& set : r.all_headers("Set-Cookie")) {
            if (set.rfind(FLASH_COOKIE + "=", 0) != 0) continue;
            std::string value = set.substr(FLASH_COOKIE.size() + 1, set.find(';') - FLASH_COOKIE.size() - 1);
            cookie_ = set.find("Max-Age=0") != std::string::npos ? "" : value;
        }
    }

    // Posts the form, follows the redirect like a browser and answers the page shown.
    std::string post_settings_and_follow(const std::string& body) {
        // The settings post redirects back to /settings whether the code is accepted or refused.
        // The message appears on the followed page.
        auto r = post_form("/settings", body);
        EXPECT_EQ(r.status, 302) << body;
        EXPECT_EQ(r.header("Location").value_or(""), "/settings") << body;
        auto page = get("/settings");
        EXPECT_EQ(page.status, 200);
        return page.body;
    }

    fs::path data_dir_;
    std::shared_ptr<RecordingOpener> opener_;
    std::unique_ptr<WebApp> app_;
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::string cookie_;
};

TEST_F(SettingsPages, SettingsPageOffersTheCurrenciesInOrderWithTheCurrentOneChosen) {
    start(R"({"base_currency": "TWD"})");
    auto r = get("/settings");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, R"(<form class="settings-form" method="post" action="/settings">)"));
    EXPECT_TRUE(contains(r.body, R"(<select id="base_currency" name="base_currency">)"));
    // The options come sorted by code, and only the configured code is marked selected.
    EXPECT_TRUE(contains(r.body, R"(<option value="AUD">AUD</option><option value="CAD">CAD</option>)"
                                 R"(<option value="TWD" selected>TWD</option><option value="USD">USD</option>)"))
        << r.body;
    // The page shows the data folder path and a link to the route that opens it.
    EXPECT_TRUE(contains(r.body, data_dir_.string()));
    EXPECT_TRUE(contains(r.body, R"(href="/open-data-folder")"));
    EXPECT_TRUE(contains(r.body, "<head>" + WINDOW_GUARD_SCRIPT));
}

TEST_F(SettingsPages, AcceptedCodesAreSavedWithTheOtherMembersAndFlashed) {
    // The extra window member checks that saving keeps other members of the file.
    start("{\n  \"base_currency\": \"TWD\",\n  \"window\": {\"width\": 900}\n}");
    struct Case {
        std::string body, code;
    };
    for (const Case& c : std::vector<Case>{{"base_currency=+CAD+", "CAD"},        // blanks around it
                                           {"base_currency=%09AUD%0A", "AUD"},    // tab and line feed
                                           {"base_currency=AUD", "AUD"},          // the current code again
                                           {"other=1&base_currency=USD", "USD"}}) {
        // Removed first, so that saving the current code again is seen to write the file.
        fs::remove(data_dir_ / "config.json");
        std::string page = post_settings_and_follow(c.body);
        EXPECT_TRUE(contains(page, "Base currency changed to " + c.code + ". Portfolio reloaded.")) << c.body;
        // The currency in use changes at once, without a restart.
        EXPECT_EQ(BASE_CURRENCY(), c.code) << c.body;
        EXPECT_TRUE(contains(page, "<option value=\"" + c.code + "\" selected>")) << c.body;
        // The file is rewritten with two-space indentation. The window member is kept, and only
        // the code changes.
        EXPECT_EQ(read_text(data_dir_ / "config.json"),
                  "{\n  \"base_currency\": \"" + c.code + "\",\n  \"window\": {\n    \"width\": 900\n  }\n}")
            << c.body;
    }
}

TEST_F(SettingsPages, RefusedCodesChangeNothing) {
    const std::string original = "{\"base_currency\":\"TWD\",\"x\":1}";
    start(original);
    // The bodies cover lowercase, unsupported, empty, blank-only, a missing field, a wrong field
    // name, too long and an embedded NUL. All must be refused.
    for (const std::string body : {"base_currency=cad", "base_currency=EUR", "base_currency=", "base_currency=+",
                                   "", "currency=AUD", "base_currency=AUDX", "base_currency=A%00UD"}) {
        std::string page = post_settings_and_follow(body);
        EXPECT_TRUE(contains(page, "Invalid currency selected.")) << body;
        EXPECT_FALSE(contains(page, "Base currency changed")) << body;
        EXPECT_EQ(BASE_CURRENCY(), "TWD") << body;
        // The file is untouched byte for byte, compact formatting included.
        EXPECT_EQ(read_text(data_dir_ / "config.json"), original) << body;
    }
}

TEST_F(SettingsPages, WithoutAConfigFileTheDefaultIsShownAndAChangeCreatesTheFile) {
    start();
    // With no file, the probe's en_US and UTC give USD as the default.
    EXPECT_TRUE(contains(get("/settings").body, R"(<option value="USD" selected>)"));
    // Only showing the page does not create the file.
    EXPECT_FALSE(fs::exists(data_dir_ / "config.json"));
    post_settings_and_follow("base_currency=AUD");
    EXPECT_EQ(read_text(data_dir_ / "config.json"), "{\n  \"base_currency\": \"AUD\"\n}");
}

TEST_F(SettingsPages, AConfigFileThatCannotBeWrittenGivesTheErrorPageAndKeepsTheCurrency) {
    start(R"({"base_currency": "TWD"})");
    // A folder where the file should be: the rename onto it fails.
    fs::remove(data_dir_ / "config.json");
    fs::create_directory(data_dir_ / "config.json");
    auto r = post_form("/settings", "base_currency=CAD");
    // The failed save answers 500 and leaves the currency at TWD. No success message is left
    // pending either.
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(contains(r.body, "Something went wrong")) << r.body;
    EXPECT_EQ(BASE_CURRENCY(), "TWD");
    auto page = get("/settings");
    EXPECT_FALSE(contains(page.body, "Base currency changed"));
    EXPECT_TRUE(contains(page.body, R"(<option value="TWD" selected>)"));
}

TEST_F(SettingsPages, InfoPageRendersInTheLayout) {
    start();
    auto r = get("/info");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, "<h1>About Quillbrook</h1>"));
    EXPECT_TRUE(contains(r.body, "<title>Info · Quillbrook</title>"));
    // The navigation marks the info link as the current page.
    EXPECT_TRUE(contains(r.body, R"(<a href="/info" class="active" aria-current="page">)")) << r.body;
}

TEST_F(SettingsPages, OpenDataFolderAnswers204AndOpensTheDataFolder) {
    start();
    auto r = get("/open-data-folder");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    ASSERT_EQ(opener_->opened().size(), 1u);
    // The folder opened is APP_DATA_DIR, which SetUp pointed at data_dir_.
    EXPECT_EQ(opener_->opened().front(), APP_DATA_DIR());
}

TEST_F(SettingsPages, AnOpenerThatCannotStartGivesTheErrorPage) {
    start();
    opener_->fail();
    auto r = get("/open-data-folder");
    // The opener's exception surfaces as the 500 error page.
    EXPECT_EQ(r.status, 500);
}

TEST_F(SettingsPages, APendingMessageSurvivesTheDataFolderRequest) {
    start();
    // EUR is refused but still redirected, leaving "Invalid currency selected." pending in the
    // cookie.
    ASSERT_EQ(post_form("/settings", "base_currency=EUR").status, 302);
    // This 204 response shows no page, so it must not consume the pending message.
    EXPECT_EQ(get("/open-data-folder").status, 204);
    EXPECT_TRUE(contains(get("/settings").body, "Invalid currency selected."));
}

}  // namespace
}  // namespace quillbrook
