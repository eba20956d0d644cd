#include "web/http_client.h"

#include <cctype>
#include <stdexcept>

#include <httplib.h>

namespace quillbrook {

namespace {

bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::optional<std::string> HttpClientResponse::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return v;
    return std::nullopt;
}

std::vector<std::string> HttpClientResponse::all_headers(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) out.push_back(v);
    return out;
}

HttpClientResponse http_request(const HttpClientRequest& request) {
    const std::string scheme = "http://";
    if (request.url.rfind(scheme, 0) != 0) throw std::runtime_error("not an http:// address: " + request.url);
    std::size_t path_start = request.url.find('/', scheme.size());
    const std::string origin = request.url.substr(0, path_start);
    const std::string target = path_start == std::string::npos ? "/" : request.url.substr(path_start);

    httplib::Client client(origin);
    client.set_connection_timeout(request.timeout_seconds);
    client.set_read_timeout(request.timeout_seconds);
    client.set_write_timeout(request.timeout_seconds);
    client.set_follow_location(request.follow_redirects);
    // The target goes out exactly as given, with no further percent-encoding by the library.
    client.set_url_encode(false);

    httplib::Request req;
    req.method = request.method;
    req.path = target;
    for (const auto& [name, value] : request.headers) req.headers.emplace(name, value);
    // A Content-Type is added only when one is given; a body alone is sent without one.
    if (!request.body.empty() || !request.content_type.empty()) {
        req.body = request.body;
        if (!request.content_type.empty()) req.headers.emplace("Content-Type", request.content_type);
    }
    httplib::Result result = client.send(req);
    // Transport failures such as a refused connection or a timeout throw; any HTTP status, error
    // statuses included, is returned.
    if (!result) throw std::runtime_error(request.method + " " + request.url + ": " + httplib::to_string(result.error()));

    HttpClientResponse out;
    out.status = result->status;
    out.body = result->body;
    for (const auto& [name, value] : result->headers) out.headers.emplace_back(name, value);
    return out;
}

HttpClientResponse http_get(const std::string& url, int timeout_seconds) {
    HttpClientRequest request;
    request.url = url;
    request.timeout_seconds = timeout_seconds;
    request.follow_redirects = true;
    return http_request(request);
}

}  // namespace quillbrook
