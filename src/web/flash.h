#pragma once
// Flash messages travel to the next page in a cookie signed with HMAC-SHA256. A cookie whose
// signature does not verify is ignored, so a page can only show messages this process made.

#include <optional>
#include <string>
#include <vector>

#include "web/http.h"

namespace quillbrook {

inline const std::string FLASH_COOKIE = "quillbrook_flash";

// The cookie-signing key: QUILLBROOK_SECRET_KEY when set and not empty, otherwise 32 random
// bytes drawn now (messages pending at exit do not survive a restart).
std::string cookie_signing_key_from_environment();
std::string random_key(std::size_t bytes = 32);

std::string hmac_sha256(const std::string& key, const std::string& data);
std::string base64url_encode(const std::string& bytes);
std::optional<std::string> base64url_decode(const std::string& text);

// "payload.signature", both base64url.
std::string encode_flash_cookie(const std::vector<FlashMessage>& messages, const std::string& key);
// The messages, or nullopt for a value that is malformed or not signed with `key`.
std::optional<std::vector<FlashMessage>> decode_flash_cookie(const std::string& value, const std::string& key);

// The value of a cookie in a Cookie request header, if present.
std::optional<std::string> cookie_value(const std::string& cookie_header, const std::string& name);

// Set-Cookie header values that store the messages or remove the cookie.
std::string set_flash_cookie_header(const std::vector<FlashMessage>& messages, const std::string& key);
std::string clear_flash_cookie_header();

}  // namespace quillbrook
