/*
 * Tests the pieces behind signed flash-message cookies: URL-safe base64, HMAC-SHA256, the encode
 * and decode round trip, rejection of anything unsigned or malformed, the attributes of the
 * Set-Cookie header, lookup in a Cookie header, and choice of the signing key. A cookie value is a
 * base64url payload, a dot, then the base64url HMAC of that payload text under the key.
 */
#include <gtest/gtest.h>

#include "web/flash.h"

namespace quillbrook {
namespace {

const std::string KEY = "test-key";

TEST(Base64Url, RoundTripsEveryLengthAndRejectsForeignText) {
    std::string bytes;
    // Each length from 0 to 39 bytes is checked before the next byte is appended, so every padding
    // remainder is covered.
    for (int i = 0; i < 40; ++i) {
        auto decoded = base64url_decode(base64url_encode(bytes));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, bytes);
        bytes += static_cast<char>(i * 37 + 5);
    }
    // These bytes encode to the URL-safe characters '-' and '_' where standard base64 would give
    // '+' and '/', and no '=' padding is added.
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
    // "a" is a lone character, which cannot hold a whole byte; '+', '/', '=' and spaces are
    // outside the URL-safe alphabet.
    for (const std::string bad : {"a", "ab+c", "ab/c", "ab=c", "a b", "AB"})  // "AB": leftover bits set
        EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
}

TEST(HmacSha256, MatchesAPublishedTestVector) {
    // RFC 4231, test case 2.
    std::string mac = hmac_sha256("Jefe", "what do ya want for nothing?");
    std::string hex;
    // Each MAC byte becomes two lowercase hex digits, high nibble first.
    for (unsigned char c : mac) {
        static const char* digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    EXPECT_EQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(FlashCookie, SignedMessagesComeBackInOrder) {
    std::vector<FlashMessage> messages = {{"message", "Trade added successfully."},
                                          {"error", "Ünïcödé; \"quoted\", commas=and;semicolons"}};
    auto decoded = decode_flash_cookie(encode_flash_cookie(messages, KEY), KEY);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, messages);
}

TEST(FlashCookie, AnythingNotSignedWithTheKeyIsIgnored) {
    const std::string good = encode_flash_cookie({{"message", "hello"}}, KEY);
    const std::size_t dot = good.find('.');
    // The payload is everything before the first dot; the signature follows it.
    const std::string payload = good.substr(0, dot);
    const std::string forged_payload = base64url_encode(R"([["message","You were hacked"]])");

    struct Case {
        std::string name, value, key;
    };
    const std::vector<Case> cases = {
        {"other key", good, "another-key"},
        {"payload replaced", forged_payload + good.substr(dot), KEY},
        {"signature dropped", payload, KEY},
        {"empty signature", payload + ".", KEY},
        {"signature of other payload", payload + "." + base64url_encode(hmac_sha256(KEY, "x")), KEY},
        {"signature truncated", good.substr(0, good.size() - 2), KEY},
        {"not base64", "!!!.???", KEY},
        {"empty", "", KEY},
        {"unsigned json", R"([["message","x"]])", KEY},
    };
    for (const auto& c : cases) EXPECT_FALSE(decode_flash_cookie(c.value, c.key).has_value()) << c.name;
}

TEST(FlashCookie, SignedButMalformedContentIsIgnored) {
    for (const std::string text : {"{}", "[1]", "[[\"a\"]]", "[[\"a\",2]]", "not json"}) {
        const std::string payload = base64url_encode(text);
        // The MAC is taken over the base64 payload text, as the encoder does, so only the JSON
        // shape can cause the rejection.
        const std::string value = payload + "." + base64url_encode(hmac_sha256(KEY, payload));
        EXPECT_FALSE(decode_flash_cookie(value, KEY).has_value()) << text;
    }
}

TEST(FlashCookie, SetCookieHeaderIsHttpOnlyAndLax) {
    const std::string header = set_flash_cookie_header({{"message", "x"}}, KEY);
    // rfind at position 0 is a starts-with check.
    EXPECT_EQ(header.rfind(FLASH_COOKIE + "=", 0), 0u);
    EXPECT_NE(header.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(header.find("; SameSite=Lax"), std::string::npos);
    EXPECT_NE(header.find("; Path=/"), std::string::npos);
    const std::string clear = clear_flash_cookie_header();
    EXPECT_NE(clear.find("Max-Age=0"), std::string::npos);
}

TEST(CookieValue, FindsTheNamedCookieAmongOthers) {
    EXPECT_EQ(cookie_value("a=1; quillbrook_flash=xyz.abc; b=2", "quillbrook_flash"), "xyz.abc");
    EXPECT_EQ(cookie_value("quillbrook_flash=v", "quillbrook_flash"), "v");
    // The name must match whole, so a cookie whose name merely ends with it is not found.
    EXPECT_FALSE(cookie_value("xquillbrook_flash=v; other=1", "quillbrook_flash").has_value());
    EXPECT_FALSE(cookie_value("", "quillbrook_flash").has_value());
}

TEST(SigningKey, TakesTheConfiguredKeyOrDrawsADifferentRandomOne) {
    ::setenv("QUILLBROOK_SECRET_KEY", "configured", 1);
    EXPECT_EQ(cookie_signing_key_from_environment(), "configured");
    ::unsetenv("QUILLBROOK_SECRET_KEY");
    const std::string a = cookie_signing_key_from_environment();
    const std::string b = cookie_signing_key_from_environment();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quillbrook
