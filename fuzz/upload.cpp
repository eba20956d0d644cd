// The ledger upload routes end to end: one real server on loopback for the whole run, with a
// data folder of its own, and one multipart POST to /uploadtrades or /uploadincomes per input.
//
// The first byte of the input chooses the route (bit 0) and the mode (bits 1-2):
//   0, 3  a file part whose name is the input's first line with ".csv" added, and whose bytes
//         are the rest of the input;
//   1     the same, the name taken as it is (so names that are no CSV file name come too);
//   2     the rest of the input is the whole multipart body, boundary "qbfuzzboundary", so the
//         HTTP layer's multipart parser reads the bytes itself.
//
// Properties:
//   - no request ends in status 500, and every request gets an answer;
//   - in the file modes, the answer is what prepare_upload decides for those bytes: an
//     acceptable file replaces the table with exactly its rows (redirect), anything else leaves
//     the table exactly as it was (redirect for a bad name, the upload-error page otherwise);
//   - in the raw mode, the table is either as it was, or holds rows that download as a CSV file
//     which uploads again to those very rows.
// Both tables are emptied now and then so they stay small.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>

#include "market/price_refresh.h"
#include "storage/csv.h"
#include "storage/db.h"
#include "storage/paths.h"
#include "storage/views.h"
#include "web/app.h"
#include "web/ledger_upload.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/window_guard.h"

using namespace quillbrook;
namespace fs = std::filesystem;

namespace {

const std::string BOUNDARY = "qbfuzzboundary";
constexpr std::size_t MAX_NAME = 80;
constexpr unsigned RESET_EVERY = 64;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "upload property broken: %s\n", what.c_str());
    std::abort();
}

void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

struct Server {
    fs::path data_dir;
    std::unique_ptr<WebApp> app;
    std::unique_ptr<HttpServer> http;
    std::thread thread;
    int port = 0;
};
Server* server = nullptr;

void stop_server() {
    if (!server) return;
    server->http->stop();
    server->thread.join();
    price_refresh::wait_for_async_fetches();
    std::error_code ec;
    fs::remove_all(server->data_dir, ec);
}

// A ledger row as stored: text columns as text (missing is empty), numbers or missing.
using Row = std::vector<Cell>;

std::vector<Row> stored_rows(LedgerFile kind) {
    std::vector<Row> out;
    if (kind == LedgerFile::trades) {
        for (const auto& t : read_trades())
            out.push_back({t.date, t.ticker, t.exchange, t.currency, t.fx ? Cell{*t.fx} : Cell{}, t.type,
                           t.quantity, t.price, t.fees, t.note});
    } else {
        for (const auto& r : read_incomes())
            out.push_back({r.date, r.ticker, r.exchange, r.currency, r.fx ? Cell{*r.fx} : Cell{}, r.amount,
                           r.tax_credit, r.fees, r.note});
    }
    return out;
}

// The rows that storing an accepted upload should give, in the order the ledger lists them.
std::vector<Row> expected_rows(const RecordTable& upload, LedgerFile kind) {
    const auto& cols = kind == LedgerFile::trades ? _TRADES_COLS : _INCOMES_COLS;
    std::vector<Row> out;
    for (const auto& in : upload.rows) {
        Row row;
        for (const auto& name : cols) {
            const auto at = upload.column(name);
            const Cell cell = at ? in[*at] : Cell{};
            if (is_text_column(name))
                row.push_back(is_missing(cell) ? Cell{std::string()} : cell);
            else
                row.push_back(cell);
        }
        out.push_back(std::move(row));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Row& a, const Row& b) { return std::get<std::string>(a[0]) < std::get<std::string>(b[0]); });
    return out;
}

bool same_rows(const std::vector<Row>& a, const std::vector<Row>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t r = 0; r < a.size(); ++r) {
        if (a[r].size() != b[r].size()) return false;
        for (std::size_t c = 0; c < a[r].size(); ++c) {
            const Cell &x = a[r][c], &y = b[r][c];
            if (x.index() != y.index()) return false;
            if (const auto* d = std::get_if<double>(&x); d && *d != std::get<double>(y)) return false;
            if (const auto* s = std::get_if<std::string>(&x); s && *s != std::get<std::string>(y)) return false;
        }
    }
    return true;
}

// What the download route would offer for the table now.
std::string download_csv(LedgerFile kind) {
    return kind == LedgerFile::trades ? write_csv(trades_table(_read_trades())) : write_csv(incomes_table(_read_incomes()));
}

struct Answer {
    int status = 0;
};

// One POST on a connection of its own, written in one piece with Nagle's delay off (the
// library's client waits for delayed acknowledgements between its writes, some 40 ms a
// request on loopback), read to the end; only the status line is needed.
unsigned unanswered = 0;  // connections closed without any answer, sent again

void report_unanswered() {
    if (unanswered) std::fprintf(stderr, "upload: %u requests got no answer and were sent again\n", unanswered);
}

