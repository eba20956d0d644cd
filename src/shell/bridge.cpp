#include "shell/bridge.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <stdexcept>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "web/app.h"
#include "web/folder_opener.h"
#include "web/http_client.h"

namespace quillbrook {

namespace {

constexpr int FETCH_TIMEOUT_SECONDS = 10;

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The body of `url`, or an exception describing why there is none (no answer, or a status of
// 400 or above). Redirects are followed.
std::string fetch(const std::string& url) {
    HttpClientResponse r = http_get(url, FETCH_TIMEOUT_SECONDS);
    if (r.status >= 400) {
        const char* side = r.status >= 500 ? "Server Error" : "Client Error";
        throw std::runtime_error(std::to_string(r.status) + " " + side + ": " + status_title(r.status) +
                                 " for url: " + url);
    }
    return r.body;
}

// Creates or replaces `path` with exactly `bytes`.
void write_exactly(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + path + "'");
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw std::runtime_error(std::string(std::strerror(err)) + ": '" + path + "'");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + path + "'");
}

}  // namespace

const std::vector<FileFilter>& CSV_SAVE_FILTERS() {
    // "*" rather than "*.*" for all files: on Linux a name need not have a dot.
    static const std::vector<FileFilter> filters = {{"CSV Files (*.csv)", {"*.csv"}},
                                                    {"All Files (*.*)", {"*"}}};
    return filters;
}

bool is_own_address(const std::string& address, const std::string& base) {
    if (base.empty() || address.rfind(base, 0) != 0) return false;
    if (address.size() == base.size()) return true;
    const char next = address[base.size()];
    return next == '/' || next == '?' || next == '#';
}

bool is_browser_address(const std::string& address) {
    for (unsigned char c : address)
        if (c < 0x20 || c == 0x7f) return false;
    const std::string l = lower(address);
    for (const char* prefix : {"http://", "https://"})
        if (l.rfind(prefix, 0) == 0) return l.size() > std::strlen(prefix);
    return l.rfind("mailto:", 0) == 0 && l.size() > 7;
}

void SystemBrowser::open(const std::string& address) {
#if defined(__APPLE__)
    start_detached({"open", address});
#else
    start_detached({"xdg-open", address});
#endif
}

Api::Api(SaveDialog& dialog, DefaultBrowser& browser, WindowHost* window, std::function<std::string()> server_url,
         std::ostream& out)
    : dialog_(dialog), browser_(browser), window_(window), server_url_(std::move(server_url)), out_(out) {}

void Api::save_csv(const std::string& file_type) const {
    const std::string route = file_type == "trades" ? "downloadtrades" : "downloadincomes";
    const std::string suggested_name = file_type + ".csv";

    std::string text;
    try {
        text = fetch(server_url_() + "/" + route);
    } catch (const std::exception& e) {
        out_ << "[save_csv] fetch error: " << e.what() << std::endl;
        return;
    }

    const std::vector<std::string> paths = dialog_.choose_save_path(suggested_name, CSV_SAVE_FILTERS());
    if (paths.empty() || paths.front().empty()) return;

    try {
        write_exactly(paths.front(), text);
    } catch (const std::exception& e) {
        out_ << "[save_csv] write error: " << e.what() << std::endl;
    }
}

void Api::open_external(const std::string& address) const {
    if (!is_browser_address(address)) {
        spdlog::warn("Not opening '{}' in the browser: only http, https and mailto addresses are handed on", address);
        return;
    }
    browser_.open(address);
}

bool _on_new_window(const Api& api, const NewWindowRequest& request) {
    if (request.prevent_default) request.prevent_default();
    const std::string address = request.url.value_or("");
    if (address.empty() || address == "about:blank") return false;
    if (is_own_address(address, api.server_url())) {
        if (WindowHost* window = api.window()) window->load_url(address);
        return false;
    }
    api.open_external(address);
    return false;
}

bool _on_new_window(const Api& api, const std::string& url) { return _on_new_window(api, NewWindowRequest{url, {}}); }

}  // namespace quillbrook
