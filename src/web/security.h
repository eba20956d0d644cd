#pragma once
// Checks that keep other web sites away from a server on 127.0.0.1.

#include <optional>
#include <string>

namespace quillbrook {

// The Host header must name this server: "127.0.0.1:PORT" or "localhost:PORT" (host part in
// any case). Anything else, a missing header included, may come from a DNS-rebinding page.
bool host_allowed(const std::optional<std::string>& host, int port);

// "http://host:port" of an absolute address, lower-cased, or nullopt when it has none.
std::optional<std::string> origin_of(const std::string& url);

// A state-changing request is allowed when its Origin header (or, without one, its Referer)
// names this server; a request with neither (a command-line client) is allowed too.
bool same_origin_request(const std::optional<std::string>& origin, const std::optional<std::string>& referer,
                         int port);

// Methods that never change anything.
bool is_safe_method(const std::string& method);

}  // namespace quillbrook
