// The desktop bridge against a real loopback server, with a fake save dialog, browser and window.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "shell/bridge.h"
#include "web/app.h"
#include "web/server.h"

namespace quillbrook {
namespace {

namespace fs = std::filesystem;

// Distinct bodies, so the saved file shows which download was fetched. Line ends of both kinds,
// quotes, a leading zero and text outside ASCII must all arrive unchanged.
const std::string TRADES_CSV =
    "id,date,ticker,exchange,type,quantity,price,fees,note\r\n1,2024-01-05,0050,TW,BUY,10,150.5,20,\"a, \"\"quoted\"\" note\"\n";
// Ends with text outside ASCII, which the saved file must keep byte for byte.
const std::string INCOMES_CSV = "id,date,ticker,exchange,amount,fees,tax_credit,note\n1,2024-03-01,BHP,AX,12.5,0,5.36,股息 é\n";

// Records every call and what it was given, then throws if fail is set, otherwise returns answer.
// An empty answer stands for a cancelled dialog, and the bridge uses only the first path of
// several.
class FakeDialog : public SaveDialog {
public:
    std::vector<std::string> choose_save_path(const std::string& suggested_name,
                                              const std::vector<FileFilter>& filters) override {
        ++calls;
        last_name = suggested_name;
        last_filters = filters;
        if (fail) throw std::runtime_error("the dialog broke");
        return answer;
    }
    int calls = 0;
    std::string last_name;
    std::vector<FileFilter> last_filters;
    std::vector<std::string> answer;
    bool fail = false;
};

// Records each address instead of launching a program.
class FakeBrowser : public DefaultBrowser {
public:
    void open(const std::string& address) override { opened.push_back(address); }
    std::vector<std::string> opened;
};

// Records each address loaded into the window.
class FakeWindow : public WindowHost {
public:
    void load_url(const std::string& address) override { loaded.push_back(address); }
    std::vector<std::string> loaded;
};

// Reads in binary mode, so CRLF line ends compare exactly.
std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        // A random folder name keeps each test's files apart.
        dir_ = fs::temp_directory_path() / ("qb-bridge-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);

        WebAppOptions options;
        options.templates_dir = fs::path(QUILLBROOK_SOURCE_DIR) / "templates";
        options.static_dir = fs::path(QUILLBROOK_SOURCE_DIR) / "static";
        options.signing_key = "bridge-test-key";
        app_ = std::make_unique<WebApp>(options);
        // Each route counts its fetches by path. It fails with an exception while failing_ is set,
        // which the download test expects to reach the bridge as a 500. While redirecting_ is set,
        // it sends any path not already under /moved one redirect further.
        auto csv = [this](const std::string& body) {
            return [this, body](Request& req) -> Response {
                ++fetches_[req.path];
                if (failing_) throw std::runtime_error("the download broke");
                if (redirecting_ && req.path.rfind("/moved", 0) != 0) return redirect("/moved" + req.path);
                return text_response(body, "text/csv; charset=utf-8");
            };
        };
        app_->get("/downloadtrades", "download_trades", csv(TRADES_CSV));
        app_->get("/downloadincomes", "download_incomes", csv(INCOMES_CSV));
        app_->get("/moved/downloadtrades", "moved_trades", csv(TRADES_CSV));
        app_->get("/moved/downloadincomes", "moved_incomes", csv(INCOMES_CSV));

        server_ = std::make_unique<HttpServer>(*app_);
        // Port 0 lets the system pick a free port, which port() then reports.
        ASSERT_TRUE(server_->bind(0));
        url_ = "http://127.0.0.1:" + std::to_string(server_->port());
        thread_ = std::thread([this] { server_->run(); });
    }

    // The server is stopped before the join, or run would never return; the folder is removed
    // last.
    void TearDown() override {
        server_->stop();
        thread_.join();
        fs::remove_all(dir_);
    }

    // The address is supplied through a callback, so it is read when the bridge needs it.
    Api api(WindowHost* window = nullptr) {
        return Api(dialog_, browser_, window, [this] { return url_; }, out_);
    }

