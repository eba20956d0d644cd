/*
 * Implements the request and response values that handlers use: lookups in the case-insensitive
 * header map and the decoded query and form multimaps, path parameters filled by the router, and
 * flash bookkeeping between incoming and newly flashed messages. Rendering and url_for forward to
 * the bound WebApp and throw when none is set. The free functions build redirect, JSON and text
 * responses and do the HTML, script and URL escaping and decoding that pages and the request
 * parser rely on.
 */
#include "web/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "web/app.h"

namespace quillbrook {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value that arrived first: equal keys keep their order of insertion, and find() may give
// any of them.
template <class Map>
std::optional<std::string> first_of(const Map& map, const std::string& name) {
    // lower_bound gives the first of the equal keys, and a multimap keeps equal keys in insertion
    // order; key_comp then confirms the key equals name, so in a header map "host" finds "Host".
    auto it = map.lower_bound(name);
    if (it == map.end() || map.key_comp()(name, it->first)) return std::nullopt;
    return it->second;
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
}

const std::string& Request::param(const std::string& name) const {
    auto it = path_params.find(name);
    if (it == path_params.end()) throw std::out_of_range("route has no parameter " + name);
    return it->second;
}

std::int64_t Request::int_param(const std::string& name) const {
    const std::string& text = param(name);
    std::int64_t value = 0;
    // from_chars accepts a leading '-' but not '+' or spaces, and reports values out of range;
    // trailing text such as "12a" also fails the end check.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument("parameter " + name + " is not an integer");
    return value;
}

std::optional<std::string> Request::header(const std::string& name) const { return first_of(headers, name); }
std::optional<std::string> Request::arg(const std::string& name) const { return first_of(query, name); }
std::optional<std::string> Request::form_value(const std::string& name) const { return first_of(form, name); }

std::string Request::form_field(const std::string& name) const {
    auto value = form_value(name);
    // An HttpError, so that a missing field ends the request with a 400 status page.
    if (!value) throw HttpError(400, "The form field \"" + name + "\" is missing.");
    return *value;
}

const UploadedFile* Request::file(const std::string& name) const {
    auto it = files.find(name);
    return it == files.end() ? nullptr : &it->second;
}

std::string Request::full_path() const { return raw_query.empty() ? path : path + "?" + raw_query; }

void Request::flash(const std::string& message, const std::string& category) {
    new_flashes.push_back({category, message});
}

std::vector<FlashMessage> Request::take_flashes() {
    // Incoming messages are handed out at most once; later calls return only what was flashed
    // since the previous call.
    std::vector<FlashMessage> all;
    if (!flashes_taken) all = incoming_flashes;
    all.insert(all.end(), new_flashes.begin(), new_flashes.end());
    flashes_taken = true;
    new_flashes.clear();
    return all;
}

Response Request::render(const std::string& template_name, const nlohmann::json& values, int status) {
    if (!app) throw std::logic_error("request is not bound to an application");
    return app->render(*this, template_name, values, status);
}

std::string Request::url_for(const std::string& route_name, const std::map<std::string, std::string>& params) const {
    if (!app) throw std::logic_error("request is not bound to an application");
    return app->url_for(route_name, params);
}

// Replaces the value of the first header with that name in any case, keeping its position and
// original spelling; otherwise the header is appended.
void Response::set_header(const std::string& name, const std::string& value) {
    CaseInsensitiveLess less;
    for (auto& [n, v] : headers) {
        if (!less(n, name) && !less(name, n)) {
            v = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

std::optional<std::string> Response::header(const std::string& name) const {
    CaseInsensitiveLess less;
    for (const auto& [n, v] : headers)
        if (!less(n, name) && !less(name, n)) return v;
    return std::nullopt;
}

std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

Response redirect(const std::string& location, int status) {
    Response r;
    r.status = status;
    r.set_header("Location", location);
    // The Location header carries the raw value, while the link in the body escapes it for HTML.
    const std::string shown = html_escape(location);
    r.body = "<!doctype html><title>Redirecting</title><p>Redirecting to <a href=\"" + shown + "\">" + shown +
             "</a>.</p>";
    return r;
}

Response json_response(const nlohmann::json& value, int status) {
    // Text from the request (a ticker in the path) need not be UTF-8: such bytes are written as
    // U+FFFD instead of failing the answer.
    return text_response(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json",
                         status);
}

Response text_response(const std::string& text, const std::string& content_type, int status) {
    Response r;
    r.status = status;
    r.content_type = content_type;
    r.body = text;
    return r;
}

std::string json_for_script(const nlohmann::json& value) {
    // Invalid UTF-8 is replaced with U+FFFD instead of throwing.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

std::string url_decode(const std::string& text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A '%' needs two hex digits after it; "%zz" or a '%' too near the end is copied
        // literally. For example "a%20b" gives "a b".
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        // '+' turns into a space only when asked; a decoded "%2B" stays '+', since escapes never
        // reach this line.
        out += (c == '+' && plus_as_space) ? ' ' : c;
    }
    return out;
}

std::multimap<std::string, std::string> parse_url_encoded(const std::string& text) {
    std::multimap<std::string, std::string> out;
    std::size_t start = 0;
    // Empty segments, from "&&", a leading or trailing '&', or empty text, are visited and
    // skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        std::string pair = text.substr(start, end - start);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            std::string key = url_decode(pair.substr(0, eq), true);
            // A key without '=' gets an empty value, so "flag&x=1" yields flag="" and x="1".
            std::string value = eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1), true);
            out.emplace(std::move(key), std::move(value));
        }
        start = end + 1;
    }
    return out;
}

std::string url_encode_segment(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Only letters, digits and "-_.~" pass through; every other byte, '/' included, becomes
        // %XX, so "a b/c" gives "a%20b%2Fc".
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace quillbrook
