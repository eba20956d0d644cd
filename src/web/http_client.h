#pragma once
// A small HTTP client for plain http:// addresses: the desktop bridge fetches CSV files from our
// own server with it, and tests talk to the server through it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillbrook {

struct HttpClientRequest {
    std::string method = "GET";
    std::string url;  // "http://host:port/path?query"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type;  // for a body
    int timeout_seconds = 10;  // connecting and each read
    bool follow_redirects = false;
};

struct HttpClientResponse {
    int status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    // First header of that name (any case).
    std::optional<std::string> header(const std::string& name) const;
    std::vector<std::string> all_headers(const std::string& name) const;
};

// Throws std::runtime_error when no answer arrives (connection refused, time-out, bad URL).
HttpClientResponse http_request(const HttpClientRequest& request);
HttpClientResponse http_get(const std::string& url, int timeout_seconds = 10);

}  // namespace quillbrook
