#pragma once
// What the user looks at once the server runs. The desktop window (GTK/WebKit) implements this
// in its own file; without a display, or with QUILLBROOK_HEADLESS=1, HeadlessFrontend serves
// until the process is asked to stop.

#include <memory>
#include <string>

namespace quillbrook {

class Frontend {
public:
    virtual ~Frontend() = default;
    // Shows `server_url` and returns when the user is done; the result is the exit status.
    virtual int run(const std::string& server_url) = 0;
};

// Prints "Quillbrook is serving at URL" on standard output and waits for SIGINT or SIGTERM.
// Those signals must be blocked in every thread (block_stop_signals) before threads start.
class HeadlessFrontend : public Frontend {
public:
    int run(const std::string& server_url) override;
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards, so that
// HeadlessFrontend can wait for them.
void block_stop_signals();

// QUILLBROOK_HEADLESS=1, or no display (neither DISPLAY nor WAYLAND_DISPLAY set).
bool headless_requested();

}  // namespace quillbrook
