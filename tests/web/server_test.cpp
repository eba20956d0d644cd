// The web application on a real loopback server, driven over HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "storage/paths.h"
#include "web/app.h"
#include "web/flash.h"
#include "web/http_client.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/window_guard.h"

namespace quillbrook {
namespace {

namespace fs = std::filesystem;

// The flash tests encode cookies with this same key, so a cookie the test signs with it passes the
// server's signature check, while one signed with any other key is dropped.
const std::string SIGNING_KEY = "server-test-signing-key";
// The body cap handed to the app. The oversize test sends "name=" plus BODY_LIMIT + 1 bytes, which
// is BODY_LIMIT + 6 bytes in all, and expects a 413.
constexpr std::size_t BODY_LIMIT = 64 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Fixture for the server tests. Each test gets its own temporary data folder, a fully routed
// WebApp with extra test-only routes, and an HttpServer serving from a background thread on a port
// the system picks. The helpers send real HTTP requests to that server and keep the flash cookie
// between requests, as a browser would.
class WebServer : public ::testing::Test {
protected:
    void SetUp() override {
        // A random suffix keeps parallel or leftover runs from sharing a folder. The data folder
        // is set before the app and its routes are created.
        data_dir_ = fs::temp_directory_path() / ("qb-web-" + std::to_string(std::random_device{}()));
        fs::create_directories(data_dir_);
        set_app_data_dir(data_dir_);

        WebAppOptions options;
        options.templates_dir = fs::path(QUILLBROOK_SOURCE_DIR) / "templates";
        options.static_dir = fs::path(QUILLBROOK_SOURCE_DIR) / "static";
        options.signing_key = SIGNING_KEY;
        options.max_body_bytes = BODY_LIMIT;
        app_ = std::make_unique<WebApp>(options);
        // The hook is installed before any route exists. The tests expect its script first in head
        // on normal pages, 404 pages and 500 pages alike.
        app_->add_after_response(inject_window_guard);
        register_routes(*app_);
        // The test routes live in the same app, so the origin, host, body-limit and flash handling
        // apply to them just as to the real routes.
        add_test_routes();

        server_ = std::make_unique<HttpServer>(*app_);
        // Port 0 lets the operating system choose a free port, which is read back through port()
        // for every URL the tests build.
        ASSERT_TRUE(server_->bind(0));
        port_ = server_->port();
        // run() serves until stop() is called in TearDown, so it needs its own thread while the
        // test body issues requests.
        thread_ = std::thread([this] { server_->run(); });
    }

    void TearDown() override {
        // The slow route is released first, so no handler is still waiting on the promise when the
        // server is stopped and its thread joined.
        release_slow_.set_value();
        server_->stop();
        thread_.join();
        // The folder is removed only after the server thread has ended.
        fs::remove_all(data_dir_);
    }

