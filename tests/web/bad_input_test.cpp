// Bad input across every route of the web application, through the real loopback server (so the
// HTTP library's own request parsing is part of it) over a real ledger in a temporary data folder:
// each case gets its exact status and message, never a server error, and leaves the ledger tables
// and config.json as they were unless the request was meant to change them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "flat_market.h"
#include "ledger_test_server.h"
#include "market/price_cache.h"
#include "storage/config.h"
#include "storage/symbols.h"
#include "web/ledger_pages.h"
#include "web/ledger_upload.h"
#include "web/portfolio_holder.h"

namespace quillbrook::testing_ledger {
namespace {

using namespace std::chrono;

// The trades table's CSV header, 63 bytes long. Byte positions in the upload messages further down
// are counted from the start of this header.
const std::string TRADES_HEADER = "date,ticker,exchange,currency,fx,type,quantity,price,fees,note\n";
const std::string INCOMES_HEADER = "date,ticker,exchange,currency,fx,amount,tax_credit,fees,note\n";
// The seed holds two trades: CBA in AUD with no FX rate, and AAPL in USD at FX 1.5. Later tests
// rely on this count, so adding one trade gives three and two markup trades land at indexes 2 and
// 3.
const std::string SEED_TRADES = TRADES_HEADER +
                                "2024-01-03,CBA,AX,AUD,,BUY,10,100,5,first\n"
                                "2024-01-04,AAPL,US,USD,1.5,BUY,2,150,1,\n";
// The single seeded income, for CBA on AX in AUD. It is the income that the "/incomes/edit/1"
// routes and the "CBA|AX|AUD" holding of valid_income refer to.
const std::string SEED_INCOMES = INCOMES_HEADER + "2024-01-05,CBA,AX,AUD,,20,3,0,interim\n";

// Markup payloads for the escaping tests. expect_no_raw_payload looks for their unescaped starts,
// in lower and upper case, in every page that echoes them.
const std::string SCRIPT = "<script>alert(1)</script>";
const std::string IMG = "\"><img src=x onerror=alert(1)>";
const std::string END_SCRIPT = "</script><b>bold</b>";

// The day the price cache fetches for. SetUp fixes the clock nine days later, so cached prices
// exist before "today".
const Day START = sys_days{2024y / January / 2};

// The same text as the page templates write it.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// A complete buy form that the server accepts. Tests change or drop one field at a time, so any
// failure is caused by that field alone. Fields keeps pairs in order and allows duplicates, which
// the duplicate-field test relies on.
Fields valid_trade() {
    return {{"date", "2024-03-04"}, {"ticker", "VAS"}, {"exchange", "AX"}, {"currency", "AUD"}, {"fx", ""},
            {"type", "BUY"},        {"quantity", "10"}, {"price", "92.5"}, {"fees", "9.95"},     {"note", "n"}};
}
// The holding value is "ticker|exchange|currency" and must name a seeded trade's holding. The
// "imputation" field appears in messages under the label "Tax credit".
Fields valid_income() {
    return {{"holding", "CBA|AX|AUD"}, {"date", "2024-03-28"}, {"fx", ""},    {"amount", "120"},
            {"imputation", "12.5"},    {"fees", "0"},          {"note", "n"}};
}
// Appends the reinvestment fields after the income fields. drp_date and drp_fx stay empty to use
// their optional defaults. Only drp_quantity and drp_price are required in the missing-field test.
Fields valid_reinvested_income() {
    Fields f = valid_income();
    f.insert(f.end(), {{"add_drp", "on"}, {"drp_date", ""}, {"drp_fx", ""}, {"drp_quantity", "4"},
                       {"drp_price", "30"}, {"drp_fees", "0"}});
    return f;
}
// When no HTTP answer arrives, status stays 0 and head and body stay empty, so the caller's status
// checks fail as well.
struct RawAnswer {
    int status = 0;
    std::string head, body;
};

class BadInput : public LedgerServer {
protected:
    // The order matters here. The market client and the fixed clock are installed before
    // price_cache::setup, and the base currency is set before the seed, so every test starts from
    // the same ledger and config.json.
    void SetUp() override {
        LedgerServer::SetUp();
        _reset_portfolio();
        price_cache::set_market_client(std::make_shared<testing::FlatMarket>());
        // The clock is fixed to these values so every run of the cache sees the same time and day.
        price_cache::set_clock(std::make_shared<FixedClock>(1'700'000'000.0, START + days{9}));
        price_cache::setup();
        setenv("TZ", "UTC", 1);
        init_base_currency();
        seed_trades(SEED_TRADES);
        seed_incomes(SEED_INCOMES);
    }
    // Reloads still running in the background are awaited before the server and its data folder go
    // away. The cache's client and clock are then cleared so no later test inherits them.
    void TearDown() override {
        wait_for_async_reloads();
        LedgerServer::TearDown();
        _reset_portfolio();
        price_cache::set_market_client(nullptr);
        price_cache::set_clock(nullptr);
    }

    // Both ledger tables in their CSV form and config.json, as stored.
    struct Stored {
        std::string trades, incomes, config;
        bool operator==(const Stored&) const = default;
    };
    // config.json is read in binary so line endings are compared exactly as written.
    Stored stored() const {
        std::ifstream in(data_dir_ / "config.json", std::ios::binary);
        std::ostringstream config;
        config << in.rdbuf();
        return {trades_csv(), incomes_csv(), config.str()};
    }

    // Prices for every holding of the ledger, so that the overview and holdings pages are built.
    void fill_price_cache() {
        std::vector<std::string> symbols;
        for (const auto& t : _read_trades()) symbols.push_back(full_symbol(t.ticker, t.exchange));
        std::sort(symbols.begin(), symbols.end());
        symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
        ASSERT_TRUE(price_cache::fetch_and_save(symbols, START));
    }

    // One request written byte for byte, so that nothing on the client side tidies the target.
    RawAnswer raw(const std::string& method, const std::string& target, const std::string& extra_headers = "",
                  const std::string& body = "") {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nConnection: close\r\n" + extra_headers;
        if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        request += "\r\n" + body;
        return raw_bytes(request);
    }
    // Writes the request over a fresh TCP connection to the test server, then returns the status,
    // head and body of the answer.
    RawAnswer raw_bytes(const std::string& request) {
        RawAnswer out;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_GE(fd, 0);
        // A 20-second receive timeout makes a server that never answers fail the test instead of
        // hanging it.
        timeval timeout{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            ADD_FAILURE() << "cannot connect";
            return out;
        }
        std::size_t sent = 0;
        while (sent < request.size()) {
            // MSG_NOSIGNAL keeps a write to a connection the server already closed from raising
            // SIGPIPE and killing the test process.
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // the server may answer and close before reading everything
            sent += static_cast<std::size_t>(n);
        }
        // Read until the answer is complete: after an unparsable request the server keeps the
        // connection open for a while, so its end is not a sign.
        std::string answer;
        char buffer[65536];
        // The answer counts as complete once the head has ended and the body holds Content-Length
        // bytes. Example: if the blank line starts at byte 100 and Content-Length is 50, 154 bytes
        // are needed. An answer with no Content-Length is never complete here, so reading goes on
        // until the peer closes or the timeout hits.
        auto complete = [&answer] {
            const auto end_of_head = answer.find("\r\n\r\n");
            if (end_of_head == std::string::npos) return false;
            // The head is cut two bytes past its last header, keeping that line's "\r\n". This
            // lets the pattern's trailing "\r\n" match even when Content-Length is the last
            // header. The match ignores case because header names may come in any case.
            static const std::regex LENGTH("\r\nContent-Length: (\\d+)\r\n", std::regex::icase);
            std::smatch m;
            const std::string head = answer.substr(0, end_of_head + 2);
            return std::regex_search(head, m, LENGTH) && answer.size() >= end_of_head + 4 + std::stoul(m[1]);
        };
        while (!complete()) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        const auto end_of_head = answer.find("\r\n\r\n");
        // rfind(..., 0) checks that the answer starts with the status line.
        if (answer.rfind("HTTP/1.1 ", 0) != 0 || end_of_head == std::string::npos) {
            ADD_FAILURE() << "no HTTP answer to " << request.substr(0, 200) << ": " << answer.substr(0, 200);
            return out;
        }
        // The three status digits sit at offsets 9 to 11, right after "HTTP/1.1 ".
        out.status = std::stoi(answer.substr(9, 3));
        out.head = answer.substr(0, end_of_head);
        // The body is every byte after the blank line, taken as received with nothing decoded.
        out.body = answer.substr(end_of_head + 4);
        return out;
    }

    // Posts exactly these bytes as a url-encoded form.
    HttpClientResponse post_raw(const std::string& path, const std::string& body) {
        return send("POST", path, body, "application/x-www-form-urlencoded");
    }

    static void expect_readable(const std::string& body, const std::string& what) {
        // utf8_problem is called twice: once to test and once to print its description when the
        // test fails.
        EXPECT_FALSE(utf8_problem(body).has_value()) << what << ": " << utf8_problem(body).value_or("");
    }
    // No payload appears as markup anywhere in the page.
    static void expect_no_raw_payload(const std::string& body, const std::string& what) {
        for (const std::string raw : {"<script>alert", "<SCRIPT>ALERT", "<img src=x", "<IMG SRC=X", "<b>bold",
                                      "<B>BOLD", "</SCRIPT>"})
            EXPECT_FALSE(contains(body, raw)) << what << " holds " << raw;
    }
};

// ---- Methods and paths ----

struct RouteRow {
    std::string path, methods, name;
    std::map<std::string, std::string> params;
};

// Built once on first call and shared by every test that uses it.
const std::vector<RouteRow>& route_table() {
    static const std::vector<RouteRow> table = {
        {"/api/cache-status", "GET", "api_cache_status", {}},
        {"/api/trigger-fetch", "POST", "api_trigger_fetch", {}},
        {"/", "GET", "index", {}},
        {"/portfolio", "GET", "portfolio", {}},
        {"/api/portfolio", "GET", "api_portfolio", {}},
        {"/holdings", "GET", "holdings", {}},
        {"/holdings/CBA", "GET", "holding_detail", {{"ticker", "CBA"}}},
        {"/api/holdings", "GET", "api_holdings", {}},
        {"/api/holdings/CBA", "GET", "api_holding_detail", {{"ticker", "CBA"}}},
        {"/trades", "GET", "trades", {}},
        {"/addtrade", "GET POST", "add_trade", {}},
        {"/trades/edit/1", "GET POST", "edit_trade", {{"trade_id", "1"}}},
        {"/trades/update/1", "POST", "update_trade", {{"trade_id", "1"}}},
        {"/trades/delete/1", "POST", "delete_trade_route", {{"trade_id", "1"}}},
        {"/downloadtrades", "GET", "download_trades", {}},
        {"/uploadtrades", "POST", "upload_trades", {}},
        {"/incomes", "GET", "incomes", {}},
        {"/addincome", "GET POST", "add_income", {}},
        {"/incomes/edit/1", "GET POST", "edit_income", {{"income_id", "1"}}},
        {"/incomes/update/1", "POST", "update_income", {{"income_id", "1"}}},
        {"/incomes/delete/1", "POST", "delete_income_route", {{"income_id", "1"}}},
        {"/downloadincomes", "GET", "download_incomes", {}},
        {"/uploadincomes", "POST", "upload_incomes", {}},
        {"/info", "GET", "info", {}},
        {"/settings", "GET POST", "settings", {}},
        {"/open-data-folder", "GET", "open_data_folder", {}},
    };
    return table;
}

// Every method outside the row's list must be refused. This probes every route, including those
// that change the ledger, and checks that nothing on disk changed and no refresh started.
TEST_F(BadInput, EveryRouteRefusesOtherMethodsWith405AndChangesNothing) {
    const Stored before = stored();
    for (const RouteRow& row : route_table()) {
        // Checks that the table agrees with the app's routing before any probing, so a renamed or
        // moved route fails here rather than being probed at a wrong address.
        ASSERT_EQ(app_->url_for(row.name, row.params), row.path) << row.name;
        for (const std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
            if (contains(row.methods, method)) continue;
            // Methods other than GET carry the body "x=1", so a route that acted on a body despite
            // the method would show up in the stored check.
            const RawAnswer r = raw(method, row.path, "", method == "GET" ? "" : "x=1");
            EXPECT_EQ(r.status, 405) << method << " " << row.path;
            EXPECT_TRUE(contains(r.body, "This page does not accept " + method + " requests."))
                << method << " " << row.path;
            EXPECT_TRUE(contains(r.head, "Allow: ")) << method << " " << row.path;
            // A route that accepts GET must also list HEAD in its Allow header.
            if (contains(row.methods, "GET")) { EXPECT_TRUE(contains(r.head, "HEAD")) << row.path; }
        }
    }
    // Static files take GET and HEAD only, so writing methods get their own message and Allow
    // line.
    for (const std::string method : {"POST", "PUT", "DELETE"}) {
        const RawAnswer r = raw(method, "/static/css/app.css", "", "x=1");
        EXPECT_EQ(r.status, 405) << method;
        EXPECT_TRUE(contains(r.body, "Static files can only be read.")) << method;
        EXPECT_TRUE(contains(r.head, "Allow: GET, HEAD")) << method;
    }
    EXPECT_TRUE(stored() == before);
    EXPECT_EQ(refreshes(), 0);
}

// Each of these must be a 404, none a 500. The ids cover signs, decimals, hex, exponents, encoded
// spaces and NULs, zero, and numbers past the largest 64-bit value (9223372036854775807).
TEST_F(BadInput, UnknownPathsAndUnfitIdsAreNotFound) {
    const Stored before = stored();
    const std::vector<std::string> paths = {
        "/nope", "/trades/", "/trades/-1/edit", "/trades/1/edit", "/trades/edit/-1", "/trades/edit/+1",
        "/trades/edit/1.5", "/trades/edit/0x10", "/trades/edit/1e3", "/trades/edit/%201", "/trades/edit/1%00",
        "/trades/edit/99999999999999999999", "/trades/edit/9223372036854775808",
        "/trades/edit/" + std::string(500, '9'), "/trades/edit/9223372036854775807", "/trades/edit/0",
        "/trades/edit/", "/trades/edit//1", "/incomes/edit/-1", "/incomes/edit/99999999999999999999",
        "/incomes/edit/9223372036854775807", "/incomes/edit/0", "/holdings/", "/api/holdings/", "/static/",
        "/static/nope.css", "/TRADES", "/addtrade/", "/%00", "/%FF",
    };
    // The static not-found answers are not checked for the "Page not found" text, since only the
    // other paths are expected to use that page.
    for (const auto& path : paths) {
        const RawAnswer r = raw("GET", path);
        EXPECT_EQ(r.status, 404) << path;
        if (!contains(path, "/static/")) { EXPECT_TRUE(contains(r.body, "Page not found")) << path; }
        expect_readable(r.body, path);
    }
    // The same ids on the changing routes: nothing matches, nothing is changed.
    for (const std::string& id : {std::string("-1"), std::string("99999999999999999999"), std::string("1.0"),
                                  std::string("9223372036854775808")}) {
        for (const std::string route : {"/trades/edit/", "/trades/update/", "/trades/delete/", "/incomes/edit/",
                                         "/incomes/update/", "/incomes/delete/"}) {
            const RawAnswer r = raw("POST", route + id, "Content-Type: application/x-www-form-urlencoded\r\n",
                                    LedgerServer::encode(valid_trade()));
            EXPECT_EQ(r.status, 404) << route << id;
        }
    }
    // An id that fits but names no record: the edit pages say not found.
    for (const std::string route : {"/trades/edit/", "/trades/update/", "/incomes/edit/", "/incomes/update/"}) {
        const RawAnswer r = raw("POST", route + "9223372036854775807",
                                "Content-Type: application/x-www-form-urlencoded\r\n",
                                LedgerServer::encode(contains(route, "trades") ? valid_trade() : valid_income()));
        EXPECT_EQ(r.status, 404) << route;
        EXPECT_TRUE(contains(r.body, "Page not found")) << route;
    }
    EXPECT_TRUE(stored() == before);
    EXPECT_EQ(refreshes(), 0);
}

// Each case breaks the HTTP request itself, so the HTTP layer must answer with the stated status
// and a readable page, never a 500.
TEST_F(BadInput, MalformedRequestsAndOverlongAddressesGetAnErrorPage) {
    const Stored before = stored();
    struct Case {
        std::string request;
        int status;
    };
    // Shared host and close headers. Each case supplies its own request line and, where one is
    // needed, its own broken header.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n";
    // The cases are: a 9000-byte query or path (414), an unknown method (400), a 9000-byte header
    // (400), and a Content-Length that is not a number (400).
    const std::vector<Case> cases = {
        {"GET /trades?keyword=" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
        {"GET /holdings/" + std::string(9000, 'A') + " HTTP/1.1\r\n" + host + "\r\n", 414},
        {"BREW /trades HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /trades HTTP/1.1\r\n" + host + "X-Long: " + std::string(9000, 'h') + "\r\n\r\n", 400},
        {"POST /addtrade HTTP/1.1\r\n" + host + "Content-Length: nonsense\r\n\r\nx=1", 400},
    };
    for (const auto& c : cases) {
        const RawAnswer r = raw_bytes(c.request);
        EXPECT_EQ(r.status, c.status) << c.request.substr(0, 60);
        EXPECT_NE(r.status, 500);
        expect_readable(r.body, c.request.substr(0, 60));
    }
    // The first case is sent again to check the wording of the 414 page.
    const RawAnswer long_address = raw_bytes(cases[0].request);
    EXPECT_TRUE(contains(long_address.body, "The address is too long.")) << long_address.body;
    // A plain GET still works after the broken requests, so none of them stopped the server.
    EXPECT_EQ(get("/trades").status, 200);  // the server goes on
    EXPECT_TRUE(stored() == before);
}

// ---- Sizes ----

TEST_F(BadInput, BodiesOverTheLimitGetThe413PageAndStoreNothing) {
    const Stored before = stored();
    // The limit comes from the app's own options, so the test follows any change to it.
    const std::size_t limit = app_->options().max_body_bytes;
    const std::string too_large = "The request is larger than 16 MB, the most Quillbrook accepts. Please send a "
                                  "smaller file.";
    for (const char* path : {"/addtrade", "/trades/edit/1", "/trades/update/1", "/trades/delete/1",
                                    "/uploadtrades", "/addincome", "/incomes/edit/1", "/incomes/update/1",
                                    "/incomes/delete/1", "/uploadincomes", "/settings", "/api/trigger-fetch"}) {
        // "note=" plus limit bytes makes the body five bytes over the limit. Every POST route, the
        // API trigger included, must refuse it with 413.
        const std::string body = "note=" + std::string(limit, 'x');
        const RawAnswer r = raw("POST", path, "Content-Type: application/x-www-form-urlencoded\r\n", body);
        EXPECT_EQ(r.status, 413) << path;
        EXPECT_TRUE(contains(r.body, too_large)) << path;
    }
    // A huge upload file, in a multipart form as the browser sends it.
    const std::string boundary = "----qbhugeboundary";
    // Rows of about 240 bytes are appended until the file alone exceeds the limit. Wrapped in a
    // multipart form, the body is then over the limit as well.
    std::string huge = TRADES_HEADER;
    while (huge.size() <= limit) huge += "2024-01-05,HUGE,AX,AUD,,BUY,1,1,0," + std::string(200, 'n') + "\n";
    const std::string multipart = "--" + boundary +
                                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"huge.csv\"\r\n"
                                  "Content-Type: text/csv\r\n\r\n" +
                                  huge + "\r\n--" + boundary + "--\r\n";
    for (const char* path : {"/uploadtrades", "/uploadincomes"}) {
        const RawAnswer r =
            raw("POST", path, "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n", multipart);
        EXPECT_EQ(r.status, 413) << path;
        EXPECT_TRUE(contains(r.body, too_large)) << path;
    }
    EXPECT_TRUE(stored() == before);
    EXPECT_EQ(refreshes(), 0);
    EXPECT_EQ(get("/trades").status, 200);
}

// The upload must still get a 413 when the body is sent chunked, and neither table may change.
TEST_F(BadInput, AChunkedBodyOverTheLimitIsRefusedToo) {
    // Without a Content-Length the size is only known once the body has arrived.
    const Stored before = stored();
    const std::size_t limit = app_->options().max_body_bytes;
    const std::string boundary = "----qbchunkboundary";
    std::string huge = TRADES_HEADER;
    while (huge.size() <= limit) huge += "2024-01-05,HUGE,AX,AUD,,BUY,1,1,0," + std::string(200, 'n') + "\n";
    const std::string multipart = "--" + boundary +
                                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"huge.csv\"\r\n"
                                  "Content-Type: text/csv\r\n\r\n" +
                                  huge + "\r\n--" + boundary + "--\r\n";
    std::string chunked;
    // The body is cut into 1 MiB pieces. Each piece is preceded by its size in hex: a full piece
    // of 1 << 20 bytes is "100000", and the last piece is shorter.
    for (std::size_t at = 0; at < multipart.size(); at += 1 << 20) {
        const std::string piece = multipart.substr(at, 1 << 20);
        std::ostringstream size;
        size << std::hex << piece.size();
        chunked += size.str() + "\r\n" + piece + "\r\n";
    }
    // A zero-length chunk followed by an empty line ends a chunked body.
    chunked += "0\r\n\r\n";
    const RawAnswer r = raw_bytes("POST /uploadtrades HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                  "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
                                  "Content-Type: multipart/form-data; boundary=" +
                                  boundary + "\r\n\r\n" + chunked);
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(contains(r.body, "The request is larger than 16 MB")) << r.body.substr(0, 300);
    EXPECT_TRUE(stored() == before);
    EXPECT_EQ(refreshes(), 0);
}

TEST_F(BadInput, AFormLongerThanTheFormLimitSaysSo) {
    // The HTTP layer takes url-encoded forms up to 8 KB (files go in multipart forms).
    const Stored before = stored();
    const std::string form_too_large = "The form is larger than 8 KB, the most Quillbrook accepts from a form. "
                                       "Please shorten the longest text, such as the note.";
    // A 9000-byte note puts the encoded form over 8 KB (8192 bytes) on both trade and income
    // routes. The answer is 413 with a form-specific message, not the 16 MB one.
    for (const char* path : {"/addtrade", "/trades/edit/1", "/addincome", "/incomes/update/1"}) {
        const Fields fields = with(contains(path, "trade") ? valid_trade() : valid_income(), "note",
                                   std::string(9000, 'n'));
        const auto r = post(path, fields);
        EXPECT_EQ(r.status, 413) << path;
        EXPECT_TRUE(contains(r.body, form_too_large)) << path << "\n" << r.body.substr(0, 3000);
    }
    EXPECT_TRUE(stored() == before);
    // A long note within the limit is stored whole.
    const std::string long_note(7000, 'n');
    EXPECT_EQ(post("/addtrade", with(valid_trade(), "note", long_note)).status, 302);
    EXPECT_EQ(_read_trades().back().note, long_note);
}

// ---- Missing, empty, blank and duplicated fields ----

TEST_F(BadInput, MissingRequiredFieldsAreABadRequestNamingTheField) {
    const Stored before = stored();
    // required lists the fields that must be present. Each one is dropped in turn, and the answer
    // must be a 400 naming that field.
    struct Form {
        std::string path;
        Fields fields;
        std::vector<std::string> required;
    };
    // The reinvested form is listed separately because only it requires drp_quantity and
    // drp_price.
    const std::vector<Form> forms = {
        {"/addtrade", valid_trade(), {"date", "ticker", "exchange", "currency", "type", "quantity", "price", "fees"}},
        {"/trades/edit/1", valid_trade(), {"date", "ticker", "exchange", "currency", "type", "quantity", "price", "fees"}},
        {"/trades/update/2", valid_trade(), {"date", "ticker", "exchange", "currency", "type", "quantity", "price", "fees"}},
        {"/addincome", valid_income(), {"holding", "date", "amount", "imputation", "fees"}},
        {"/addincome", valid_reinvested_income(), {"holding", "date", "amount", "imputation", "fees", "drp_quantity", "drp_price"}},
        {"/incomes/edit/1", valid_income(), {"holding", "date", "amount", "imputation", "fees"}},
        {"/incomes/update/1", valid_income(), {"holding", "date", "amount", "imputation", "fees"}},
    };
    for (const auto& form : forms) {
        for (const auto& field : form.required) {
            const auto r = post(form.path, without(form.fields, field));
            EXPECT_EQ(r.status, 400) << form.path << " without " << field;
            // The field name appears inside escaped quotes, because the page escapes the message
            // text.
            EXPECT_TRUE(contains(r.body, "The form field &quot;" + field + "&quot; is missing."))
                << form.path << " without " << field;
        }
    }
    // No fields at all, and a body that is no form.
    for (const char* path : {"/addtrade", "/trades/edit/1", "/addincome", "/incomes/edit/1"}) {
        EXPECT_EQ(post_raw(path, "").status, 400) << path;
        EXPECT_EQ(post_raw(path, "&&&===&").status, 400) << path;
        EXPECT_EQ(send("POST", path, "{\"date\":\"2024-01-01\"}", "application/json").status, 400) << path;
    }
    // Settings without its field: the same message as a wrong currency.
    const auto r = post("/settings", {});
    EXPECT_EQ(r.status, 302);
    EXPECT_TRUE(contains(get("/settings").body, "Invalid currency selected."));
    EXPECT_TRUE(stored() == before);
    EXPECT_EQ(refreshes(), 0);
}

TEST_F(BadInput, EmptyAndBlankValuesAreNamedOrLeftEmptyWhereOptional) {
    const Stored before = stored();
    // field is set to each blank form in turn. An empty message would mark an optional field,
    // though every case listed here is required.
    struct Case {
        std::string path, field, message;  // empty message: the field may be left empty
    };
    const std::vector<Case> cases = {
        {"/addtrade", "date", "Date is empty: choose a day."},
        {"/addtrade", "ticker", "Ticker is empty: enter the share&apos;s code, such as CBA or AAPL."},
        {"/addtrade", "exchange", "Exchange must be one of the exchanges in the list."},
        {"/addtrade", "currency", "Currency must be one of AUD, CAD, TWD or USD."},
        {"/addtrade", "type", "Type must be Buy, Sell or Adjustment."},
        {"/addtrade", "quantity", "Quantity is empty: enter a number."},
        {"/addtrade", "price", "Price is empty: enter a number."},
        {"/addtrade", "fees", "Fees is empty: enter a number."},
        {"/trades/edit/1", "quantity", "Quantity is empty: enter a number."},
        {"/addincome", "holding", "Holding must be one of the holdings in the list."},
        {"/addincome", "date", "Date is empty: choose a day."},
        {"/addincome", "amount", "Amount is empty: enter a number."},
        {"/addincome", "imputation", "Tax credit is empty: enter a number."},
        {"/addincome", "fees", "Fees is empty: enter a number."},
        {"/addincome", "drp_quantity", "Shares bought is empty: enter a number."},
        {"/addincome", "drp_price", "Price per share is empty: enter a number."},
        {"/incomes/edit/1", "amount", "Amount is empty: enter a number."},
    };
    for (const auto& c : cases) {
        // Blank covers empty, spaces only, and tab with a line break, so whitespace alone never
        // counts as a value.
        for (const std::string blank : {"", "   ", "\t\r\n"}) {
            // Trade paths take the trade form. Fields starting with "drp_" take the reinvested
            // income form so that they are present, and all others take the plain income form.
            Fields base = c.path == "/addtrade" || c.path == "/trades/edit/1" ? valid_trade()
                          : c.field.rfind("drp_", 0) == 0                     ? valid_reinvested_income()
                                                                              : valid_income();
            const auto r = post(c.path, with(base, c.field, blank));
            EXPECT_EQ(r.status, 400) << c.path << " " << c.field << "='" << blank << "'";
            EXPECT_TRUE(contains(r.body, c.message)) << c.path << " " << c.field << "='" << blank << "'";
            // The input with id "f-<field>" must carry aria-invalid="true", so the page marks the
            // field the message names.
            EXPECT_TRUE(std::regex_search(r.body, std::regex("id=\"f-" + c.field + "\"[^>]*aria-invalid=\"true\"")))
                << c.field << " is not marked";
            expect_readable(r.body, c.path);
        }
    }
    EXPECT_TRUE(stored() == before);

    // Optional fields left blank: stored empty.
    EXPECT_EQ(post("/addtrade", with(with(valid_trade(), "fx", " \t "), "note", "   ")).status, 302);
    EXPECT_FALSE(_read_trades().back().fx.has_value());
    EXPECT_EQ(_read_trades().back().note, "");
    // A reinvested income adds a trade. With drp_fees and drp_date blank, that trade is stored
    // with fees 0 and the income's own date, 2024-03-28.
    EXPECT_EQ(post("/addincome", with(with(valid_reinvested_income(), "drp_fees", "  "), "drp_date", " ")).status, 302);
    EXPECT_EQ(_read_trades().back().fees, 0.0);
    EXPECT_EQ(_read_trades().back().date, "2024-03-28");
}

// When a field appears more than once, every field takes its first value. The stored record is
// then exactly the first form, never a mix of the two.
TEST_F(BadInput, DuplicatedFieldsTakeTheFirstValueOfEachAndNeverAMix) {
    // Two whole forms in one body: the first one is stored, as typed, nothing of the second.
    Fields other = {{"date", "2020-02-02"}, {"ticker", "ZZZ"}, {"exchange", "US"}, {"currency", "USD"},
                    {"fx", "2"},            {"type", "SELL"},  {"quantity", "1"}, {"price", "1"},
                    {"fees", "1"},          {"note", "second"}};
    // valid_trade followed by all ten fields of other, so each field appears twice.
    Fields twice = valid_trade();
    twice.insert(twice.end(), other.begin(), other.end());
    EXPECT_EQ(post("/addtrade", twice).status, 302);
    auto added = _read_trades().back();
    EXPECT_EQ(added.date, "2024-03-04");
    EXPECT_EQ(added.ticker, "VAS");
    EXPECT_EQ(added.exchange, "AX");
    EXPECT_EQ(added.currency, "AUD");
    EXPECT_FALSE(added.fx.has_value());
    EXPECT_EQ(added.type, "BUY");
    EXPECT_EQ(added.quantity, 10.0);
    EXPECT_EQ(added.price, 92.5);
    EXPECT_EQ(added.fees, 9.95);
    EXPECT_EQ(added.note, "n");

    // Interleaved: each field's first value, whatever comes later.
    Fields interleaved;
    // Pairs each field of valid_trade with the field of other at the same index. This relies on
    // both lists having the same ten fields in the same order.
    for (std::size_t i = 0; i < other.size(); ++i) {
        interleaved.push_back(valid_trade()[i]);
        interleaved.push_back(other[i]);
    }
    const auto seeded = _read_trades();
    const auto cba = std::find_if(seeded.begin(), seeded.end(), [](const TradeView& t) { return t.ticker == "CBA"; });
    ASSERT_NE(cba, seeded.end());
    EXPECT_EQ(post("/trades/edit/" + std::to_string(cba->id), interleaved).status, 302);
    // The CBA trade is now a second copy of the first form, field for field.
    const auto trades = _read_trades();
    // Two seeded trades plus the one added above make three. The edit replaced CBA rather than
    // adding a record.
    ASSERT_EQ(trades.size(), 3u);
    int copies = 0;
    for (const auto& t : trades) {
        EXPECT_NE(t.ticker, "CBA");
        if (t.ticker != "VAS") continue;
        ++copies;
        EXPECT_EQ(t.date, "2024-03-04");
        EXPECT_EQ(t.exchange, "AX");
        EXPECT_EQ(t.currency, "AUD");
        EXPECT_FALSE(t.fx.has_value());
        EXPECT_EQ(t.type, "BUY");
        EXPECT_EQ(t.quantity, 10.0);
        EXPECT_EQ(t.price, 92.5);
        EXPECT_EQ(t.fees, 9.95);
        EXPECT_EQ(t.note, "n");
    }
    // The two copies are the VAS trade added above and the edited former CBA trade.
    EXPECT_EQ(copies, 2);
    EXPECT_FALSE(contains(trades_csv(), "ZZZ"));
    EXPECT_FALSE(contains(trades_csv(), "second"));

    // A bad first value is refused even when a good one follows; nothing stored.
    const Stored before = stored();
    // The first quantity, "ten", is refused even though the valid "5" follows it, so a later
    // duplicate never rescues a bad first value.
    Fields bad_first = with(valid_trade(), "quantity", "ten");
    bad_first.push_back({"quantity", "5"});
    const auto r = post("/addtrade", bad_first);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(contains(r.body, "Quantity must be a number"));
    Fields income_twice = valid_income();
    // The second amount and second holding come after valid ones, so the edit keeps CBA and 120,
    // and the trades table is left untouched.
    income_twice.push_back({"amount", "abc"});
    income_twice.push_back({"holding", "AAPL|US|USD"});
    EXPECT_EQ(post("/incomes/edit/" + std::to_string(_read_incomes().at(0).id), income_twice).status, 302);
    EXPECT_EQ(_read_incomes().at(0).ticker, "CBA");
    EXPECT_EQ(_read_incomes().at(0).amount, 120.0);
    const Stored after_income = stored();
    EXPECT_EQ(after_income.trades, before.trades);

    // Settings: the first currency.
    EXPECT_EQ(post("/settings", {{"base_currency", "CAD"}, {"base_currency", "EUR"}}).status, 302);
    EXPECT_EQ(BASE_CURRENCY(), "CAD");
    // The first value, EUR, is refused even though AUD follows. CAD stays, and the next page shows
    // the error.
    EXPECT_EQ(post("/settings", {{"base_currency", "EUR"}, {"base_currency", "AUD"}}).status, 302);
    EXPECT_EQ(BASE_CURRENCY(), "CAD");
    EXPECT_TRUE(contains(get("/settings").body, "Invalid currency selected."));
}

TEST_F(BadInput, WrongSettingsChangeNothing) {
    const Stored before = stored();
    // The string constructor with length 4 keeps the NUL after AUD. A plain literal would stop at
    // it and send only "AUD", which is valid.
    const std::vector<std::string> values = {"", "   ", "EUR", "aud", "AUD,CAD", "\xff", "\xc3", SCRIPT,
                                             std::string("AUD\0", 4), "A", "AUD\xff"};
    for (const auto& value : values) {
        // Settings answers with a redirect even when refusing. The message and an unchanged
        // config.json are checked on the following page and on disk.
        const auto r = post("/settings", {{"base_currency", value}});
        EXPECT_EQ(r.status, 302) << value;
        const std::string page = get("/settings").body;
        EXPECT_TRUE(contains(page, "Invalid currency selected.")) << value;
        expect_no_raw_payload(page, "settings");
        expect_readable(page, "settings");
        EXPECT_TRUE(stored() == before) << value;
    }
}

// ---- Text that is not UTF-8 ----

TEST_F(BadInput, FormTextThatIsNotUtf8IsRefusedAndTheFormStaysReadable) {
    const Stored before = stored();
    struct Case {
        std::string path, field, value, message;
    };
    // Each case puts bytes that are not UTF-8 into one field. The 400 page must name that field
    // and stay valid UTF-8 itself.
    const std::vector<Case> cases = {
        {"/addtrade", "note", "caf\xe9", "The field &quot;note&quot; holds bytes that are not UTF-8 text: type it again."},
        {"/addtrade", "ticker", "AB\xff", "The field &quot;ticker&quot; holds bytes that are not UTF-8 text: type it again."},
        {"/addtrade", "exchange", "AX\xc3", "The field &quot;exchange&quot; holds bytes that are not UTF-8 text: type it again."},
        {"/addtrade", "quantity", "1\xc0\xaf", "The field &quot;quantity&quot; holds bytes that are not UTF-8 text: type it again."},
        {"/addtrade", "fx", "\xed\xa0\x80", "The field &quot;fx&quot; holds bytes that are not UTF-8 text: type it again."},
        {"/addtrade", "date", "2024-01-0\xf5", "The field &quot;date&quot; holds bytes that are not UTF-8 text: type it again."},
        {"/trades/edit/1", "note", "\xfe\xff", "The field &quot;note&quot; holds bytes that are not UTF-8 text: type it again."},
        {"/addincome", "note", "x\x80y", "The field &quot;note&quot; holds bytes that are not UTF-8 text: type it again."},
        {"/addincome", "holding", "CBA\xff|AX|AUD", "The field &quot;holding&quot; holds bytes that are not UTF-8 text: type it again."},
        {"/incomes/update/1", "amount", "\xff", "The field &quot;amount&quot; holds bytes that are not UTF-8 text: type it again."},
        {"/addincome", "drp_price", "\xff", "The field &quot;drp_price&quot; holds bytes that are not UTF-8 text: type it again."},
    };
    for (const auto& c : cases) {
        // Paths containing "trade" take the trade form. Otherwise "drp_" fields take the
        // reinvested income form, so the field exists and is checked, and everything else takes
        // the plain income form.
        Fields base = contains(c.path, "trade") ? valid_trade()
                      : c.field.rfind("drp_", 0) == 0 ? valid_reinvested_income()
                                                      : valid_income();
        const auto r = post(c.path, with(base, c.field, c.value));
        EXPECT_EQ(r.status, 400) << c.path << " " << c.field;
        EXPECT_TRUE(contains(r.body, c.message)) << c.path << " " << c.field << "\n" << r.body.substr(0, 4000);
        expect_readable(r.body, c.path + " " + c.field);
        EXPECT_TRUE(stored() == before) << c.path << " " << c.field;
    }
    // Text in other scripts is fine and kept as typed.
    EXPECT_EQ(post("/addtrade", with(valid_trade(), "note", "café 台積電 📈")).status, 302);
    EXPECT_EQ(_read_trades().back().note, "café 台積電 📈");
}

TEST_F(BadInput, OddQueryStringsGiveReadablePages) {
    const Stored before = stored();
    // Broken percent escapes, NUL, bytes that are not UTF-8, encoded markup, keys without values
    // and repeated keys. The list pages must answer 200, readable and escaped, for every one.
    const std::vector<std::string> queries = {"keyword=%FF", "keyword=%C3", "keyword=%00", "keyword=%",
                                              "keyword=%zz", "keyword=%E2%82", "keyword=" + url_encode_segment(SCRIPT),
                                              "keyword=" + url_encode_segment(IMG), "keyword&keyword=x", "=&=&",
                                              "keyword=a&keyword=b", "format=data&format=x"};
    for (const auto& query : queries) {
        for (const std::string path : {"/trades", "/incomes"}) {
            // raw is used so the query reaches the server byte for byte, unfixed by any client.
            const RawAnswer r = raw("GET", path + "?" + query);
            EXPECT_EQ(r.status, 200) << path << "?" << query;
            expect_readable(r.body, path + "?" + query);
            expect_no_raw_payload(r.body, path + "?" + query);
        }
    }
    // The search box shows what was typed, escaped.
    const RawAnswer r = raw("GET", "/trades?keyword=" + url_encode_segment(IMG));
    EXPECT_TRUE(contains(r.body, escaped(IMG)));
    // A download asked for with odd arguments is still the exact table.
    const RawAnswer csv = raw("GET", "/downloadtrades?format=%FF&x=%00");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.body, trades_csv());
    // The fetching page repeats the address it waits for, escaped.
    const RawAnswer fetching = raw("GET", "/holdings?next=%22%3E%3Cscript%3E&x=\"><script>alert(1)</script>");
    EXPECT_EQ(fetching.status, 200);
    expect_no_raw_payload(fetching.body, "fetching page");
    EXPECT_TRUE(stored() == before);
}

TEST_F(BadInput, UploadedFilesThatAreNoUsableCsvAreRefusedWithAClearMessage) {
    const Stored before = stored();
    struct Case {
        std::string name, content, message;
    };
    // A two-byte order mark, then each character followed by a NUL byte. The very first byte is
    // already not UTF-8.
    std::string utf16_bom = "\xff\xfe";
    for (char c : std::string("date,ticker\n")) utf16_bom += std::string{c, '\0'};
    std::string utf16_plain;
    // The same two-byte form without the order mark. Every byte is valid UTF-8, but the header
    // names hold NULs, so none of the required columns is found.
    for (char c : TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,5,100,0,\n") utf16_plain += std::string{c, '\0'};
    std::string binary;
    // The bytes for positions 0 to 3 are 11, 48, 85 and 122, all below 0x80. Position 4 gives 4 *
    // 37 + 11 = 159 = 0x9f, the first invalid byte, as its message states.
    for (int i = 0; i < 512; ++i) binary += static_cast<char>((i * 37 + 11) & 0xff);
    // The length argument keeps the NUL bytes that a plain literal would cut off.
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const std::vector<Case> cases = {
        {"latin1.csv", TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,5,100,0,caf\xe9\n",
         "Could not read file: the byte 0xe9 at position 101 is not valid UTF-8 (unexpected end of data)"},
        {"utf16.csv", utf16_bom, "Could not read file: the byte 0xff at position 0 is not valid UTF-8 (invalid start byte)"},
        {"utf16-nobom.csv", utf16_plain, "Missing required columns: currency, date, exchange, fees, price, quantity, ticker, type"},
        {"binary.csv", binary, "Could not read file: the byte 0x9f at position 4 is not valid UTF-8 (invalid start byte)"},
        {"image.csv", png, "Could not read file: the byte 0x89 at position 0 is not valid UTF-8 (invalid start byte)"},
        {"empty.csv", "", "Could not parse file as CSV: the file is empty: there is no header line"},
        {"blank.csv", "\n\n", "Could not parse file as CSV: the file is empty: there is no header line"},
        {"truncated.csv", TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,5,100,0,\xe2\x82", "Could not read file: the byte 0xe2"},
        {"nul.csv", TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,5" + std::string(1, '\0') + ",100,0,\n",
         "Column &apos;quantity&apos; contains non-numeric values"},
        {"huge-numbers.csv", TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,1e400,100,0,\n",
         "Column &apos;quantity&apos; contains non-numeric values"},
        {"nan.csv", TRADES_HEADER + "2024-01-05,CBA,AX,AUD,nan,BUY,1,inf,0,\n", "Column &apos;price&apos; contains non-numeric values"},
        {"hex.csv", TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,0x10,1,0,\n", "Column &apos;quantity&apos; contains non-numeric values"},
        {"quote.csv", TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,1,1,0,\"open\n",
         "Could not parse file as CSV: a quoted field that begins on line 2 is never closed"},
    };
    // Every case is uploaded to both routes, and each must be refused with the file name, the
    // reason and a statement that the ledger is unchanged.
    for (const std::string path : {"/uploadtrades", "/uploadincomes"}) {
        for (const auto& c : cases) {
            // The UTF-16 case without an order mark is skipped for incomes, because its expected
            // message lists trade columns.
            if (path == "/uploadincomes" && c.message.find("Missing required columns: currency") == 0) continue;
            const auto r = upload(path, c.name.c_str(), c.content);
            const bool trades = path == "/uploadtrades";
            // A row problem of the trades file is a missing column for the incomes file.
            const bool row_level = c.message.rfind("Could not read", 0) != 0 && c.message.rfind("Could not parse", 0) != 0;
            // A refused upload answers 200 with an explanatory page, not an error status. A
            // successful upload answers 302.
            EXPECT_EQ(r.status, 200) << path << " " << c.name;
            EXPECT_TRUE(contains(r.body, "The file could not be used")) << path << " " << c.name;
            EXPECT_TRUE(contains(r.body, "Nothing in your ledger has changed.")) << path << " " << c.name;
            EXPECT_TRUE(contains(r.body, c.name)) << path << " " << c.name;
            if (trades || !row_level)
                EXPECT_TRUE(contains(r.body, c.message)) << path << " " << c.name << "\n" << r.body.substr(0, 4000);
            else
                EXPECT_TRUE(contains(r.body, "Missing required columns: ")) << path << " " << c.name;
            expect_readable(r.body, path + " " + c.name);
            EXPECT_TRUE(stored() == before) << path << " " << c.name;
        }
    }
    // A file name that is not UTF-8 or that holds markup is shown readable and escaped.
    for (const std::string& name : {std::string("caf\xe9.csv"), SCRIPT + ".csv", std::string("<img src=x onerror=alert(1)>.csv")}) {
        const auto r = upload("/uploadtrades", name.c_str(), "\xff");
        EXPECT_EQ(r.status, 200) << name;
        EXPECT_TRUE(contains(r.body, "Could not read file: ")) << name;
        expect_readable(r.body, name);
        expect_no_raw_payload(r.body, name);
    }
    EXPECT_TRUE(stored() == before);
    EXPECT_EQ(refreshes(), 0);
}

// ---- Numbers ----

TEST_F(BadInput, NumbersThatAreNotPlainDecimalsAreRefusedPerField) {
    const Stored before = stored();
    // Exponents out of range, NaN and infinities, hex, separators, currency and percent signs,
    // fragments, and a digit that is not ASCII. Each must be refused by every numeric field.
    const std::vector<std::string> refused = {"1e400", "-1e400", "nan", "NaN", "inf", "-inf", "Infinity",
                                              "0x10", "1,000", "1 000", "$5", "1e", ".", "-", "1.2.3", "5%",
                                              "1e-400", "\xef\xbc\x91"};
    struct Field {
        std::string path, name, label;
        // optional fields may be left empty, and their message says so in its wording.
        bool optional;
    };
    const std::vector<Field> fields = {
        {"/addtrade", "quantity", "Quantity", false},   {"/addtrade", "price", "Price", false},
        {"/addtrade", "fees", "Fees", false},           {"/addtrade", "fx", "FX rate", true},
        {"/trades/edit/1", "price", "Price", false},    {"/addincome", "amount", "Amount", false},
        {"/addincome", "imputation", "Tax credit", false}, {"/addincome", "fees", "Fees", false},
        {"/addincome", "fx", "FX rate", true},          {"/incomes/edit/1", "amount", "Amount", false},
        {"/addincome", "drp_quantity", "Shares bought", false}, {"/addincome", "drp_price", "Price per share", false},
        {"/addincome", "drp_fees", "Reinvestment fees", false}, {"/addincome", "drp_fx", "Reinvestment FX rate", true},
    };
    for (const auto& f : fields) {
        for (const auto& value : refused) {
            Fields base = contains(f.path, "trade") ? valid_trade()
                          : f.name.rfind("drp_", 0) == 0 ? valid_reinvested_income()
                                                         : valid_income();
            const auto r = post(f.path, with(base, f.name, value));
            const std::string what = f.path + " " + f.name + "=" + value;
            EXPECT_EQ(r.status, 400) << what;
            if (value == "\xef\xbc\x91") {  // a full-width digit: UTF-8, but no number
                EXPECT_TRUE(contains(r.body, f.label + " must be a number")) << what;
                continue;
            }
            // The message quotes the typed value escaped. Optional fields get the "or left empty"
            // wording with example 1.35, required ones the separators wording with example 12.5.
            const std::string message = f.optional ? f.label + " must be a number, such as 1.35, or left empty; &apos;" + escaped(value) + "&apos; is not."
                                                   : f.label + " must be a number, such as 12.5 (no thousands separators or currency signs); &apos;" + escaped(value) + "&apos; is not.";
            EXPECT_TRUE(contains(r.body, message)) << what << "\n" << message;
            // The typed value stays in the input.
            EXPECT_TRUE(contains(r.body, "value=\"" + escaped(value) + "\"")) << what;
            EXPECT_TRUE(stored() == before) << what;
        }
    }
    // Negative zero is zero: refused where more than 0 is needed, kept as 0 elsewhere.
    struct Zero {
        std::string path, name, message;
    };
    // "-0" counts as zero, so fields that need more than 0 refuse it with their own range message.
    for (const auto& z : std::vector<Zero>{{"/addtrade", "quantity", "Quantity of a buy must be more than 0"},
                                           {"/addtrade", "fx", "FX rate must be more than 0, or left empty."},
                                           {"/addincome", "fx", "FX rate must be more than 0, or left empty."},
                                           {"/addincome", "drp_quantity", "Shares bought must be more than 0."}}) {
        Fields base = contains(z.path, "trade") ? valid_trade() : valid_reinvested_income();
        const auto r = post(z.path, with(base, z.name, "-0"));
        EXPECT_EQ(r.status, 400) << z.path << " " << z.name;
        EXPECT_TRUE(contains(r.body, z.message)) << z.path << " " << z.name;
    }
    EXPECT_TRUE(stored() == before);
    // Where zero is allowed, "-0" and "-0.0" are stored, and the edit form then shows "0" rather
    // than "-0".
    EXPECT_EQ(post("/addtrade", with(with(valid_trade(), "price", "-0"), "fees", "-0.0")).status, 302);
    EXPECT_EQ(_read_trades().back().price, 0.0);
    const std::string edit = get("/trades/edit/" + std::to_string(_read_trades().back().id)).body;
    EXPECT_TRUE(contains(edit, "name=\"price\" value=\"0\"")) << edit;
}

// Values far past everyday amounts but still finite are stored, and every page and API that reads
// them must still answer 200 with readable text and valid JSON.
TEST_F(BadInput, HugeButFiniteNumbersAreStoredAndEveryPageStillAnswers) {
    const std::string big = "99999999999999999999999";
    // 1e308 and 1e300 are close to the largest double but finite. Unlike 1e400, they are accepted.
    ASSERT_EQ(post("/addtrade", with(with(with(valid_trade(), "quantity", big), "price", "1e308"), "fx", "1e300")).status, 302);
    // 1.7976931348623157e308 is the largest finite double, so the amount sits exactly at the edge.
    ASSERT_EQ(post("/addincome", with(with(valid_income(), "amount", "1.7976931348623157e308"), "imputation", big)).status, 302);
    // 99999999999999999999999 and 1e23 round to the same double, so the stored quantity equals
    // 1e23.
    EXPECT_EQ(_read_trades().back().quantity, 1e23);
    EXPECT_EQ(_read_trades().back().price, 1e308);
    EXPECT_EQ(_read_incomes().back().amount, 1.7976931348623157e308);
    // With prices cached, the portfolio and holdings pages are built from these figures rather
    // than showing the fetching page.
    fill_price_cache();
    const std::string trade_edit = "/trades/edit/" + std::to_string(_read_trades().back().id);
    const std::string income_edit = "/incomes/edit/" + std::to_string(_read_incomes().back().id);
    for (const std::string& path : {std::string("/trades"), std::string("/incomes"), trade_edit, income_edit, std::string("/addincome"),
                                   std::string("/downloadtrades"), std::string("/downloadtrades?format=data"),
                                   std::string("/downloadincomes?format=data"), std::string("/portfolio"),
                                   std::string("/api/portfolio"), std::string("/holdings"), std::string("/api/holdings"),
                                   std::string("/holdings/VAS"), std::string("/api/holdings/VAS"),
                                   std::string("/holdings/CBA"), std::string("/api/holdings/CBA")}) {
        const auto r = get(path);
        EXPECT_NE(r.status, 500) << path << "\n" << r.body.substr(0, 2000);
        EXPECT_TRUE(r.status == 200) << path << " " << r.status;
        expect_readable(r.body, path);
        // The API answers and the data downloads must still be valid JSON with these numbers in
        // them.
        if (contains(path, "api/") || contains(path, "format=data")) {
            EXPECT_FALSE(nlohmann::json::parse(r.body, nullptr, false).is_discarded()) << path;
        }
    }
    // The edit form shows the stored figures in full, and saving them unchanged keeps them.
    const std::string edit = get(trade_edit).body;
    // The form shows the stored double in full decimal: 99999999999999991611392 is that double's
    // exact value, not the typed text.
    EXPECT_TRUE(contains(edit, "name=\"quantity\" value=\"99999999999999991611392\"")) << edit;
    const auto before = _read_trades().back();
    Fields again = valid_trade();
    // Each field's value is copied from the edit page's input of the same name. Fields the pattern
    // does not find keep valid_trade's value, and type is then set from the stored trade.
    for (auto& [k, v] : again) {
        const std::regex input("name=\"" + k + "\" value=\"([^\"]*)\"");
        std::smatch m;
        if (std::regex_search(edit, m, input)) v = m[1];
    }
    again = with(again, "type", before.type);
    // Saving the shown values unchanged must give back the same doubles, so the figures the form
    // shows lose nothing on a round trip.
    EXPECT_EQ(post(trade_edit, again).status, 302);
    EXPECT_EQ(_read_trades().back().quantity, before.quantity);
    EXPECT_EQ(_read_trades().back().price, before.price);
    EXPECT_EQ(_read_trades().back().fx, before.fx);
}

// ---- Tickers in paths ----

TEST_F(BadInput, TickersThatTryToLeaveTheirPlaceAreNotFound) {
    // Prices are cached so a known ticker gets its real page, which shows the 404s below come from
    // the ticker and not from a missing cache.
    fill_price_cache();
    ASSERT_EQ(get("/holdings/CBA").status, 200);
    const Stored before = stored();
    // An encoded slash is a slash by the time the path is routed: such paths match no route at
    // all and get the plain not-found page, under /api too.
    const std::vector<std::string> tickers = {
        "..", "%2e%2e", "%2E%2E", "%5C", "..%5Cconfig.json", "%00", "CBA%00", "CBA%00.json", "%FF", "CBA%FF",
        "%C3", ".", "cba", "CBA%20", "%20CBA", "CBA;", "CBA%3F", "%3Cscript%3Ealert(1)", std::string(4000, 'A'),
        "%25", "%25FF", "%22%3E%3Cimg%20src=x%20onerror=alert(1)%3E",
    };
    // Tickers holding an encoded slash become extra path segments and match no route. Both
    // prefixes must then give the plain HTML not-found page.
    for (const std::string t : {"..%2Fconfig.json", "..%2F..%2Fconfig.json", "%2F", "%2F..%2F..", "a%2Fb",
                                "%3Cscript%3Ealert(1)%3C%2Fscript%3E"}) {
        for (const std::string prefix : {"/holdings/", "/api/holdings/"}) {
            const RawAnswer r = raw("GET", prefix + t);
            EXPECT_EQ(r.status, 404) << prefix << t;
            EXPECT_TRUE(contains(r.body, "Page not found")) << prefix << t;
            expect_no_raw_payload(r.body, prefix + t);
        }
    }
    for (const auto& t : tickers) {
        const RawAnswer page = raw("GET", "/holdings/" + t);
        EXPECT_EQ(page.status, 404) << t;
        EXPECT_TRUE(contains(page.body, "Page not found")) << t;
        // The page must not show the base_currency setting, so none of these tickers makes
        // config.json appear in the answer.
        EXPECT_FALSE(contains(page.body, "base_currency")) << t;
        expect_readable(page.body, t);
        expect_no_raw_payload(page.body, t);

        // Under /api the same tickers give a 404 JSON object: state "ready" and an error starting
        // "No holding has the ticker ". It is served as JSON with nosniff set.
        const RawAnswer api = raw("GET", "/api/holdings/" + t);
        EXPECT_EQ(api.status, 404) << t << "\n" << api.body.substr(0, 500);
        const auto answer = nlohmann::json::parse(api.body, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << t << ": " << api.body.substr(0, 500);
        EXPECT_EQ(answer["state"], "ready") << t;
        EXPECT_EQ(answer["error"].get<std::string>().rfind("No holding has the ticker ", 0), 0u) << t;
        expect_readable(api.body, t);
        EXPECT_TRUE(contains(api.head, "Content-Type: application/json")) << t;
        EXPECT_TRUE(contains(api.head, "X-Content-Type-Options: nosniff")) << t;
    }
    // The error of the API names the ticker as received, in JSON's own escapes.
    const auto nul = nlohmann::json::parse(raw("GET", "/api/holdings/CBA%00").body);
    // The NUL from %00 is carried into the error string, which JSON writes with its own escape.
    EXPECT_EQ(nul["error"], "No holding has the ticker CBA" + std::string(1, '\0') + ".");
    const auto markup = nlohmann::json::parse(raw("GET", "/api/holdings/%3Cscript%3Ealert(1)").body);
    EXPECT_EQ(markup["error"], "No holding has the ticker <script>alert(1).");
    const auto bad_bytes = nlohmann::json::parse(raw("GET", "/api/holdings/CBA%FF").body);
    // The invalid byte from %FF comes back as the Unicode replacement character, so the JSON stays
    // valid UTF-8.
    EXPECT_EQ(bad_bytes["error"], "No holding has the ticker CBA\xef\xbf\xbd.");
    EXPECT_TRUE(stored() == before);
}

// Every path here must be a 404. The checks look for a README.md line from beside the static
// folder and for a system password file, so neither may be served.
TEST_F(BadInput, StaticFilesStayInsideTheirFolder) {
    // A file beside the static folder that must never be served.
    const std::vector<std::string> paths = {
        "/static/../README.md", "/static/%2e%2e/README.md", "/static/..%2FREADME.md", "/static/..%2f..%2fREADME.md",
        "/static/css/..%2F..%2FREADME.md", "/static/%2e%2e%2f%2e%2e%2fREADME.md", "/static/..%5C..%5CREADME.md",
        "/static/css%5C..%5C..%5CREADME.md", "/static/js/app.js%00", "/static/js/app.js%00.png",
        "/static//etc/passwd", "/static/%2Fetc%2Fpasswd", "/static/./js/app.js", "/static/js/./app.js",
        "/static/js//app.js", "/static/js/", "/static/" + std::string(3000, 'a'), "/static/%FF", "/static/..",
    };
    for (const auto& p : paths) {
        const RawAnswer r = raw("GET", p);
        EXPECT_EQ(r.status, 404) << p;
        EXPECT_FALSE(contains(r.body, "Quillbrook is a share-portfolio tracker")) << p;
        EXPECT_FALSE(contains(r.body, "root:")) << p;
    }
    // The real script is still served, so the 404s above come from the paths and not from a broken
    // static route.
    EXPECT_EQ(raw("GET", "/static/js/app.js").status, 200);
}

// ---- Markup in stored text ----

TEST_F(BadInput, MarkupInNotesAndTickersIsStoredAsTypedAndShownEscapedEverywhere) {
    const std::string ticker = IMG;                       // stored upper-cased, as every ticker
    const std::string stored_ticker = to_upper_ascii(IMG);  // "\"><IMG SRC=X ONERROR=ALERT(1)>"
    const std::string ticker2 = "<SCRIPT>ALERT(2)<B>BOLD";
    // Tickers are upper-cased on storing, while notes are stored as typed.
    ASSERT_EQ(post("/addtrade", with(with(valid_trade(), "ticker", ticker), "note", SCRIPT)).status, 302);
    ASSERT_EQ(post("/addtrade", with(with(valid_trade(), "ticker", ticker2), "note", END_SCRIPT)).status, 302);
    // This income's holding is accepted because the trade added above created that ticker on AX in
    // AUD.
    ASSERT_EQ(post("/addincome", with(with(valid_income(), "holding", ticker + "|AX|AUD"), "note", IMG)).status, 302);
    ASSERT_EQ(post("/addincome", with(valid_income(), "note", SCRIPT + IMG)).status, 302);

    // The two seeded trades come first, so the markup trades are at indexes 2 and 3. Likewise, the
    // markup incomes follow the one seeded income.
    const auto trades = _read_trades();
    ASSERT_EQ(trades.size(), 4u);
    EXPECT_EQ(trades[2].ticker, stored_ticker);
    EXPECT_EQ(trades[2].note, SCRIPT);
    EXPECT_EQ(trades[3].ticker, ticker2);
    EXPECT_EQ(trades[3].note, END_SCRIPT);
    const auto incomes = _read_incomes();
    ASSERT_EQ(incomes.size(), 3u);
    EXPECT_EQ(incomes[1].ticker, stored_ticker);
    EXPECT_EQ(incomes[1].note, IMG);
    EXPECT_EQ(incomes[2].note, SCRIPT + IMG);

    fill_price_cache();
    struct Page {
        std::string path;
        // An empty list, as for /portfolio, still checks that no raw payload appears.
        std::vector<std::string> shown;  // each must appear escaped
    };
    const std::string trade_id = std::to_string(trades[2].id), trade2_id = std::to_string(trades[3].id);
    const std::string income_id = std::to_string(incomes[1].id), income2_id = std::to_string(incomes[2].id);
    // List, search, edit, add, holdings and detail pages. Each must show the stored markup only in
    // escaped form, wherever it appears.
    const std::vector<Page> pages = {
        {"/trades", {SCRIPT, stored_ticker, ticker2, END_SCRIPT}},
        {"/trades?keyword=alert", {SCRIPT, stored_ticker}},
        {"/trades?keyword=" + url_encode_segment("<script>"), {SCRIPT}},
        {"/trades/edit/" + trade_id, {SCRIPT, stored_ticker}},
        {"/trades/edit/" + trade2_id, {END_SCRIPT, ticker2}},
        {"/incomes", {IMG, stored_ticker, SCRIPT + IMG}},
        {"/incomes?keyword=onerror", {IMG, SCRIPT + IMG}},
        {"/incomes/edit/" + income_id, {IMG, stored_ticker}},
        {"/incomes/edit/" + income2_id, {SCRIPT + IMG}},
        {"/addincome", {stored_ticker, ticker2}},
        {"/holdings", {stored_ticker, ticker2}},
        {"/portfolio", {}},
        {"/holdings/" + url_encode_segment(stored_ticker), {stored_ticker, SCRIPT}},
        {"/holdings/" + url_encode_segment(ticker2), {ticker2, END_SCRIPT}},
    };
    for (const auto& p : pages) {
        const RawAnswer r = raw("GET", p.path);
        EXPECT_EQ(r.status, 200) << p.path << "\n" << r.body.substr(0, 2000);
        expect_no_raw_payload(r.body, p.path);
        EXPECT_FALSE(contains(r.body, "</SCRIPT>")) << p.path;
        for (const auto& text : p.shown) EXPECT_TRUE(contains(r.body, escaped(text))) << p.path << " lacks " << text;
        // Inline JSON for the charts: no "<" at all, so no "</script>" can end it early.
        const auto start = r.body.find("id=\"pf-data\">");
        if (start != std::string::npos) {
            const auto end = r.body.find("</script>", start);
            ASSERT_NE(end, std::string::npos) << p.path;
            const std::string inline_json = r.body.substr(start + 13, end - start - 13);
            EXPECT_EQ(inline_json.find('<'), std::string::npos) << p.path;
            EXPECT_FALSE(nlohmann::json::parse(inline_json, nullptr, false).is_discarded()) << p.path;
        }
    }
    // The holding page's data carries the note exactly.
    const RawAnswer detail = raw("GET", "/holdings/" + url_encode_segment(stored_ticker));
    // The holding page's own chart data must hold the note as the exact JSON string of SCRIPT.
    const auto start = detail.body.find("id=\"pf-data\">") + 13;
    const auto data = nlohmann::json::parse(detail.body.substr(start, detail.body.find("</script>", start) - start));
    EXPECT_TRUE(contains(data.dump(), nlohmann::json(SCRIPT).dump()));

    // The JSON answers and the downloads are exact.
    const auto api = nlohmann::json::parse(get("/api/holdings/" + url_encode_segment(stored_ticker)).body);
    ASSERT_EQ(api["trades"].size(), 1u);
    EXPECT_EQ(api["trades"][0]["note"], SCRIPT);
    EXPECT_EQ(api["trades"][0]["ticker"], stored_ticker);
    const std::string csv = get("/downloadtrades").body;
    EXPECT_EQ(csv, trades_csv());
    EXPECT_TRUE(contains(csv, SCRIPT));
    EXPECT_TRUE(contains(csv, END_SCRIPT));
    const auto data_download = nlohmann::json::parse(get("/downloadincomes?format=data").body);
    // The data download wraps the incomes CSV unchanged in its "content" field.
    EXPECT_EQ(data_download["content"], incomes_csv());
    // The check starts at IMG's second character, so how a CSV field writes the leading double
    // quote does not matter.
    EXPECT_TRUE(contains(incomes_csv(), IMG.substr(1)));

    // Uploading the download again keeps every text as it was.
    const std::string trades_before = trades_csv();
    // Uploading the download gives back the same CSV, so no text is changed by the round trip.
    EXPECT_EQ(upload("/uploadtrades", "trades.csv", csv).status, 302);
    EXPECT_EQ(trades_csv(), trades_before);
    // The id is read again after the upload instead of reusing trade_id, so the edit below targets
    // whatever record the upload left at index 2.
    const std::string trade_id_now = std::to_string(_read_trades()[2].id);

    // A form answered again after a mistake shows the typed markup escaped, message included.
    for (const std::string& path : {std::string("/addtrade"), "/trades/edit/" + trade_id_now}) {
        // The refused form echoes both fields. The markup quantity appears escaped in the message,
        // and the markup ticker escaped in its input's value.
        const auto r = post(path, with(with(valid_trade(), "quantity", SCRIPT), "ticker", IMG));
        EXPECT_EQ(r.status, 400) << path;
        expect_no_raw_payload(r.body, path);
        EXPECT_TRUE(contains(r.body, "Quantity must be a number, such as 12.5 (no thousands separators or currency "
                                     "signs); &apos;" + escaped(SCRIPT) + "&apos; is not.")) << path;
        EXPECT_TRUE(contains(r.body, "value=\"" + escaped(IMG) + "\"")) << path;
    }
    // A markup date is refused with its own message, the value quoted escaped, and the markup note
    // is not echoed raw either.
    const auto r = post("/addincome", with(with(valid_income(), "date", SCRIPT), "note", IMG));
    EXPECT_EQ(r.status, 400);
    expect_no_raw_payload(r.body, "/addincome");
    EXPECT_TRUE(contains(r.body, "Date must be a day, such as 2024-01-05; &apos;" + escaped(SCRIPT) + "&apos; is not."));
}

TEST_F(BadInput, AnIncomeForAHoldingOutsideTheListsIsRefused) {
    const Stored before = stored();
    // Each holding differs from a listed one by exchange, currency, case, part count, blank parts
    // or markup. Every one must be refused on add and on edit.
    const std::vector<std::string> holdings = {"CBA|LSE|AUD", "CBA|AX|EUR", "CBA|ax|AUD", "CBA|AX|aud",
                                               "CBA|AX|AUD|X", "CBA|AX", "|AX|AUD", " |AX|AUD", "CBA||AUD",
                                               "CBA|AX|", "CBA", "||", SCRIPT + "|" + SCRIPT + "|AUD"};
    for (const auto& holding : holdings) {
        for (const std::string path : {"/addincome", "/incomes/edit/1"}) {
            const auto r = post(path, with(valid_income(), "holding", holding));
            EXPECT_EQ(r.status, 400) << path << " " << holding;
            EXPECT_TRUE(contains(r.body, "Holding must be one of the holdings in the list.")) << path << " " << holding;
            expect_no_raw_payload(r.body, holding);
            EXPECT_TRUE(stored() == before) << path << " " << holding;
        }
    }
    // A holding no trade has any more, but on a listed exchange and currency, may still be kept.
    EXPECT_EQ(post("/incomes/edit/1", with(valid_income(), "holding", "OLD|AX|AUD")).status, 302);
    EXPECT_EQ(_read_incomes().at(0).ticker, "OLD");
}

}  // namespace
}  // namespace quillbrook::testing_ledger
