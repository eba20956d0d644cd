#pragma once
// The desktop window on GTK 3 + WebKitGTK 4.1: one window showing our own server's pages, with
// the bridge (window.desktop.api) for those pages, the native save dialog and link handling.

#include <functional>
#include <memory>
#include <string>

#include "shell/window.h"

namespace quillbrook {

struct DesktopWindowOptions {
    std::string title = "Quillbrook";
    int width = 1440;
    int height = 900;
    int min_width = 900;
    int min_height = 600;
    // True once the server is known not to have come up: the window then stops retrying and
    // says so.
    std::function<bool()> server_failed;
};

// The window, or nullptr when GTK cannot be initialised (no usable display). Call on the main
// thread; the window's event loop then runs on it in Frontend::run.
std::unique_ptr<Frontend> make_desktop_window(DesktopWindowOptions options);

}  // namespace quillbrook
