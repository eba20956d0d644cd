/*
 * Joins the router and the template renderer into one request pipeline. handle runs dispatch,
 * turns exceptions into error pages and then always runs finish; handle_error serves failures the
 * HTTP layer reports. dispatch checks the Host, then the origin of state-changing methods, then
 * reads the signed flash cookie. After that it serves a /static/ file or a routed handler. Pages
 * go through render, which adds flashes, the title and navigation. finish writes the flash cookie
 * back, adds default headers and runs the after-response hooks.
 */
#include "web/app.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "web/errors.h"
#include "web/flash.h"
#include "web/security.h"

namespace quillbrook {

namespace fs = std::filesystem;

// The order here is the navigation order on every page.
const std::vector<NavItem> NAVIGATION = {
    {"Overview", "/portfolio"}, {"Holdings", "/holdings"}, {"Trades", "/trades"},
    {"Incomes", "/incomes"},    {"Settings", "/settings"}, {"Info", "/info"},
};

namespace {

// Pages that belong to a navigation entry without sharing its path prefix.
bool nav_active(const NavItem& item, const std::string& path) {
    // Matches the exact path or any path below it, so /trades/5 is active for /trades but /tradesx
    // is not.
    if (path == item.href || path.rfind(item.href + "/", 0) == 0) return true;
    if (item.href == "/trades") return path == "/addtrade";
    if (item.href == "/incomes") return path == "/addincome";
    return false;
}

// Looks the extension up exactly, so .CSS or an unknown extension is served as
// application/octet-stream.
std::string content_type_for(const fs::path& file) {
    static const std::map<std::string, std::string> TYPES = {
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    };
    auto it = TYPES.find(file.extension().string());
    return it == TYPES.end() ? "application/octet-stream" : it->second;
}

// The relative path below /static/ names a file inside the folder: no empty, "." or ".."
// segments, no backslashes or NULs.
bool safe_relative_path(const std::string& relative) {
    if (relative.empty() || relative.find('\\') != std::string::npos || relative.find('\0') != std::string::npos)
        return false;
    std::size_t start = 0;
    // The <= means a trailing slash leaves an empty last segment. "css/" splits into "css" and ""
    // and is refused, as is "a//b".
    while (start <= relative.size()) {
        std::size_t slash = relative.find('/', start);
        if (slash == std::string::npos) slash = relative.size();
        std::string seg = relative.substr(start, slash - start);
        if (seg.empty() || seg == "." || seg == "..") return false;
        start = slash + 1;
    }
    return true;
}

// The browser-tab title of each page; a page may pass its own `page_title` instead.
std::string page_title_for(const std::string& template_name) {
    // An unknown template gets an empty title.
    static const std::map<std::string, std::string> TITLES = {
        {"index.html", "Welcome"},
        {"404.html", "Page not found"},
        {"500.html", "Something went wrong"},
        {"placeholder.html", "Not available yet"},
        {"portfolio.html", "Overview"},
        {"holdings.html", "Holdings"},
        {"holding_details.html", "Holding"},
        {"trades.html", "Trades"},
        {"add_trade.html", "Add trade"},
        {"edit_trade.html", "Edit trade"},
        {"incomes.html", "Incomes"},
        {"add_income.html", "Add income"},
        {"edit_income.html", "Edit income"},
        {"upload_error.html", "Upload problems"},
        {"settings.html", "Settings"},
        {"info.html", "Info"},
        {"no_data.html", "No data yet"},
        {"fetching.html", "Fetching prices"},
    };
    auto it = TITLES.find(template_name);
    return it == TITLES.end() ? std::string() : it->second;
}

// Built without templates, for when rendering the error page itself fails.
std::string minimal_error_body(int status) {
    return "<!doctype html><html><head><title>" + status_title(status) + "</title></head><body><h1>" +
           std::to_string(status) + " " + status_title(status) + "</h1></body></html>";
}

}  // namespace

// Any status not listed here is titled "Error".
std::string status_title(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Request Too Large";
        case 414: return "Address Too Long";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        default: return "Error";
    }
}

// renderer_ reads options_ after the move, which relies on options_ being declared before
// renderer_. An empty signing key throws, since flash cookies are signed with it.
WebApp::WebApp(WebAppOptions options) : options_(std::move(options)), renderer_(options_.templates_dir) {
    if (options_.signing_key.empty()) throw std::invalid_argument("the cookie-signing key must not be empty");
}

void WebApp::get(const std::string& pattern, const std::string& name, Handler handler) {
    route({"GET"}, pattern, name, std::move(handler));
}

void WebApp::post(const std::string& pattern, const std::string& name, Handler handler) {
    route({"POST"}, pattern, name, std::move(handler));
}

void WebApp::route(const std::vector<std::string>& methods, const std::string& pattern, const std::string& name,
                   Handler handler) {
    router_.add(methods, pattern, name, std::move(handler));
}

