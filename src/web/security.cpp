#include "web/security.h"

#include <algorithm>
#include <cctype>

namespace quillbrook {

namespace {

std::string to_lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool is_own_authority(const std::string& authority, int port) {
    const std::string p = ":" + std::to_string(port);
    const std::string a = to_lower(authority);
    return a == "127.0.0.1" + p || a == "localhost" + p;
}

}  // namespace

bool host_allowed(const std::optional<std::string>& host, int port) {
    return host.has_value() && port > 0 && is_own_authority(*host, port);
}

std::optional<std::string> origin_of(const std::string& url) {
    std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0) return std::nullopt;
    std::size_t authority_end = url.find_first_of("/?#", scheme_end + 3);
    std::string authority = url.substr(scheme_end + 3, authority_end == std::string::npos
                                                           ? std::string::npos
                                                           : authority_end - scheme_end - 3);
    if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
    return to_lower(url.substr(0, scheme_end + 3) + authority);
}

bool same_origin_request(const std::optional<std::string>& origin, const std::optional<std::string>& referer,
                         int port) {
    std::optional<std::string> claimed;
    if (origin) {
        claimed = origin_of(*origin);  // "null" and other opaque origins stay empty: refused
        if (!claimed) return false;
    } else if (referer) {
        claimed = origin_of(*referer);
        if (!claimed) return false;
    } else {
        return true;
    }
    const std::string p = ":" + std::to_string(port);
    return *claimed == "http://127.0.0.1" + p || *claimed == "http://localhost" + p;
}

bool is_safe_method(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

}  // namespace quillbrook
