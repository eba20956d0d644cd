/*
 * Matches request paths against route patterns and builds paths back from them. RoutePattern
 * parses its pattern once into literal, text and integer segments. match compares a path segment
 * by segment and collects the parameters, and build is the reverse used by url_for. Router keeps
 * routes in the order they were added, each with one pattern and a handler per method. match
 * returns the first route whose pattern and method both fit; otherwise it gathers the methods of
 * every route whose pattern fits, so the caller can answer 405.
 */
#include "web/router.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace quillbrook {

namespace {

std::vector<std::string> split_path(const std::string& path) {
    // "/a/b" -> {"a", "b"}; "/" -> {""}; a trailing slash gives an empty last segment.
    std::vector<std::string> parts;
    // Starting at 1 skips the leading slash, so the caller must pass a path that begins with '/'.
    // For example "/holdings/" splits into {"holdings", ""}.
    std::size_t start = 1;
    while (true) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            parts.push_back(path.substr(start));
            break;
        }
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

bool is_decimal_integer(const std::string& text) {
    // Only ASCII digits pass, so signs, spaces and empty text are refused.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // Must fit the id type; a longer run of digits names no record and matches no route.
    std::int64_t value = 0;
    // All-digit text beyond the int64 range, such as "9223372036854775808", fails with
    // result_out_of_range and so is not an integer.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

RoutePattern::RoutePattern(const std::string& pattern) : pattern_(pattern) {
    if (pattern.empty() || pattern[0] != '/') throw std::invalid_argument("route pattern must start with /: " + pattern);
    for (const std::string& part : split_path(pattern)) {
        RouteSegment seg;
        // "<int:trade_id>" becomes an integer segment named "trade_id", and "<ticker>" becomes a
        // text segment. "<>" and "<int:>" leave an empty name and throw.
        if (part.size() >= 2 && part.front() == '<' && part.back() == '>') {
            std::string inner = part.substr(1, part.size() - 2);
            if (inner.rfind("int:", 0) == 0) {
                seg.kind = RouteSegment::Kind::integer;
                seg.text = inner.substr(4);
            } else {
                seg.kind = RouteSegment::Kind::text;
                seg.text = inner;
            }
            if (seg.text.empty()) throw std::invalid_argument("route parameter without a name: " + pattern);
        } else {
            seg.text = part;
        }
        segments_.push_back(std::move(seg));
    }
}

std::optional<std::map<std::string, std::string>> RoutePattern::match(const std::string& path) const {
    if (path.empty() || path[0] != '/') return std::nullopt;
    std::vector<std::string> parts = split_path(path);
    // Counts must agree, so "/holdings" does not match "/holdings/<ticker>". A trailing slash adds
    // an empty segment, so "/holdings/" does not match "/holdings" either.
    if (parts.size() != segments_.size()) return std::nullopt;
    std::map<std::string, std::string> params;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const RouteSegment& seg = segments_[i];
        const std::string& part = parts[i];
        switch (seg.kind) {
            case RouteSegment::Kind::literal:
                if (part != seg.text) return std::nullopt;
                break;
            case RouteSegment::Kind::text:
                // An empty segment, as in "/holdings/" against "/holdings/<ticker>", fails here.
                // Parameter values are stored as they appear in the path.
                if (part.empty()) return std::nullopt;
                params[seg.text] = part;
                break;
            case RouteSegment::Kind::integer:
                if (!is_decimal_integer(part)) return std::nullopt;
                params[seg.text] = part;
                break;
        }
    }
    return params;
}

std::string RoutePattern::build(const std::map<std::string, std::string>& params) const {
    std::string path;
    for (const RouteSegment& seg : segments_) {
        path += '/';
        if (seg.kind == RouteSegment::Kind::literal) {
            path += seg.text;
            continue;
        }
        auto it = params.find(seg.text);
        // Parameters are checked by the same rules that match applies, so a built path for an
        // integer or text segment would match its own pattern. Literal segments are appended
        // without encoding.
        if (it == params.end()) throw std::invalid_argument("missing parameter " + seg.text + " for " + pattern_);
        if (seg.kind == RouteSegment::Kind::integer && !is_decimal_integer(it->second))
            throw std::invalid_argument("parameter " + seg.text + " is not a decimal integer: " + it->second);
        if (seg.kind == RouteSegment::Kind::text && it->second.empty())
            throw std::invalid_argument("parameter " + seg.text + " is empty");
        path += url_encode_segment(it->second);
    }
    return path;
}

void Router::add(const std::vector<std::string>& methods, const std::string& pattern, const std::string& name,
                 Handler handler) {
    // Names are unique in routes_. The same name with the same pattern only adds or replaces
    // methods, while the same name with another pattern throws.
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.name == name; });
    if (it == routes_.end()) {
        routes_.push_back(Route{RoutePattern(pattern), name, {}});
        it = std::prev(routes_.end());
    } else if (it->pattern.pattern() != pattern) {
        throw std::invalid_argument("route " + name + " is already registered for " + it->pattern.pattern());
    }
    for (const std::string& method : methods) it->handlers[method] = handler;
}

Router::Match Router::match(const std::string& method, const std::string& path) const {
    // HEAD is served by the route's GET handler.
    const std::string& wanted = method == "HEAD" ? std::string("GET") : method;
    Match result;
    // Routes are tried in the order they were added. A route whose pattern fits but which lacks
    // the method does not stop the search; its methods are only recorded.
    for (const Route& route : routes_) {
        auto params = route.pattern.match(path);
        if (!params) continue;
        auto h = route.handlers.find(wanted);
        if (h != route.handlers.end()) {
            result.kind = Match::Kind::found;
            result.handler = &h->second;
            result.route_name = route.name;
            result.params = std::move(*params);
            return result;
        }
        // For example, a GET to a path whose only route has POST leaves allowed as {POST}, and the
        // result becomes method_not_allowed.
        for (const auto& [m, _] : route.handlers) result.allowed.insert(m);
    }
    if (!result.allowed.empty()) {
        result.kind = Match::Kind::method_not_allowed;
        // HEAD is allowed wherever GET is, matching the mapping above.
        if (result.allowed.count("GET")) result.allowed.insert("HEAD");
    }
    // When no pattern fits, allowed stays empty and the kind stays not_found.
    return result;
}

std::string Router::url_for(const std::string& name, const std::map<std::string, std::string>& params) const {
    // Because add keeps names unique, at most one route can match here.
    for (const Route& route : routes_)
        if (route.name == name) return route.pattern.build(params);
    throw std::invalid_argument("no route named " + name);
}

bool Router::has_route(const std::string& name) const {
    return std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) { return r.name == name; });
}

}  // namespace quillbrook