std::string WebApp::url_for(const std::string& name, const std::map<std::string, std::string>& params) const {
    return router_.url_for(name, params);
}

// Hooks run in registration order at the end of finish, on every response, error pages included.
void WebApp::add_after_response(AfterResponseHook hook) { after_response_.push_back(std::move(hook)); }

// The value is stored atomically; the Host and origin checks read it through port().
void WebApp::set_port(int port) { port_.store(port); }

// An HttpError of 404 gets the not-found page, and any other HttpError gets an error page with its
// message. Any other exception is logged and gives a 500. finish runs after all of these, so error
// responses still carry the flash cookie, the default headers and the hooks.
Response WebApp::handle(Request& request) {
    request.app = this;
    Response response;
    try {
        response = dispatch(request);
    } catch (const HttpError& e) {
        response = e.status == 404 ? page_not_found(request) : error_page(request, e.status, e.what());
    } catch (...) {
        spdlog::error("Request {} {} failed: {}", request.method, request.path,
                      describe_exception(std::current_exception()));
        response = internal_error(request);
    }
    finish(request, response);
    return response;
}

// Handles failures the HTTP layer reports for a request that was never routed. It builds the
// message from the status and still runs finish.
Response WebApp::handle_error(Request& request, int status) {
    request.app = this;
    std::string message;
    switch (status) {
        // A body that was read in full and is within max_body_bytes was refused for the form
        // limit; otherwise the whole request was too big. Both sizes use integer division, so a
        // 1.5 MB limit would read as 1 MB.
        case 413:
            // The HTTP layer reads url-encoded forms up to its own, far smaller limit: a body it
            // has read whole was refused for that limit.
            if (!request.body.empty() && request.body.size() <= options_.max_body_bytes)
                message = "The form is larger than " + std::to_string(FORM_BODY_LIMIT / 1024) +
                          " KB, the most Quillbrook accepts from a form. Please shorten the longest text, such as "
                          "the note.";
            else
                message = "The request is larger than " + std::to_string(options_.max_body_bytes / (1024 * 1024)) +
                          " MB, the most Quillbrook accepts. Please send a smaller file.";
            break;
        case 414: message = "The address is too long."; break;
        case 404: message = "There is no page at this address."; break;
        default: message = "The request could not be handled."; break;
    }
    Response response = error_page(request, status, message);
    finish(request, response);
    return response;
}

Response WebApp::dispatch(Request& request) {
    // Checked before anything else, so a request to any other host or port gets 403 before static
    // files or routes are looked at.
    if (!host_allowed(request.header("Host"), port())) {
        spdlog::warn("Refused {} {}: Host {} is not this server", request.method, request.path,
                     request.header("Host").value_or("(none)"));
        return error_page(request, 403, "This server only answers requests addressed to itself.");
    }
    // A method that is_safe_method does not accept needs an Origin or Referer that
    // same_origin_request accepts.
    if (!is_safe_method(request.method) &&
        !same_origin_request(request.header("Origin"), request.header("Referer"), port())) {
        spdlog::warn("Refused {} {} from another origin ({})", request.method, request.path,
                     request.header("Origin").value_or(request.header("Referer").value_or("")));
        return error_page(request, 403, "Changes can only be made from Quillbrook's own pages.");
    }

    // Read before the static branch so the cookie is known on every path. A bad signature leaves
    // no incoming flashes but sets flash_cookie_seen, so finish clears the cookie.
    if (auto cookies = request.header("Cookie")) {
        if (auto value = cookie_value(*cookies, FLASH_COOKIE)) {
            request.flash_cookie_seen = true;
            if (auto messages = decode_flash_cookie(*value, options_.signing_key))
                request.incoming_flashes = std::move(*messages);
            else
                spdlog::warn("Ignored a flash cookie with a bad signature");
        }
    }

    const std::string STATIC_PREFIX = "/static/";
    if (request.path.rfind(STATIC_PREFIX, 0) == 0) {
        if (request.method != "GET" && request.method != "HEAD") {
            Response r = error_page(request, 405, "Static files can only be read.");
            r.set_header("Allow", "GET, HEAD");
            return r;
        }
        // This keeps the not-found page for a missing static file from using up messages waiting
        // for the next page.
        request.show_flashes = false;
        return serve_static(request, request.path.substr(STATIC_PREFIX.size()));
    }

    Router::Match match = router_.match(request.method, request.path);
    switch (match.kind) {
        case Router::Match::Kind::found:
            request.path_params = std::move(match.params);
            return (*match.handler)(request);
        // The path exists for other methods, and Allow lists them, for example "GET, POST".
        case Router::Match::Kind::method_not_allowed: {
            Response r = error_page(request, 405, "This page does not accept " + request.method + " requests.");
            std::string allow;
            for (const auto& m : match.allowed) allow += (allow.empty() ? "" : ", ") + m;
            r.set_header("Allow", allow);
            return r;
        }
        case Router::Match::Kind::not_found:
            break;
    }
    return page_not_found(request);
}

Response WebApp::serve_static(Request& request, const std::string& relative) {
    // Every failure below answers 404, so a refused path looks the same as a missing file.
    if (!safe_relative_path(relative)) return page_not_found(request);
    std::error_code ec;
    const fs::path root = fs::canonical(options_.static_dir, ec);
    if (ec) return page_not_found(request);
    const fs::path file = fs::canonical(root / relative, ec);
    if (ec || !fs::is_regular_file(file, ec)) return page_not_found(request);
    // Resolved links must stay inside the folder too.
    const auto rel = file.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return page_not_found(request);

    std::ifstream in(file, std::ios::binary);
    if (!in) return page_not_found(request);
    std::ostringstream ss;
    // The whole file is read into memory for the response.
    ss << in.rdbuf();
    Response r = text_response(ss.str(), content_type_for(file));
    // no-cache makes the browser revalidate before it reuses a stored copy.
    r.set_header("Cache-Control", "no-cache");
    return r;
}

Response WebApp::render(Request& request, const std::string& template_name, const nlohmann::json& values,
                        int status) {
    // values must be an object because keys are added to a copy of it. Keys set below replace
    // same-named values, except page_title, which the caller may set.
    if (!values.is_object()) throw std::invalid_argument("page values must be a JSON object");
    nlohmann::json data = values;

    nlohmann::json flashes = nlohmann::json::array();
    // When show_flashes is false, no messages are taken here, and they travel on to the next page.
    if (request.show_flashes)
        for (const auto& m : request.take_flashes()) flashes.push_back({{"category", m.category}, {"message", m.message}});
    data["has_flashed_messages"] = !flashes.empty();
    data["flashed_messages"] = flashes;
    if (!data.contains("page_title")) data["page_title"] = page_title_for(template_name);

    nlohmann::json nav = nlohmann::json::array();
    for (const auto& item : NAVIGATION)
        nav.push_back({{"label", item.label}, {"href", item.href}, {"active", nav_active(item, request.path)}});
    data["nav_items"] = nav;
    data["current_path"] = request.path;

    Response r;
    r.status = status;
    r.body = renderer_.render(template_name, data);
    return r;
}

Response WebApp::page_not_found(Request& request) {
    // 404.html gets no values of its own; render supplies the title, flashes and navigation.
    return render(request, "404.html", nlohmann::json::object(), 404);
}

Response WebApp::internal_error(Request& request) {
    // If 500.html itself fails to render, a template-free page is still returned with status 500.
    try {
        return render(request, "500.html", nlohmann::json::object(), 500);
    } catch (...) {
        spdlog::error("Rendering the server-error page failed: {}", describe_exception(std::current_exception()));
        return text_response(minimal_error_body(500), "text/html; charset=utf-8", 500);
    }
}

Response WebApp::error_page(Request& request, int status, const std::string& message) {
    try {
        // Uses the same fallback as internal_error but keeps the given status.
        return render(request, "error.html",
                      {{"status", status}, {"title", status_title(status)}, {"page_title", status_title(status)}, {"message", message}},
                      status);
    } catch (...) {
        spdlog::error("Rendering an error page failed: {}", describe_exception(std::current_exception()));
        return text_response(minimal_error_body(status), "text/html; charset=utf-8", status);
    }
}

void WebApp::finish(Request& request, Response& response) {
    // Flash messages: those shown on this page are dropped; the rest travel on.
    std::vector<FlashMessage> pending = request.flashes_taken ? std::vector<FlashMessage>{} : request.incoming_flashes;
    pending.insert(pending.end(), request.new_flashes.begin(), request.new_flashes.end());
    // When nothing has changed, no Set-Cookie header is sent and the browser keeps its cookie. A
    // cookie that was seen but decoded to nothing counts as a change, so it gets cleared.
    const bool changed = request.flashes_taken || !request.new_flashes.empty() ||
                         (request.flash_cookie_seen && request.incoming_flashes.empty());
    if (changed) {
        if (pending.empty()) {
            // The cookie is cleared only when the request brought one; otherwise no header is
            // needed.
            if (request.flash_cookie_seen) response.headers.emplace_back("Set-Cookie", clear_flash_cookie_header());
        } else {
            response.headers.emplace_back("Set-Cookie", set_flash_cookie_header(pending, options_.signing_key));
        }
    }

    // These are defaults only: a handler's own value for either header is kept.
    if (!response.header("X-Content-Type-Options")) response.set_header("X-Content-Type-Options", "nosniff");
    if (!response.header("X-Frame-Options")) response.set_header("X-Frame-Options", "DENY");

    for (const auto& hook : after_response_) {
        // Each hook runs in its own try, so one that throws is logged and the rest still run on
        // the same response.
        try {
            hook(response);
        } catch (...) {
            spdlog::error("After-response hook failed: {}", describe_exception(std::current_exception()));
        }
    }
}

}  // namespace quillbrook