    void add_test_routes() {
        // The handler throws on purpose, so the tests can check that the 500 page hides the
        // exception text and that the server keeps serving.
        app_->get("/test/boom", "test_boom", [](Request&) -> Response { throw std::runtime_error("kaboom"); });
        app_->post("/test/flash", "test_flash", [](Request& req) {
            // form_value gives an optional, so a missing "what" yields "Saved it.". With
            // what=the+trade the decoded form gives "Saved the trade.".
            req.flash("Saved " + req.form_value("what").value_or("it") + ".");
            // The redirect target is resolved by route name through url_for, giving Location
            // /test/show.
            return redirect(req.url_for("test_show"));
        });
        // This page is where pending flashed messages are shown and, once shown, consumed.
        app_->get("/test/show", "test_show", [](Request& req) { return req.render("index.html", {{"year", 2026}}); });
        app_->post("/test/field", "test_field", [](Request& req) {
            // Unlike form_value, form_field makes the request fail with a 400 that names the
            // missing field, as AMissingFormFieldIsABadRequest checks.
            return text_response("name=" + req.form_field("name"), "text/plain");
        });
        app_->get("/test/echo", "test_echo", [](Request& req) {
            // The route echoes the decoded path, the raw path with its query, and the decoded
            // keyword, so the test can compare them with what it sent.
            nlohmann::json out = {{"path", req.path}, {"full_path", req.full_path()},
                                  {"keyword", req.arg("keyword").value_or("")}};
            return json_response(out);
        });
        app_->post("/test/upload", "test_upload", [](Request& req) {
            // file() gives null when no part named "file" arrived, and the JSON reports that case
            // as has_file false.
            const UploadedFile* f = req.file("file");
            nlohmann::json out = {{"has_file", f != nullptr},
                                  {"filename", f ? f->filename : ""},
                                  {"content", f ? f->content : ""},
                                  {"note", req.form_value("note").value_or("(none)")}};
            return json_response(out);
        });
        // A promise's future can be taken only once, so it is taken here and shared. The lambda
        // captures the shared copy by value and waits on it.
        std::shared_future<void> released = release_slow_.get_future().share();
        app_->get("/test/slow", "test_slow", [released](Request&) {
            // This request's handler stays blocked until the test or TearDown sets the promise,
            // keeping one connection busy.
            released.wait();
            return text_response("slow done", "text/plain");
        });
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    HttpClientResponse send(const std::string& method, const std::string& path, Headers headers = {},
                            const std::string& body = "", const std::string& content_type = "") {
        HttpClientRequest req;
        req.method = method;
        req.url = url(path);
        req.headers = std::move(headers);
        req.body = body;
        req.content_type = content_type;
        // Form posts default to a URL-encoded body so handlers can read fields. A type the caller
        // passes, such as multipart, is kept.
        if (method == "POST" && content_type.empty()) req.content_type = "application/x-www-form-urlencoded";
        return http_request(req);
    }

    // Keeps the flash cookie as a browser would.
    void absorb_cookies(const HttpClientResponse& r) {
        // Only Set-Cookie lines for the flash cookie count. Any other cookie is skipped.
        for (const std::string& set : r.all_headers("Set-Cookie")) {
            if (set.rfind(FLASH_COOKIE + "=", 0) != 0) continue;
            // Takes the text between "NAME=" and the first ';'. For example, "NAME=abc; HttpOnly"
            // gives "abc".
            std::string value = set.substr(FLASH_COOKIE.size() + 1, set.find(';') - FLASH_COOKIE.size() - 1);
            // A Max-Age=0 header means the server deleted the cookie, so the stored value is
            // emptied and later requests send none.
            cookie_ = set.find("Max-Age=0") != std::string::npos ? "" : value;
        }
    }
    Headers with_cookie(Headers h = {}) {
        // No Cookie header is sent while nothing is stored, like a browser that holds no cookie.
        if (!cookie_.empty()) h.emplace_back("Cookie", FLASH_COOKIE + "=" + cookie_);
        return h;
    }

    fs::path data_dir_;
    std::unique_ptr<WebApp> app_;
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
    int port_ = 0;
    // Set by ASlowRequestDoesNotHoldUpAnother or by TearDown to let the slow route return.
    std::promise<void> release_slow_;
    // The current flash cookie value. An empty string means no cookie is held.
    std::string cookie_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(WebServer, LandingPageShowsTheYearWithTheGuardFirstInHead) {
    auto r = send("GET", "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, "&copy; 2026 Quillbrook"));
    // The guard must be the very first thing inside head, directly followed by the meta charset
    // line.
    EXPECT_TRUE(contains(r.body, "<head>" + WINDOW_GUARD_SCRIPT + "\n<meta charset"));
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html; charset=utf-8");
}

TEST_F(WebServer, PathsThatMatchNoRouteGetTheNotFoundPage) {
    // The paths cover a non-numeric id, trailing slashes, an extra segment, a missing static file
    // and traversal tries both plain and percent-encoded. None may match a route or leave the
    // static folder.
    for (const std::string path : {"/nothing-here", "/trades/edit/abc", "/trades/edit/", "/trades/edit/1/2",
                                   "/holdings/", "/trades/", "/static/missing.css", "/static/../templates/404.html",
                                   "/static/%2e%2e/templates/404.html", "/static/"}) {
        auto r = send("GET", path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_TRUE(contains(r.body, "<h1>Page not found</h1>")) << path;
        EXPECT_TRUE(contains(r.body, "<head>" + WINDOW_GUARD_SCRIPT)) << path;
    }
}

TEST_F(WebServer, KnownPathsWithAnotherMethodGet405) {
    struct Case {
        std::string method, path, allow;
    };
    // Each case names the methods the path does accept, which the Allow header must list. GET
    // routes also list HEAD.
    for (const Case& c : std::vector<Case>{{"POST", "/", "GET, HEAD"},
                                           {"GET", "/trades/update/1", "POST"},
                                           {"GET", "/api/trigger-fetch", "POST"},
                                           {"POST", "/holdings/AAPL", "GET, HEAD"},
                                           {"DELETE", "/trades", "GET, HEAD"},
                                           {"POST", "/static/css/app.css", "GET, HEAD"}}) {
        auto r = send(c.method, c.path);
        EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
        EXPECT_EQ(r.header("Allow").value_or(""), c.allow) << c.method << " " << c.path;
    }
}

TEST_F(WebServer, EveryRouteOfTheTableAnswersItsMethodsUnderItsName) {
    struct Row {
        std::string path, methods, name;
        std::map<std::string, std::string> params;
    };
    const std::vector<Row> table = {
        {"/api/cache-status", "GET", "api_cache_status", {}},
        {"/api/trigger-fetch", "POST", "api_trigger_fetch", {}},
        {"/", "GET", "index", {}},
        {"/portfolio", "GET", "portfolio", {}},
        {"/holdings", "GET", "holdings", {}},
        {"/holdings/AAPL", "GET", "holding_detail", {{"ticker", "AAPL"}}},
        {"/trades", "GET", "trades", {}},
        {"/addtrade", "GET POST", "add_trade", {}},
        {"/trades/edit/7", "GET POST", "edit_trade", {{"trade_id", "7"}}},
        {"/trades/update/7", "POST", "update_trade", {{"trade_id", "7"}}},
        {"/trades/delete/7", "POST", "delete_trade_route", {{"trade_id", "7"}}},
        {"/downloadtrades", "GET", "download_trades", {}},
        {"/uploadtrades", "POST", "upload_trades", {}},
        {"/incomes", "GET", "incomes", {}},
        {"/addincome", "GET POST", "add_income", {}},
        {"/incomes/edit/7", "GET POST", "edit_income", {{"income_id", "7"}}},
        {"/incomes/update/7", "POST", "update_income", {{"income_id", "7"}}},
        {"/incomes/delete/7", "POST", "delete_income_route", {{"income_id", "7"}}},
        {"/downloadincomes", "GET", "download_incomes", {}},
        {"/uploadincomes", "POST", "upload_incomes", {}},
        {"/info", "GET", "info", {}},
        {"/settings", "GET POST", "settings", {}},
        {"/open-data-folder", "GET", "open_data_folder", {}},
    };
    // The name resolves to the path (so the route is registered with that pattern), and exactly
    // the listed methods are accepted. What a page then answers (a record that does not exist
    // is a 404, a form without its fields a 400) is for that page's own tests.
    for (const Row& row : table) {
        // url_for with these params must rebuild the exact path, showing the route is registered
        // under that name with that pattern.
        EXPECT_EQ(app_->url_for(row.name, row.params), row.path) << row.name;
        for (const std::string method : {"GET", "POST"}) {
            // This is a substring test on the space-separated list, so "GET POST" counts as
            // listing both methods.
            const bool listed = contains(row.methods, method);
            // Opening the data folder starts the desktop's file manager: not from a test.
            if (listed && row.name == "open_data_folder") continue;
            auto r = send(method, row.path);
            if (listed) {
                // A listed method only has to avoid a 405. Any other status is the page's own
                // concern.
                EXPECT_NE(r.status, 405) << method << " " << row.path;
            } else {
                EXPECT_EQ(r.status, 405) << method << " " << row.path;
            }
        }
    }
}

TEST_F(WebServer, AFailingHandlerGivesTheErrorPageAndTheServerGoesOn) {
    auto failed = send("GET", "/test/boom");
    EXPECT_EQ(failed.status, 500);
    EXPECT_TRUE(contains(failed.body, "<h1>Something went wrong</h1>"));
    EXPECT_TRUE(contains(failed.body, "<head>" + WINDOW_GUARD_SCRIPT));
    // The exception's text must not leak into the page.
    EXPECT_FALSE(contains(failed.body, "kaboom"));

    // A normal request right afterwards still succeeds, so the throw did not stop the server.
    auto next = send("GET", "/");
    EXPECT_EQ(next.status, 200);
    EXPECT_TRUE(contains(next.body, "2026"));
}

TEST_F(WebServer, AFlashedMessageSurvivesExactlyOneRedirect) {
    // The Origin is the server's own, so the post passes the cross-origin check.
    auto posted = send("POST", "/test/flash", {{"Origin", own_origin()}}, "what=the+trade");
    ASSERT_EQ(posted.status, 302);
    EXPECT_EQ(posted.header("Location").value_or(""), "/test/show");
    auto set_cookie = posted.header("Set-Cookie").value_or("");
    EXPECT_TRUE(contains(set_cookie, "HttpOnly"));
    EXPECT_TRUE(contains(set_cookie, "SameSite=Lax"));
    absorb_cookies(posted);
    ASSERT_FALSE(cookie_.empty());

    // Requests that show no page (a style sheet) leave the message waiting.
    auto css = send("GET", "/static/css/app.css", with_cookie());
    EXPECT_EQ(css.status, 200);
    // The stylesheet response sets no deleting cookie, so cookie_ keeps the pending message.
    absorb_cookies(css);

    auto shown = send("GET", "/test/show", with_cookie());
    EXPECT_EQ(shown.status, 200);
    EXPECT_TRUE(contains(shown.body, "Saved the trade."));
    // Showing the page consumes the messages and clears the cookie with Max-Age=0, leaving cookie_
    // empty.
    absorb_cookies(shown);
    EXPECT_TRUE(cookie_.empty());

    auto again = send("GET", "/test/show", with_cookie());
    EXPECT_FALSE(contains(again.body, "Saved the trade."));
}

TEST_F(WebServer, MessagesFlashedTwiceBeforeAPageAreShownTogetherInOrder) {
    // Neither post sends Origin or Referer, and both are accepted. The second post sends the first
    // cookie back, so "two" is added after "one".
    absorb_cookies(send("POST", "/test/flash", {}, "what=one"));
    absorb_cookies(send("POST", "/test/flash", with_cookie(), "what=two"));
    auto shown = send("GET", "/test/show", with_cookie());
    const auto one = shown.body.find("Saved one.");
    const auto two = shown.body.find("Saved two.");
    ASSERT_NE(one, std::string::npos);
    ASSERT_NE(two, std::string::npos);
    EXPECT_LT(one, two);
}

TEST_F(WebServer, AForgedFlashCookieIsIgnoredAndCleared) {
    // Signed with a foreign key, so the signature does not match the server's key.
    const std::string forged = encode_flash_cookie({{"message", "Forged message"}}, "some-other-key");
    auto r = send("GET", "/test/show", {{"Cookie", FLASH_COOKIE + "=" + forged}});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(contains(r.body, "Forged message"));
    // The server answers the bad cookie by deleting it.
    EXPECT_TRUE(contains(r.header("Set-Cookie").value_or(""), "Max-Age=0"));

    // The same message signed with the server's key is shown: the signature made the difference.
    const std::string genuine = encode_flash_cookie({{"message", "Forged message"}}, SIGNING_KEY);
    auto ok = send("GET", "/test/show", {{"Cookie", FLASH_COOKIE + "=" + genuine}});
    EXPECT_TRUE(contains(ok.body, "Forged message"));
}

TEST_F(WebServer, FlashedTextIsEscaped) {
    // The percent-encoded value decodes to a script tag, which the page must print escaped.
    absorb_cookies(send("POST", "/test/flash", {}, "what=%3Cscript%3Ealert(1)%3C%2Fscript%3E"));
    auto shown = send("GET", "/test/show", with_cookie());
    EXPECT_TRUE(contains(shown.body, "Saved &lt;script&gt;alert(1)&lt;/script&gt;."));
    EXPECT_FALSE(contains(shown.body, "<script>alert(1)"));
}

TEST_F(WebServer, PostsFromOtherOriginsAreRefused) {
    struct Case {
        Headers headers;
        int status;
    };
    // A foreign Origin or Referer, or the literal "null" origin, is refused. The server's own
    // origin, and a post with neither header, pass and get the redirect.
    const std::vector<Case> cases = {
        {{{"Origin", "http://evil.example"}}, 403},
        {{{"Referer", "http://evil.example/form.html"}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Origin", own_origin()}}, 302},
        {{{"Referer", own_origin() + "/trades"}}, 302},
        {{}, 302},
    };
    for (const auto& c : cases) {
        auto r = send("POST", "/test/flash", c.headers, "what=x");
        EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "no headers" : c.headers[0].second);
        if (c.status == 403) {
            // A refused post carries no Set-Cookie, which shows the flash handler never ran.
            EXPECT_TRUE(r.all_headers("Set-Cookie").empty()) << "the handler must not have run";
            EXPECT_TRUE(contains(r.body, "<h1>Forbidden</h1>"));
        }
    }
}

TEST_F(WebServer, RequestsForAnotherHostAreRefused) {
    const std::string port = std::to_string(port_);
    for (const auto& [host, status] : std::vector<std::pair<std::string, int>>{
             {"evil.example:" + port, 403}, {"evil.example", 403}, {"127.0.0.1:1", 403},
             {"localhost:" + port, 200}, {"127.0.0.1:" + port, 200}}) {
        auto r = send("GET", "/", {{"Host", host}});
        EXPECT_EQ(r.status, status) << host;
    }
}

TEST_F(WebServer, AMissingFormFieldIsABadRequest) {
    auto missing = send("POST", "/test/field", {}, "other=1");
    EXPECT_EQ(missing.status, 400);
    EXPECT_TRUE(contains(missing.body, "name"));
    // The "+" in the form body decodes to a space.
    auto present = send("POST", "/test/field", {}, "name=Ann+Lee");
    EXPECT_EQ(present.status, 200);
    EXPECT_EQ(present.body, "name=Ann Lee");
}

TEST_F(WebServer, BodiesOverTheLimitGetAClearErrorPage) {
    // The body is BODY_LIMIT + 6 bytes long, just past the cap.
    auto r = send("POST", "/test/field", {}, "name=" + std::string(BODY_LIMIT + 1, 'x'));
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(contains(r.body, "Request Too Large"));
    EXPECT_TRUE(contains(r.body, "smaller file"));
    // The connection handling survives the rejection, and the next request is served.
    auto after = send("GET", "/");
    EXPECT_EQ(after.status, 200);
}

TEST_F(WebServer, QueryAndPathReachTheHandlerAsReceived) {
    // full_path keeps the query exactly as sent, "%41" included. arg decodes it, so "Apple+Inc"
    // becomes "Apple Inc".
    auto r = send("GET", "/test/echo?keyword=Apple+Inc&x=%41");
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["path"], "/test/echo");
    EXPECT_EQ(j["full_path"], "/test/echo?keyword=Apple+Inc&x=%41");
    EXPECT_EQ(j["keyword"], "Apple Inc");
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
    // The guard script goes into HTML pages only, so the JSON body stays unchanged.
    EXPECT_FALSE(contains(r.body, "<script>"));
}

TEST_F(WebServer, MultipartUploadsArriveAsFilesAndFields) {
    const std::string boundary = "----qbtestboundary";
    // Builds one part: the boundary line, Content-Disposition, an optional Content-Type, a blank
    // line, then the content and a CRLF.
    auto part = [&](const std::string& disposition, const std::string& type, const std::string& content) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n" +
               (type.empty() ? "" : "Content-Type: " + type + "\r\n") + "\r\n" + content + "\r\n";
    };
    // A plain field followed by a file part, closed by the boundary with "--" after it.
    const std::string body = part("name=\"note\"", "", "hello") +
                             part("name=\"file\"; filename=\"trades.csv\"", "text/csv", "date,ticker\n2024-01-05,AAPL\n") +
                             "--" + boundary + "--\r\n";
    auto r = send("POST", "/test/upload", {}, body, "multipart/form-data; boundary=" + boundary);
    ASSERT_EQ(r.status, 200);
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["has_file"], true);
    EXPECT_EQ(j["filename"], "trades.csv");
    EXPECT_EQ(j["content"], "date,ticker\n2024-01-05,AAPL\n");
    EXPECT_EQ(j["note"], "hello");

    // A file field left empty still arrives as a file, with an empty name.
    const std::string empty_body =
        part("name=\"file\"; filename=\"\"", "application/octet-stream", "") + "--" + boundary + "--\r\n";
    auto e = nlohmann::json::parse(send("POST", "/test/upload", {}, empty_body, "multipart/form-data; boundary=" + boundary).body);
    EXPECT_EQ(e["has_file"], true);
    EXPECT_EQ(e["filename"], "");
}

TEST_F(WebServer, StaticFilesAreServedWithTheirTypeAndLeftAlone) {
    auto css = send("GET", "/static/css/app.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.header("Content-Type").value_or(""), "text/css; charset=utf-8");
    // Finding ":root" shows the file's own content is served unchanged.
    EXPECT_TRUE(contains(css.body, ":root"));
    auto svg = send("GET", "/static/favicon.svg");
    EXPECT_EQ(svg.status, 200);
    EXPECT_EQ(svg.header("Content-Type").value_or(""), "image/svg+xml");
}

TEST_F(WebServer, ASlowRequestDoesNotHoldUpAnother) {
    // The blocking request runs on another thread and stays in its handler until the release
    // below.
    auto slow = std::async(std::launch::async, [this] { return send("GET", "/test/slow"); });
    // While the slow request waits for the release below, another one is answered.
    auto quick = send("GET", "/");
    EXPECT_EQ(quick.status, 200);
    release_slow_.set_value();
    release_slow_ = std::promise<void>();  // TearDown releases a fresh one
    // Waits for the slow request's response, which only arrives after the release.
    auto done = slow.get();
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, "slow done");
}

}  // namespace
}  // namespace quillbrook
