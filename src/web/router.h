#pragma once
// Route table: patterns such as "/trades/edit/<int:trade_id>" or "/holdings/<ticker>", each
// with a route name and one handler per method.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "web/http.h"

namespace quillbrook {

using Handler = std::function<Response(Request&)>;

// One segment of a pattern: literal text, <name> (any non-empty text without a slash) or
// <int:name> (decimal digits only).
struct RouteSegment {
    enum class Kind { literal, text, integer } kind = Kind::literal;
    std::string text;  // the literal, or the parameter's name
};

class RoutePattern {
public:
    explicit RoutePattern(const std::string& pattern);  // throws std::invalid_argument

    // Parameters by name when `path` matches, otherwise nullopt.
    std::optional<std::map<std::string, std::string>> match(const std::string& path) const;
    // The path for these parameters; throws std::invalid_argument when one is missing or unfit.
    std::string build(const std::map<std::string, std::string>& params) const;

    const std::string& pattern() const { return pattern_; }

private:
    std::string pattern_;
    std::vector<RouteSegment> segments_;
};

class Router {
public:
    struct Match {
        enum class Kind { found, method_not_allowed, not_found } kind = Kind::not_found;
        const Handler* handler = nullptr;
        std::string route_name;
        std::map<std::string, std::string> params;
        std::set<std::string> allowed;  // methods of the path, for 405
    };

    // Adds `methods` of a route. A route name belongs to one pattern; adding further methods
    // to the same name and pattern is fine, a method already present is replaced (that is how
    // a page file takes over a placeholder).
    void add(const std::vector<std::string>& methods, const std::string& pattern, const std::string& name,
             Handler handler);

    Match match(const std::string& method, const std::string& path) const;
    std::string url_for(const std::string& name, const std::map<std::string, std::string>& params = {}) const;
    bool has_route(const std::string& name) const;

private:
    struct Route {
        RoutePattern pattern;
        std::string name;
        std::map<std::string, Handler> handlers;  // by method
    };
    std::vector<Route> routes_;
};

}  // namespace quillbrook
