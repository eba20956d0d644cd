// The only file that puts the web application on cpp-httplib.
#include "web/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <spdlog/spdlog.h>

#include "web/app.h"
#include "web/errors.h"

namespace quillbrook {

namespace {

constexpr const char* LOOPBACK = "127.0.0.1";
// Enough workers that a slow request (a portfolio build, a CSV save fetching from this very
// server) never holds up the others, even with a browser's idle keep-alive connections.
constexpr std::size_t WORKER_THREADS = 32;

std::atomic<int> g_server_port{0};

bool starts_with_ci(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

Request to_request(const httplib::Request& in) {
    Request out;
    out.method = in.method;
    out.path = in.path;
    std::size_t q = in.target.find('?');
    if (q != std::string::npos) out.raw_query = in.target.substr(q + 1);
    for (const auto& [name, value] : in.headers) out.headers.emplace(name, value);
    out.body = in.body;
    out.query = parse_url_encoded(out.raw_query);

    const std::string content_type = in.get_header_value("Content-Type");
    if (starts_with_ci(content_type, "application/x-www-form-urlencoded")) {
        out.form = parse_url_encoded(in.body);
    } else if (starts_with_ci(content_type, "multipart/form-data")) {
        for (const auto& [name, part] : in.files) {
            // A part is a file when the browser described it as one; an empty file field
            // still arrives with a content type and an empty file name.
            if (!part.filename.empty() || !part.content_type.empty())
                out.files.emplace(name, UploadedFile{part.filename, part.content_type, part.content});
            else
                out.form.emplace(name, part.content);
        }
    }
    return out;
}

void write_response(const Response& in, httplib::Response& out) {
    out.status = in.status;
    for (const auto& [name, value] : in.headers) out.headers.emplace(name, value);
    out.set_content(in.body, in.content_type.c_str());
}

}  // namespace

int _find_free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    ::inet_pton(AF_INET, LOOPBACK, &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("bind: ") + std::strerror(err));
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("getsockname: ") + std::strerror(err));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

void set_server_port(int port) { g_server_port.store(port); }
int SERVER_PORT() { return g_server_port.load(); }
std::string SERVER_URL() {
    int port = SERVER_PORT();
    return port > 0 ? std::string("http://127.0.0.1:") + std::to_string(port) : std::string();
}

int choose_server_port() {
    if (const char* configured = std::getenv("QUILLBROOK_PORT"); configured && *configured) {
        int port = 0;
        const char* end = configured + std::strlen(configured);
        auto [ptr, ec] = std::from_chars(configured, end, port);
        if (ec == std::errc() && ptr == end && port > 0 && port <= 65535) return port;
        spdlog::warn("QUILLBROOK_PORT={} is not a port number; choosing a free port", configured);
    }
    return _find_free_port();
}

struct HttpServer::Impl {
    explicit Impl(WebApp& app) : app(app) {}
    WebApp& app;
    httplib::Server server;
    int port = 0;
};

HttpServer::HttpServer(WebApp& app) : impl_(std::make_unique<Impl>(app)) {
    httplib::Server& svr = impl_->server;
    svr.new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
    svr.set_payload_max_length(app.options().max_body_bytes);

    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        // The library holds a body with a Content-Length to the limit before reading it; a
        // chunked one is only measured here, once it has arrived.
        std::size_t size = req.body.size();
        for (const auto& [name, part] : req.files) size += part.content.size();
        if (size > impl_->app.options().max_body_bytes) {
            Request request;
            request.method = req.method;
            request.path = req.path;
            for (const auto& [name, value] : req.headers) request.headers.emplace(name, value);
            write_response(impl_->app.handle_error(request, 413), res);
            return;
        }
        Request request = to_request(req);
        Response response = impl_->app.handle(request);
        write_response(response, res);
    };
    // Every method and path goes to the app, which does its own routing.
    svr.Get(".*", handler);
    svr.Post(".*", handler);
    svr.Put(".*", handler);
    svr.Patch(".*", handler);
    svr.Delete(".*", handler);
    svr.Options(".*", handler);

    // Errors found by the HTTP layer before the app saw the request (a body over the size
    // limit, a malformed request) get our own error page.
    svr.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req,
                                                                      httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        Request request;
        request.method = req.method;
        request.path = req.path;
        for (const auto& [name, value] : req.headers) request.headers.emplace(name, value);
        request.body = req.body;  // tells a form over the library's own form limit from a larger body
        Response response = impl_->app.handle_error(request, res.status);
        write_response(response, res);
        return httplib::Server::HandlerResponse::Handled;
    }));
    svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        // WebApp::handle never throws; this only catches faults of the glue above.
        spdlog::error("Request {} {} failed: {}", req.method, req.path, describe_exception(ep));
        res.status = 500;
        res.set_content("Internal Server Error", "text/plain");
    });
}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::bind(int port) {
    httplib::Server& svr = impl_->server;
    bool ok;
    if (port == 0) {
        int chosen = svr.bind_to_any_port(LOOPBACK);
        ok = chosen > 0;
        if (ok) impl_->port = chosen;
    } else {
        ok = svr.bind_to_port(LOOPBACK, port);
        if (ok) impl_->port = port;
    }
    if (ok) impl_->app.set_port(impl_->port);
    {
        std::lock_guard lock(mutex_);
        state_ = ok ? State::listening : State::failed;
    }
    changed_.notify_all();
    return ok;
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::run() {
    {
        std::lock_guard lock(mutex_);
        if (stop_requested_ || state_ != State::listening) return;
        running_ = true;
    }
    impl_->server.listen_after_bind();
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    changed_.notify_all();
}

void HttpServer::stop() {
    std::unique_lock lock(mutex_);
    stop_requested_ = true;
    if (!running_) return;
    // run() may not have entered the accept loop yet, and the library ignores a stop before
    // that; wait for it to be there, then stop it and wait for run() to return.
    while (running_ && !impl_->server.is_running()) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
    }
    if (running_) impl_->server.stop();
    changed_.wait(lock, [this] { return !running_; });
}

HttpServer::State HttpServer::wait_until_started() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return state_ != State::starting; });
    return state_;
}

void start_server(HttpServer& server) {
    const int port = SERVER_PORT();
    if (!server.bind(port)) {
        spdlog::error("The server cannot listen on {}:{} (is another program using the port?)", LOOPBACK, port);
        return;
    }
    server.run();
}

}  // namespace quillbrook