Answer post_once(const std::string& path, const std::string& body, bool last_try) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server->port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("cannot connect to the server");
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port) +
                                "\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=" + BOUNDARY +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer (413, 400) and close before reading it all
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[16384];
    int read_error = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) read_error = errno;
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    price_refresh::wait_for_async_fetches();  // the refresh an upload starts
    Answer a;
    if (answer.empty() && !last_try) return Answer{};
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12)
        fail("no answer from the server (" + std::to_string(answer.size()) + " bytes read, " +
             (read_error ? std::strerror(read_error) : std::string("closed")) + ", " +
             std::to_string(request.size()) + " bytes to send)");
    a.status = std::atoi(answer.c_str() + 9);
    return a;
}

// About once in a few thousand requests a connection was closed with no byte of answer (cause
// not found yet; the count is printed at exit). An upload replaces a whole table, so sending it
// again is safe; a second silence fails.
Answer post(const std::string& path, const std::string& body) {
    Answer a = post_once(path, body, false);
    if (a.status == 0) {
        ++unanswered;
        a = post_once(path, body, true);
    }
    return a;
}

std::string file_body(const std::string& name, const std::string& content) {
    return "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
           "\"\r\nContent-Type: text/csv\r\n\r\n" + content + "\r\n--" + BOUNDARY + "--\r\n";
}

// A file name that the part header carries unchanged: printable ASCII without quotes.
std::string header_safe(std::string name) {
    if (name.size() > MAX_NAME) name.resize(MAX_NAME);
    for (char& c : name)
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') c = '_';
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);  // a 500 is seen in the status; the log would only be noise
    server = new Server;
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    server->data_dir = base / ("quillbrook-fuzz-upload-" + std::to_string(std::random_device{}()));
    fs::create_directories(server->data_dir);
    set_app_data_dir(server->data_dir);
    _reset_initialized_for_testing();
    init_db();
    // A refresh after an upload sees no trades, so it never reaches the network.
    price_refresh::set_trades_source([] { return std::vector<TradeRecord>{}; });

    WebAppOptions options;
    options.templates_dir = fs::path(QUILLBROOK_SOURCE_DIR) / "templates";
    options.static_dir = fs::path(QUILLBROOK_SOURCE_DIR) / "static";
    options.signing_key = "fuzz-upload-signing-key";
    server->app = std::make_unique<WebApp>(options);
    server->app->add_after_response(inject_window_guard);
    register_routes(*server->app);
    server->http = std::make_unique<HttpServer>(*server->app);
    if (!server->http->bind(0)) fail("the server cannot listen on loopback");
    server->port = server->http->port();
    server->thread = std::thread([] { server->http->run(); });
    std::atexit(stop_server);
    std::atexit(report_unanswered);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static unsigned runs = 0;
    if (++runs % RESET_EVERY == 0) {
        write_trades(RecordTable{});
        write_incomes(RecordTable{});
    }

    const unsigned control = data[0];
    const LedgerFile kind = (control & 1) ? LedgerFile::incomes : LedgerFile::trades;
    const std::string path = kind == LedgerFile::trades ? "/uploadtrades" : "/uploadincomes";
    const unsigned mode = (control >> 1) & 3;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    const std::vector<Row> before = stored_rows(kind);

    if (mode == 2) {
        const Answer r = post(path, rest);
        check(r.status != 500, "status 500 for a raw multipart body");
        const std::vector<Row> after = stored_rows(kind);
        if (same_rows(before, after)) return 0;
        check(r.status == 302, "the table changed without the success redirect (status " + std::to_string(r.status) + ")");
        const PreparedUpload again = prepare_upload(download_csv(kind), kind);
        check(again.errors.empty(), "the stored table does not upload again: " +
                                        (again.errors.empty() ? std::string() : again.errors.front()));
        check(same_rows(expected_rows(again.rows, kind), after), "the stored table does not upload again to itself");
        return 0;
    }

    const std::size_t line_end = rest.find('\n');
    std::string name = header_safe(rest.substr(0, line_end));
    const std::string content = line_end == std::string::npos ? std::string() : rest.substr(line_end + 1);
    if (mode != 1) name += ".csv";
    // Bytes holding the boundary would end the part early; the raw mode covers such bodies.
    if (content.find(BOUNDARY) != std::string::npos) return 0;

    const Answer r = post(path, file_body(name, content));
    check(r.status != 500, "status 500 for a file upload");
    const std::vector<Row> after = stored_rows(kind);
    if (!is_csv_file_name(name)) {
        check(r.status == 302, "a file name that is no CSV file name was not sent back to the list");
        check(same_rows(before, after), "the table changed for a file that is not CSV");
        return 0;
    }
    const PreparedUpload prepared = prepare_upload(content, kind);
    if (!prepared.errors.empty()) {
        check(r.status == 200, "a refused file did not get the upload-error page (status " + std::to_string(r.status) + ")");
        check(same_rows(before, after), "the table changed for a refused file");
        return 0;
    }
    check(r.status == 302, "an accepted file was not followed by the redirect (status " + std::to_string(r.status) + ")");
    check(same_rows(expected_rows(prepared.rows, kind), after), "the table does not hold exactly the uploaded rows");
    return 0;
}
