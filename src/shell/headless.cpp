/*
 * Implements headless serving and the checks that lead to it. The stop signals are blocked before
 * any thread starts, so no thread is ended by them. HeadlessFrontend::run then takes SIGINT or
 * SIGTERM synchronously with sigwait. Headless mode is chosen by QUILLBROOK_HEADLESS=1, or when no
 * display variable is set.
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <pthread.h>

#include <spdlog/spdlog.h>

#include "shell/window.h"

namespace quillbrook {

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

}  // namespace

void block_stop_signals() {
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool headless_requested() {
    const char* flag = std::getenv("QUILLBROOK_HEADLESS");
    if (flag && std::string(flag) == "1") return true;
    // An empty value counts as unset, so DISPLAY= with nothing after it still means headless.
    return !env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY");
}

int HeadlessFrontend::run(const std::string& server_url) {
    std::cout << "Quillbrook is serving at " << server_url << std::endl;
    sigset_t set = stop_signals();
    int received = 0;
    if (sigwait(&set, &received) != 0) {
        spdlog::error("Waiting for a stop signal failed");
        return 1;
    }
    spdlog::info("Received {}, stopping", received == SIGINT ? "SIGINT" : "SIGTERM");
    return 0;
}

}  // namespace quillbrook
