// The process entry: start-up in its fixed order, the server on its own thread, then the
// front end (the desktop window, or headless serving) on the main thread.
#include <atomic>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "shell/window.h"
#if defined(QUILLBROOK_HAVE_GTK)
#include "shell/gtk_window.h"
#endif
#include "web/errors.h"
#include "web/server.h"
#include "web/startup.h"

namespace quillbrook {

namespace {

void set_up_logging() {
    auto logger = spdlog::stderr_color_mt("quillbrook");
    spdlog::set_default_logger(logger);
    spdlog::set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ %v");
}

// The modules' own start-up steps, as they become available.
StartupHooks startup_hooks() { return default_startup_hooks(); }

}  // namespace

int main_app() {
    set_up_logging();
    // Before any thread exists, so that only the front end ever receives SIGINT/SIGTERM.
    block_stop_signals();

    std::unique_ptr<WebApp> app;
    try {
        app = load_web_application(startup_hooks());
    } catch (...) {
        spdlog::critical("Start-up failed: {}", describe_exception(std::current_exception()));
        return 1;
    }

    int port = 0;
    try {
        port = choose_server_port();
    } catch (...) {
        spdlog::critical("No port to listen on: {}", describe_exception(std::current_exception()));
        return 1;
    }
    set_server_port(port);

    HttpServer server(*app);
    std::thread server_thread([&server] { start_server(server); });

    std::unique_ptr<Frontend> frontend;
    bool windowed = false;
#if defined(QUILLBROOK_HAVE_GTK)
    // Set by the watcher below once the server is known not to listen; the window asks.
    auto server_failed = std::make_shared<std::atomic<bool>>(false);
    if (!headless_requested()) {
        DesktopWindowOptions options;
        options.server_failed = [server_failed] { return server_failed->load(); };
        frontend = make_desktop_window(std::move(options));
        if (frontend)
            windowed = true;
        else
            spdlog::warn("No display could be opened for the window; serving headless instead");
    }
    if (windowed)
        std::thread([&server, server_failed] {
            if (server.wait_until_started() == HttpServer::State::failed) server_failed->store(true);
        }).detach();
#else
    if (!headless_requested())
        spdlog::info("This build has no desktop window; serving headless instead");
#endif
    if (!frontend) frontend = std::make_unique<HeadlessFrontend>();

    // Headless serving is only useful once the server listens; the window does not wait, it
    // retries its first page and reports a server that never came up.
    if (!windowed && server.wait_until_started() != HttpServer::State::listening) {
        server_thread.join();
        return 1;
    }

    int status = frontend->run(SERVER_URL());

    // Every other thread (server, requests, price refresh, rebuilds) ends with the process
    // wherever it is: ledger and cache rewrites are transactions and whole files are replaced
    // by rename, so nothing is left half-written. Waiting for idle keep-alive connections would
    // only delay the exit, and skipping static destructors keeps running threads from meeting
    // torn-down state.
    spdlog::default_logger()->flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace quillbrook

int main() { return quillbrook::main_app(); }
