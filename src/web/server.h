#pragma once
// The loopback HTTP server that carries a WebApp, and the process-wide port and address.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace quillbrook {

class WebApp;

// Asks the system for a free TCP port on 127.0.0.1 (bind to port 0, read it, close).
int _find_free_port();

// The port and base URL ("http://127.0.0.1:PORT", no trailing slash) of this process's server,
// fixed once at start. SERVER_PORT() is 0 and SERVER_URL() empty before set_server_port.
void set_server_port(int port);
int SERVER_PORT();
std::string SERVER_URL();

// The port from QUILLBROOK_PORT when it holds a valid port number, otherwise a free one.
int choose_server_port();

class HttpServer {
public:
    // `app` must outlive the server.
    explicit HttpServer(WebApp& app);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds 127.0.0.1:port (0 lets the system choose) and starts listening; false on failure.
    // Tells the app its port.
    bool bind(int port);
    int port() const;
    // Accepts and serves connections until stop(); each connection is served on a worker thread.
    void run();
    // Ends run() (waiting for it to return) or keeps it from starting; safe from any thread.
    void stop();

    // For callers on another thread: waits until bind() has succeeded or failed.
    enum class State { starting, listening, failed };
    State wait_until_started();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::starting;
    bool running_ = false;
    bool stop_requested_ = false;
};

// Binds SERVER_PORT on 127.0.0.1 and serves `app` until stop() or the end of the process. Run
// it on its own thread; when it cannot listen it logs the error and returns.
void start_server(HttpServer& server);

}  // namespace quillbrook
