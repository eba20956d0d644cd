/*
 * Signs and carries flash messages in a cookie: the messages become a JSON array of [category,
 * message] pairs, base64url-encoded without padding, then a dot and the base64url HMAC-SHA256 of
 * that encoded payload. Decoding checks the signature in constant time before it looks at the
 * payload, then rejects anything that does not have exactly that shape. The remaining helpers read
 * one cookie out of a Cookie header and build the Set-Cookie values that store or remove it.
 */
#include "web/flash.h"

#include <cstdlib>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace quillbrook {

namespace {

const char* B64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverse of B64URL; -1 marks any character outside that alphabet, '=' padding included.
int b64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::string random_key(std::size_t bytes) {
    std::string key(bytes, '\0');
    // RAND_bytes takes an int length, hence the cast; a failed draw throws instead of handing back
    // the zero-filled string.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
        throw std::runtime_error("could not draw a random cookie-signing key");
    return key;
}

std::string cookie_signing_key_from_environment() {
    const char* configured = std::getenv("QUILLBROOK_SECRET_KEY");
    if (configured && *configured) return configured;
    return random_key();
}

std::string hmac_sha256(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
        throw std::runtime_error("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string base64url_encode(const std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    // Whole 3-byte groups become 4 characters; for example, 5 bytes give one group and a rest of
    // 2.
    while (i + 3 <= bytes.size()) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += B64URL[(v >> 18) & 63];
        out += B64URL[(v >> 12) & 63];
        out += B64URL[(v >> 6) & 63];
        out += B64URL[v & 63];
        i += 3;
    }
    std::size_t rest = bytes.size() - i;
    // No '=' padding is written: 1 leftover byte gives 2 characters and 2 leftover bytes give 3.
    if (rest == 1) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += B64URL[(v >> 18) & 63];
        out += B64URL[(v >> 12) & 63];
    } else if (rest == 2) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += B64URL[(v >> 18) & 63];
        out += B64URL[(v >> 12) & 63];
        out += B64URL[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> base64url_decode(const std::string& text) {
    // A length of 4n+1 cannot come from the encoder, because one trailing character holds only 6
    // bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = b64url_value(c);
        if (v < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        // Each time 8 bits have gathered, one byte is emitted; the lower bits stay in buffer for
        // the next character.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero, so each byte string has exactly one encoding.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string encode_flash_cookie(const std::vector<FlashMessage>& messages, const std::string& key) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& m : messages) list.push_back({m.category, m.message});
    const std::string payload = base64url_encode(list.dump());
    return payload + "." + base64url_encode(hmac_sha256(key, payload));
}

std::optional<std::vector<FlashMessage>> decode_flash_cookie(const std::string& value, const std::string& key) {
    std::size_t dot = value.find('.');
    if (dot == std::string::npos) return std::nullopt;
    const std::string payload = value.substr(0, dot);
    // Only the signature is decoded here; the payload stays encoded because the HMAC was computed
    // over the encoded text.
    auto signature = base64url_decode(value.substr(dot + 1));
    if (!signature) return std::nullopt;
    const std::string expected = hmac_sha256(key, payload);
    // CRYPTO_memcmp takes the same time wherever the bytes differ; the size check first keeps it
    // within both buffers.
    if (signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
        return std::nullopt;
    auto text = base64url_decode(payload);
    if (!text) return std::nullopt;
    // The false argument makes parse return a discarded value instead of throwing, and is_array
    // then rejects it.
    auto list = nlohmann::json::parse(*text, nullptr, false);
    if (!list.is_array()) return std::nullopt;
    std::vector<FlashMessage> messages;
    for (const auto& item : list) {
        // One malformed item rejects the whole cookie; it is not simply skipped.
        if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string()) return std::nullopt;
        messages.push_back({item[0].get<std::string>(), item[1].get<std::string>()});
    }
    return messages;
}

std::optional<std::string> cookie_value(const std::string& cookie_header, const std::string& name) {
    std::size_t start = 0;
    while (start < cookie_header.size()) {
        std::size_t end = cookie_header.find(';', start);
        if (end == std::string::npos) end = cookie_header.size();
        std::string pair = trim(cookie_header.substr(start, end - start));
        std::size_t eq = pair.find('=');
        // Names and values are trimmed of spaces and tabs, the first matching pair wins, and a
        // pair without '=' is skipped.
        if (eq != std::string::npos && trim(pair.substr(0, eq)) == name) return trim(pair.substr(eq + 1));
        start = end + 1;
    }
    return std::nullopt;
}

std::string set_flash_cookie_header(const std::vector<FlashMessage>& messages, const std::string& key) {
    // No Max-Age or Expires is set, so the cookie lasts for the browser session; HttpOnly keeps it
    // out of page scripts.
    return FLASH_COOKIE + "=" + encode_flash_cookie(messages, key) + "; Path=/; HttpOnly; SameSite=Lax";
}

std::string clear_flash_cookie_header() {
    return FLASH_COOKIE + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
}

}  // namespace quillbrook
