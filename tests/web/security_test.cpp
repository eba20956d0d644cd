#include <gtest/gtest.h>

#include "web/security.h"

namespace quillbrook {
namespace {

constexpr int PORT = 8765;

TEST(HostCheck, OnlyThisServerByAddressOrLocalhost) {
    struct Case {
        std::optional<std::string> host;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:8765", true},  {"localhost:8765", true},    {"LOCALHOST:8765", true},
        {"127.0.0.1:8766", false}, {"127.0.0.1", false},        {"localhost", false},
        {"evil.example:8765", false}, {"127.0.0.1.evil.example:8765", false},
        {"", false},               {std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host, PORT), c.allowed) << c.host.value_or("(none)");
}

TEST(OriginCheck, StateChangesOnlyFromOurOwnPages) {
    struct Case {
        std::optional<std::string> origin, referer;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8765", std::nullopt, true},
        {"http://localhost:8765", std::nullopt, true},
        {std::nullopt, "http://127.0.0.1:8765/trades?keyword=x", true},
        {std::nullopt, std::nullopt, true},  // command-line clients send neither
        {"http://evil.example", std::nullopt, false},
        {"http://127.0.0.1:9999", std::nullopt, false},
        {"https://127.0.0.1:8765", std::nullopt, false},
        {"null", std::nullopt, false},
        {"http://evil.example", "http://127.0.0.1:8765/trades", false},  // Origin wins over Referer
        {std::nullopt, "http://evil.example/page", false},
        {std::nullopt, "http://127.0.0.1:8765@evil.example/", false},
        {std::nullopt, "not a url", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(same_origin_request(c.origin, c.referer, PORT), c.allowed)
            << c.origin.value_or("-") << " / " << c.referer.value_or("-");
}

TEST(OriginOf, KeepsSchemeHostAndPortOnly) {
    EXPECT_EQ(origin_of("http://Example.COM:80/a/b?c#d"), "http://example.com:80");
    EXPECT_EQ(origin_of("http://127.0.0.1:1234"), "http://127.0.0.1:1234");
    EXPECT_FALSE(origin_of("/relative/path").has_value());
}

}  // namespace
}  // namespace quillbrook
