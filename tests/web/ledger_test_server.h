/*
 * Gives each test its own data directory and freshly initialised database, registers the real
 * routes on a WebApp and serves them from an HttpServer on a loopback port, in a background
 * thread. Tests drive the pages through send() and its get, post and upload wrappers. These carry
 * the flash cookie from one response to the next, so a redirect's message shows on the page it
 * leads to. The refresh's trade source is swapped for a counter, and refreshes() waits for pending
 * fetches before reading it. The seeding and reading helpers go straight to storage and bypass
 * HTTP.
 */
#pragma once
// A real loopback server with a fresh ledger for the trade and income page tests. Refreshes
// started by the pages are counted and never reach the network: the refresh sees no trades.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "market/price_refresh.h"
#include "storage/csv.h"
#include "storage/db.h"
#include "storage/paths.h"
#include "storage/views.h"
#include "web/app.h"
#include "web/flash.h"
#include "web/http_client.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/window_guard.h"

namespace quillbrook::testing_ledger {

namespace fs = std::filesystem;

using Fields = std::vector<std::pair<std::string, std::string>>;

// A form with one field's value replaced, or with the field left out.
inline Fields with(Fields fields, const std::string& name, const std::string& value) {
    // Only fields already present change: a name not in the list is not added, and every
    // occurrence of a repeated name is replaced.
    for (auto& [k, v] : fields)
        if (k == name) v = value;
    return fields;
}
inline Fields without(Fields fields, const std::string& name) {
    std::erase_if(fields, [&](const auto& f) { return f.first == name; });
    return fields;
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One counter for the whole process, shared by every test and reset in SetUp; it is atomic because
// refreshes may run asynchronously.
inline std::atomic<int>& refresh_count() {
    static std::atomic<int> n{0};
    return n;
}

class LedgerServer : public ::testing::Test {
protected:
    void SetUp() override {
        // A random number names the directory, so each test starts with an empty ledger.
        data_dir_ = fs::temp_directory_path() / ("qb-ledger-" + std::to_string(std::random_device{}()));
        fs::create_directories(data_dir_);
        // The data directory is set and the initialised flag cleared before init_db, so the
        // database is created afresh in the new directory.
        set_app_data_dir(data_dir_);
        _reset_initialized_for_testing();
        init_db();

        refresh_count() = 0;
        price_refresh::set_trades_source([] {
            ++refresh_count();
            return std::vector<TradeRecord>{};
        });

        WebAppOptions options;
        // Templates and static files are read from the source tree.
        options.templates_dir = fs::path(QUILLBROOK_SOURCE_DIR) / "templates";
        options.static_dir = fs::path(QUILLBROOK_SOURCE_DIR) / "static";
        options.signing_key = "ledger-test-signing-key";
        app_ = std::make_unique<WebApp>(options);
        app_->add_after_response(inject_window_guard);
        register_routes(*app_);
        server_ = std::make_unique<HttpServer>(*app_);
        // Port 0 lets the system pick a free port, which is read back afterwards for the client
        // URLs.
        ASSERT_TRUE(server_->bind(0));
        port_ = server_->port();
        // The server runs on its own thread so the test thread can act as the client.
        thread_ = std::thread([this] { server_->run(); });
    }

    void TearDown() override {
        // The server is stopped and joined before waiting for the refreshes it started; then the
        // counting source is dropped and the directory deleted.
        server_->stop();
        thread_.join();
        price_refresh::wait_for_async_fetches();
        price_refresh::set_trades_source(nullptr);
        fs::remove_all(data_dir_);
    }

    // Refreshes started so far (waits for the ones under way to finish).
    int refreshes() {
        // Waits first so that refreshes started by the last request are counted too.
        price_refresh::wait_for_async_fetches();
        return refresh_count().load();
    }

    HttpClientResponse send(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::string& content_type = "") {
        HttpClientRequest req;
        req.method = method;
        req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
        req.body = body;
        req.content_type = content_type;
        // The flash cookie from earlier responses is sent back, so a redirect's message appears on
        // the page it leads to.
        if (!cookie_.empty()) req.headers.emplace_back("Cookie", FLASH_COOKIE + "=" + cookie_);
        auto r = http_request(req);
        for (const std::string& set : r.all_headers("Set-Cookie")) {
            if (set.rfind(FLASH_COOKIE + "=", 0) != 0) continue;
            // The value runs from after "name=" to the first ';'. With no ';' the length is huge
            // and substr takes the rest; a Max-Age=0 cookie clears the stored value.
            std::string value = set.substr(FLASH_COOKIE.size() + 1, set.find(';') - FLASH_COOKIE.size() - 1);
            cookie_ = set.find("Max-Age=0") != std::string::npos ? "" : value;
        }
        return r;
    }
    HttpClientResponse get(const std::string& path) { return send("GET", path); }

    static std::string encode(const Fields& fields) {
        std::string body;
        // Keys and values are URL-encoded and joined with '&' in list order, so a name listed
        // twice is sent twice.
        for (const auto& [k, v] : fields) body += (body.empty() ? "" : "&") + url_encode_segment(k) + "=" + url_encode_segment(v);
        return body;
    }
    HttpClientResponse post(const std::string& path, const Fields& fields) {
        return send("POST", path, encode(fields), "application/x-www-form-urlencoded");
    }
    // A multipart upload of one file in the field `file` (no file part when filename is null).
    HttpClientResponse upload(const std::string& path, const char* filename, const std::string& content) {
        const std::string boundary = "----qbledgerboundary";
        std::string body;
        if (filename)
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                    "\"\r\nContent-Type: text/csv\r\n\r\n" + content + "\r\n";
        // An extra plain field is always sent, so the body stays valid multipart even with no file
        // part.
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n";
        body += "--" + boundary + "--\r\n";
        return send("POST", path, body, "multipart/form-data; boundary=" + boundary);
    }

    // Sends the change, checks the redirect, and returns the flashed page it leads to.
    std::string change_and_follow(const HttpClientResponse& r, const std::string& list_path) {
        // These are EXPECT rather than ASSERT, so the list page is still fetched and returned
        // after a wrong status.
        EXPECT_EQ(r.status, 302) << r.body.substr(0, 2000);
        EXPECT_EQ(r.header("Location").value_or(""), list_path);
        // This GET carries the flash cookie, which is why the returned page shows the message.
        return get(list_path).body;
    }

    // These write straight to storage; the tests that seed and then expect zero refreshes show
    // that seeding starts none.
    static void seed_trades(const std::string& csv) { write_trades(read_csv_table(csv)); }
    static void seed_incomes(const std::string& csv) { write_incomes(read_csv_table(csv)); }

    // These read back and write in the stored CSV layout, which lets a test check that a refused
    // request left a table unchanged byte for byte.
    static std::string trades_csv() { return write_csv(trades_table(_read_trades())); }
    static std::string incomes_csv() { return write_csv(incomes_table(_read_incomes())); }

    // Tickers of the listed rows, top to bottom.
    static std::vector<std::string> listed_tickers(const std::string& page) {
        // Matches only cells whose class is exactly "ticker" and that hold no markup inside.
        static const std::regex CELL(R"(<td class="ticker">([^<]*)</td>)");
        std::vector<std::string> out;
        for (auto it = std::sregex_iterator(page.begin(), page.end(), CELL); it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1]);
        return out;
    }
    // Every number following `prefix` in the page ("/trades/edit/" gives the ids linked).
    static std::vector<std::int64_t> linked_ids(const std::string& page, const std::string& prefix) {
        std::vector<std::int64_t> out;
        // The prefix goes into the pattern as given, followed by one or more digits.
        const std::regex link(prefix + R"((\d+))");
        for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator(); ++it)
            out.push_back(std::stoll((*it)[1]));
        return out;
    }

    fs::path data_dir_;
    std::unique_ptr<WebApp> app_;
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
    int port_ = 0;
    // The current flash cookie value; when it is empty, no cookie is sent.
    std::string cookie_;
};

}  // namespace quillbrook::testing_ledger
