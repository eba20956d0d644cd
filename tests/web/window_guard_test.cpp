/*
 * Tests that the guard script is one inline script element, and that inject_window_guard puts it
 * right after the first exact lowercase "<head>" tag of text/html responses only. Each case builds
 * a Response, runs the injector, then compares the body against the expected text with "{G}"
 * expanded to the script.
 */
#include <gtest/gtest.h>

#include "web/window_guard.h"

namespace quillbrook {
namespace {

Response response_of(const std::string& content_type, const std::string& body) {
    Response r;
    r.content_type = content_type;
    r.body = body;
    return r;
}

TEST(WindowGuardScript, IsOneSelfContainedScriptElement) {
    // rfind from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(WINDOW_GUARD_SCRIPT.rfind("<script>", 0), 0u);
    EXPECT_EQ(WINDOW_GUARD_SCRIPT.substr(WINDOW_GUARD_SCRIPT.size() - 9), "</script>");
    // Nine is the length of "</script>", so the first closing tag must be the one at the very end,
    // with none earlier.
    EXPECT_EQ(WINDOW_GUARD_SCRIPT.find("</script>"), WINDOW_GUARD_SCRIPT.size() - 9);
    // No src attribute and no "http" text, so the script pulls in nothing from outside.
    EXPECT_EQ(WINDOW_GUARD_SCRIPT.find(" src="), std::string::npos);
    EXPECT_EQ(WINDOW_GUARD_SCRIPT.find("http"), std::string::npos);
}

struct InjectCase {
    std::string name;
    std::string content_type;
    std::string body;
    std::string expected;  // "{G}" stands for the guard script
};

std::string expand(const std::string& text) {
    std::string out = text;
    // The search resumes past the inserted script, so a "{G}" inside the script text is never
    // expanded again.
    for (std::size_t at = out.find("{G}"); at != std::string::npos; at = out.find("{G}", at + WINDOW_GUARD_SCRIPT.size()))
        out.replace(at, 3, WINDOW_GUARD_SCRIPT);
    return out;
}

class InjectWindowGuard : public ::testing::TestWithParam<InjectCase> {};

TEST_P(InjectWindowGuard, InsertsOnlyWhereTheRulesSay) {
    const InjectCase& c = GetParam();
    Response r = response_of(c.content_type, c.body);
    inject_window_guard(r);
    EXPECT_EQ(r.body, expand(c.expected));
    // Injecting must never change the content type.
    EXPECT_EQ(r.content_type, c.content_type);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InjectWindowGuard,
    ::testing::Values(
        InjectCase{"html", "text/html; charset=utf-8", "<html><head><title>t</title></head></html>",
                   "<html><head>{G}<title>t</title></head></html>"},
        InjectCase{"plain_html_type", "text/html", "<head></head>", "<head>{G}</head>"},
        InjectCase{"only_first_head", "text/html", "<head>a</head><head>b", "<head>{G}a</head><head>b"},
        InjectCase{"head_in_capitals", "text/html", "<HEAD><title>t</title></HEAD>", "<HEAD><title>t</title></HEAD>"},
        InjectCase{"head_with_attributes", "text/html", "<head lang=\"en\"></head>", "<head lang=\"en\"></head>"},
        InjectCase{"no_head", "text/html", "<p>fragment</p>", "<p>fragment</p>"},
        InjectCase{"json", "application/json", "{\"x\":\"<head>\"}", "{\"x\":\"<head>\"}"},
        InjectCase{"csv", "text/csv; charset=utf-8", "note\n<head>\n", "note\n<head>\n"},
        InjectCase{"no_content_type", "", "<head></head>", "<head></head>"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillbrook
