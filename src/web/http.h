#pragma once
// Requests and responses as page handlers see them. Plain values, free of the HTTP library,
// so that handler files compile quickly and tests can build requests by hand.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillbrook {

class WebApp;

struct UploadedFile {
    std::string filename;  // empty when the form's file field was left empty
    std::string content_type;
    std::string content;
};

struct FlashMessage {
    std::string category;  // "message" unless a handler says otherwise ("error", "success", ...)
    std::string message;
    bool operator==(const FlashMessage&) const = default;
};

// A handler ends a request early with a status page by throwing this (400 for a missing form
// field, 404 for a record that does not exist, ...).
struct HttpError : std::runtime_error {
    HttpError(int status, const std::string& what) : std::runtime_error(what), status(status) {}
    int status;
};

// Header names compare without regard to case.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using HeaderMap = std::multimap<std::string, std::string, CaseInsensitiveLess>;

class Request {
public:
    std::string method;     // "GET", "POST", ... ("HEAD" is routed as GET)
    std::string path;       // percent-decoded path, no query
    std::string raw_query;  // the query string exactly as it arrived, without "?"
    HeaderMap headers;
    std::string body;
    std::multimap<std::string, std::string> query;  // decoded query parameters
    std::multimap<std::string, std::string> form;   // decoded form fields (url-encoded or multipart)
    std::map<std::string, UploadedFile> files;      // multipart parts that carry a file name
    std::map<std::string, std::string> path_params; // filled by the router

    // Path parameters of the matched route.
    const std::string& param(const std::string& name) const;
    std::int64_t int_param(const std::string& name) const;

    std::optional<std::string> header(const std::string& name) const;
    // First query parameter of that name.
    std::optional<std::string> arg(const std::string& name) const;
    // First form field of that name; form_field throws HttpError 400 when it is absent.
    std::optional<std::string> form_value(const std::string& name) const;
    std::string form_field(const std::string& name) const;
    // The uploaded file of that field, or nullptr.
    const UploadedFile* file(const std::string& name) const;

    // The path, plus "?" and the query string as received when there is one.
    std::string full_path() const;

    // Flash messages: shown on the next page that is rendered.
    void flash(const std::string& message, const std::string& category = "message");
    // Messages that arrived with the request plus those flashed during it; taking them
    // means they are shown now and will not be carried further.
    std::vector<FlashMessage> take_flashes();

    // Renders a template of the application with the page values (see WebApp::render).
    struct Response render(const std::string& template_name, const nlohmann::json& values = nlohmann::json::object(),
                           int status = 200);
    std::string url_for(const std::string& route_name,
                        const std::map<std::string, std::string>& params = {}) const;

    // Set by the application before the handler runs.
    WebApp* app = nullptr;
    std::vector<FlashMessage> incoming_flashes;
    std::vector<FlashMessage> new_flashes;
    bool flashes_taken = false;
    bool flash_cookie_seen = false;
    // Off for answers that are not pages the user looks at (a missing static file), so that
    // they never swallow messages meant for the next page.
    bool show_flashes = true;
};

struct Response {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers, in order

    void set_header(const std::string& name, const std::string& value);
    std::optional<std::string> header(const std::string& name) const;
};

// 302 to `location` (a path of this server, e.g. "/trades").
Response redirect(const std::string& location, int status = 302);
Response json_response(const nlohmann::json& value, int status = 200);
Response text_response(const std::string& text, const std::string& content_type, int status = 200);

// Text with &, <, >, " and ' written as character references.
std::string html_escape(const std::string& text);

// JSON text safe to place inside a <script> element: "<", ">" and "&" are written as \u escapes.
std::string json_for_script(const nlohmann::json& value);

// Form and query decoding: "a=1&b=x+y" to pairs, percent escapes and "+" decoded.
std::multimap<std::string, std::string> parse_url_encoded(const std::string& text);
std::string url_decode(const std::string& text, bool plus_as_space);
std::string url_encode_segment(const std::string& text);

}  // namespace quillbrook
