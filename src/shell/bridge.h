#pragma once
// The desktop bridge: what page scripts inside the window may ask of the desktop (saving a CSV
// file through the native save dialog, opening an address in the default browser), and the
// handling of a page's request for a new window. The window toolkit stays behind the small
// interfaces below, so all of this runs in tests with fakes.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace quillbrook {

// One file-type choice of a save dialog: its label and its name patterns.
struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;
    bool operator==(const FileFilter&) const = default;
};

// The native save dialog, modal to the window.
class SaveDialog {
public:
    virtual ~SaveDialog() = default;
    // Returns when the user has closed the dialog: the chosen path (or paths), none when the
    // user cancelled. Failures of the dialog itself are thrown.
    virtual std::vector<std::string> choose_save_path(const std::string& suggested_name,
                                                      const std::vector<FileFilter>& filters) = 0;
};

// The user's default web browser.
class DefaultBrowser {
public:
    virtual ~DefaultBrowser() = default;
    virtual void open(const std::string& address) = 0;
};

// The one window, as far as the bridge needs it.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    virtual void load_url(const std::string& address) = 0;
};

// Hands addresses to `xdg-open` (Linux) or `open` (macOS), never through a shell.
class SystemBrowser : public DefaultBrowser {
public:
    void open(const std::string& address) override;
};

// The filters the save dialog offers, in this order.
const std::vector<FileFilter>& CSV_SAVE_FILTERS();

// Addresses that may leave for the default browser: absolute http, https and mailto addresses.
// Anything else (file:, javascript:, an option-like text) is never handed to another program.
bool is_browser_address(const std::string& address);

// True when `address` is `base` itself or lies below it: the text after `base` must begin a
// path, query or fragment, so "http://127.0.0.1:8000@elsewhere/" is not an address of port 8000.
bool is_own_address(const std::string& address, const std::string& base);

// The bridge object exposed to page scripts as window.desktop.api. It keeps no state of its
// own; it only holds the desktop services it was given.
class Api {
public:
    // `window` may be null (no window yet); the others must outlive the Api. `server_url` gives
    // the base address of our own server at the time of the call. Bridge lines go to `out`.
    Api(SaveDialog& dialog, DefaultBrowser& browser, WindowHost* window, std::function<std::string()> server_url,
        std::ostream& out);

    // Fetches the trades file ("trades") or the incomes file (any other value) from our own
    // server, asks the user where to save it as FILE_TYPE.csv and writes the exact bytes there.
    // Fetch and write failures are reported as "[save_csv] ..." lines and end the call quietly;
    // a failure of the dialog itself is thrown to the caller.
    void save_csv(const std::string& file_type) const;
    // Opens the address in the default browser (browser addresses only; others are logged and
    // dropped).
    void open_external(const std::string& address) const;

    WindowHost* window() const { return window_; }
    DefaultBrowser& browser() const { return browser_; }
    std::string server_url() const { return server_url_(); }

private:
    SaveDialog& dialog_;
    DefaultBrowser& browser_;
    WindowHost* window_;
    std::function<std::string()> server_url_;
    std::ostream& out_;
};

// What a request for a new window delivers: an address, and possibly a way to prevent the
// toolkit's own handling.
struct NewWindowRequest {
    std::optional<std::string> url;
    std::function<void()> prevent_default;
};

// Handles a request for a new window: our own server's addresses load in the window, other
// addresses go to the default browser, an empty address or "about:blank" does nothing.
// Always answers false: the toolkit must not open a window of its own.
bool _on_new_window(const Api& api, const NewWindowRequest& request);
bool _on_new_window(const Api& api, const std::string& url);

}  // namespace quillbrook