    fs::path dir_;
    std::unique_ptr<WebApp> app_;
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
    std::string url_;
    std::map<std::string, int> fetches_;  // written by request threads, read after each call
    // Atomic because request threads read them while the test thread sets them.
    std::atomic<bool> failing_{false};
    std::atomic<bool> redirecting_{false};
    FakeDialog dialog_;
    FakeBrowser browser_;
    std::ostringstream out_;
};

// Only the file type "trades" picks the trades download; "x" and "Trades" get incomes. The
// suggested name is always the file type plus .csv. Redirected downloads must be followed and
// still fetched just once.
TEST_F(Bridge, SaveCsvFetchesTheRightDownloadAndWritesItsExactBytes) {
    struct Case {
        std::string file_type, route, suggested, body;
        bool redirected;
    };
    const std::vector<Case> cases = {
        {"trades", "/downloadtrades", "trades.csv", TRADES_CSV, false},
        {"incomes", "/downloadincomes", "incomes.csv", INCOMES_CSV, false},
        {"x", "/downloadincomes", "x.csv", INCOMES_CSV, false},
        {"Trades", "/downloadincomes", "Trades.csv", INCOMES_CSV, false},
        {"trades", "/downloadtrades", "trades.csv", TRADES_CSV, true},
        {"incomes", "/downloadincomes", "incomes.csv", INCOMES_CSV, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_type + (c.redirected ? " (redirected)" : ""));
        fetches_.clear();
        redirecting_ = c.redirected;
        const fs::path target = dir_ / ("saved-" + std::to_string(n++) + ".csv");
        dialog_.answer = {target.string()};
        api().save_csv(c.file_type);
        EXPECT_EQ(fetches_[c.route], 1);
        // The other download must not be fetched at all.
        EXPECT_EQ(fetches_.count(c.route == "/downloadtrades" ? "/downloadincomes" : "/downloadtrades"), 0u);
        EXPECT_EQ(dialog_.last_name, c.suggested);
        EXPECT_EQ(dialog_.last_filters,
                  (std::vector<FileFilter>{{"CSV Files (*.csv)", {"*.csv"}}, {"All Files (*.*)", {"*"}}}));
        EXPECT_EQ(read_bytes(target), c.body);
    }
    // A successful save prints nothing.
    EXPECT_EQ(out_.str(), "");
}

// A download that fails prints exactly one line naming the status. It happens before the dialog
// opens, so no path is asked for and no file is written.
TEST_F(Bridge, AFailedDownloadPrintsOneFetchErrorLineAndOpensNoDialog) {
    failing_ = true;
    dialog_.answer = {(dir_ / "never.csv").string()};
    api().save_csv("trades");
    const std::string out = out_.str();
    EXPECT_EQ(out.rfind("[save_csv] fetch error: ", 0), 0u) << out;
    EXPECT_NE(out.find("500"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(dialog_.calls, 0);
    EXPECT_FALSE(fs::exists(dir_ / "never.csv"));
}

TEST_F(Bridge, AServerThatDoesNotAnswerIsAFetchError) {
    const std::string live = url_;
    // Stopping the server early makes the fetch fail to connect. A no-op thread is put in place so
    // that TearDown has a thread it can join.
    server_->stop();
    thread_.join();
    thread_ = std::thread([] {});
    api().save_csv("incomes");
    EXPECT_EQ(out_.str().rfind("[save_csv] fetch error: ", 0), 0u) << out_.str();
    EXPECT_EQ(dialog_.calls, 0);
}

TEST_F(Bridge, CancellingTheDialogWritesNothingAndPrintsNothing) {
    // Cancelling gives no path: nothing is written and nothing is printed, so the folder stays
    // empty.
    dialog_.answer = {};
    api().save_csv("trades");
    EXPECT_EQ(dialog_.calls, 1);
    EXPECT_EQ(out_.str(), "");
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(Bridge, OfSeveralPathsTheFirstIsWritten) {
    const fs::path first = dir_ / "first.csv";
    const fs::path second = dir_ / "second.csv";
    dialog_.answer = {first.string(), second.string()};
    api().save_csv("incomes");
    EXPECT_EQ(read_bytes(first), INCOMES_CSV);
    EXPECT_FALSE(fs::exists(second));
}

TEST_F(Bridge, AnExistingFileIsReplacedWhole) {
    const fs::path target = dir_ / "old.csv";
    // A 4096-byte file longer than the download must end up holding exactly the download, with
    // nothing left over.
    std::ofstream(target, std::ios::binary) << std::string(4096, 'z');
    dialog_.answer = {target.string()};
    api().save_csv("trades");
    EXPECT_EQ(read_bytes(target), TRADES_CSV);
}

TEST_F(Bridge, AFileThatCannotBeWrittenPrintsOneWriteErrorLine) {
    // Both a path in a missing folder and the folder itself cannot be written. Each must print one
    // line naming the path, and the missing folder must not be created.
    for (const fs::path& target : {dir_ / "no-such-folder" / "trades.csv", dir_}) {
        out_.str("");
        dialog_.answer = {target.string()};
        api().save_csv("trades");
        const std::string out = out_.str();
        EXPECT_EQ(out.rfind("[save_csv] write error: ", 0), 0u) << out;
        EXPECT_NE(out.find(target.string()), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
    EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

// A dialog exception is not caught: it reaches the caller and nothing is printed.
TEST_F(Bridge, AFailingDialogReachesTheCaller) {
    dialog_.fail = true;
    EXPECT_THROW(api().save_csv("trades"), std::runtime_error);
    EXPECT_EQ(out_.str(), "");
}

// Every request must be prevented exactly once and answered false. Addresses of the bridge's own
// server load in the window, other web and mail addresses open in the browser, and empty, blank,
// script, file, option-like or control-character addresses go nowhere.
TEST_F(Bridge, NewWindowRequestsGoToTheWindowTheBrowserOrNowhere) {
    enum Where { nowhere, window, browser };
    struct Case {
        std::optional<std::string> url;
        Where where;
    };
    const std::vector<Case> cases = {
        {std::nullopt, nowhere},
        {"", nowhere},
        {"about:blank", nowhere},
        {url_ + "/trades", window},
        {url_, window},
        {url_ + "?x=1", window},
        {url_ + "/holdings/0050.TW#top", window},
        {"https://finance.yahoo.com/quote/AAPL", browser},
        {"http://example.com/", browser},
        {"mailto:someone@example.com", browser},
        // Only a plain prefix with a boundary counts as our own server.
        {url_ + "0/trades", browser},
        {url_ + "@example.com/", browser},
        {"http://localhost:" + url_.substr(url_.rfind(':') + 1) + "/trades", browser},
        // Never handed to another program.
        {"javascript:alert(1)", nowhere},
        {"file:///etc/passwd", nowhere},
        {"-version", nowhere},
        {"https://example.com/\nx", nowhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.value_or("(none)"));
        FakeWindow host;
        browser_.opened.clear();
        int prevented = 0;
        // The request carries an optional URL and a callback that prevents the default new window.
        const bool answer = _on_new_window(api(&host), NewWindowRequest{c.url, [&] { ++prevented; }});
        EXPECT_FALSE(answer);
        EXPECT_EQ(prevented, 1);
        EXPECT_EQ(host.loaded, c.where == window ? std::vector<std::string>{*c.url} : std::vector<std::string>{});
        EXPECT_EQ(browser_.opened, c.where == browser ? std::vector<std::string>{*c.url} : std::vector<std::string>{});
    }
}

// A bare address with no prevent callback works too. With no window, an address of the bridge's
// own server is dropped, while a foreign one still goes to the browser.
TEST_F(Bridge, NewWindowRequestsWithoutAWayToPreventOrWithoutAWindow) {
    FakeWindow host;
    EXPECT_FALSE(_on_new_window(api(&host), url_ + "/incomes"));
    EXPECT_EQ(host.loaded, std::vector<std::string>{url_ + "/incomes"});
    EXPECT_FALSE(_on_new_window(api(nullptr), url_ + "/trades"));
    EXPECT_FALSE(_on_new_window(api(nullptr), "https://example.com/"));
    EXPECT_EQ(browser_.opened, std::vector<std::string>{"https://example.com/"});
}

TEST_F(Bridge, OpenExternalHandsOnBrowserAddressesOnly) {
    struct Case {
        std::string address;
        bool opened;
    };
    // Only http or https addresses with a host, or mailto, are opened; the scheme is matched
    // regardless of case. Schemes without a host, option-like text, file and script addresses, and
    // text with control characters are refused.
    for (const Case& c : std::vector<Case>{{"https://example.com/a?b=c", true},
                                           {"HTTP://EXAMPLE.COM/", true},
                                           {"mailto:a@b.example", true},
                                           {"http://", false},
                                           {"", false},
                                           {"--help", false},
                                           {"file:///home", false},
                                           {"javascript:void(0)", false},
                                           {"example.com", false},
                                           {std::string("https://example.com/\x7f"), false}}) {
        browser_.opened.clear();
        api().open_external(c.address);
        EXPECT_EQ(browser_.opened.size(), c.opened ? 1u : 0u) << c.address;
    }
}

}  // namespace
}  // namespace quillbrook
