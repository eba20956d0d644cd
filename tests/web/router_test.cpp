#include <gtest/gtest.h>

#include "web/router.h"

namespace quillbrook {
namespace {

struct MatchCase {
    std::string pattern;
    std::string path;
    bool matches;
    std::map<std::string, std::string> params;
};

class RoutePatternMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RoutePatternMatch, MatchesOnlyWhatTheParameterKindsAllow) {
    const MatchCase& c = GetParam();
    auto result = RoutePattern(c.pattern).match(c.path);
    ASSERT_EQ(result.has_value(), c.matches) << c.pattern << " vs " << c.path;
    if (c.matches) {
        EXPECT_EQ(*result, c.params);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoutePatternMatch,
    ::testing::Values(
        MatchCase{"/", "/", true, {}},
        MatchCase{"/", "/trades", false, {}},
        MatchCase{"/trades", "/trades", true, {}},
        MatchCase{"/trades", "/trades/", false, {}},
        MatchCase{"/trades", "/Trades", false, {}},
        MatchCase{"/trades/edit/<int:trade_id>", "/trades/edit/17", true, {{"trade_id", "17"}}},
        MatchCase{"/trades/edit/<int:trade_id>", "/trades/edit/0", true, {{"trade_id", "0"}}},
        MatchCase{"/trades/edit/<int:trade_id>", "/trades/edit/abc", false, {}},
        MatchCase{"/trades/edit/<int:trade_id>", "/trades/edit/-1", false, {}},
        MatchCase{"/trades/edit/<int:trade_id>", "/trades/edit/+1", false, {}},
        MatchCase{"/trades/edit/<int:trade_id>", "/trades/edit/1.5", false, {}},
        MatchCase{"/trades/edit/<int:trade_id>", "/trades/edit/ 1", false, {}},
        MatchCase{"/trades/edit/<int:trade_id>", "/trades/edit/", false, {}},
        MatchCase{"/trades/edit/<int:trade_id>", "/trades/edit/1/2", false, {}},
        MatchCase{"/trades/edit/<int:trade_id>", "/trades/edit/99999999999999999999999", false, {}},
        MatchCase{"/holdings/<ticker>", "/holdings/AAPL", true, {{"ticker", "AAPL"}}},
        MatchCase{"/holdings/<ticker>", "/holdings/BRK B", true, {{"ticker", "BRK B"}}},
        MatchCase{"/holdings/<ticker>", "/holdings/2330", true, {{"ticker", "2330"}}},
        MatchCase{"/holdings/<ticker>", "/holdings/", false, {}},
        MatchCase{"/holdings/<ticker>", "/holdings/A/B", false, {}},
        MatchCase{"/holdings/<ticker>", "/holdings", false, {}}));

Handler answer(const std::string& text) {
    return [text](Request&) { return text_response(text, "text/plain"); };
}

Router sample_router() {
    Router r;
    r.add({"GET"}, "/", "index", answer("index"));
    r.add({"GET", "POST"}, "/trades/edit/<int:trade_id>", "edit_trade", answer("edit"));
    r.add({"POST"}, "/trades/delete/<int:trade_id>", "delete_trade_route", answer("delete"));
    r.add({"GET"}, "/holdings/<ticker>", "holding_detail", answer("detail"));
    return r;
}

TEST(Router, FindsTheHandlerForPathAndMethod) {
    Router r = sample_router();
    Request req;
    auto m = r.match("POST", "/trades/edit/3");
    ASSERT_EQ(m.kind, Router::Match::Kind::found);
    EXPECT_EQ(m.route_name, "edit_trade");
    EXPECT_EQ(m.params.at("trade_id"), "3");
    EXPECT_EQ((*m.handler)(req).body, "edit");

    auto head = r.match("HEAD", "/holdings/AAPL");
    ASSERT_EQ(head.kind, Router::Match::Kind::found);
    EXPECT_EQ((*head.handler)(req).body, "detail");
}

TEST(Router, KnownPathWithOtherMethodIsNotAllowedAndListsTheMethods) {
    Router r = sample_router();
    auto m = r.match("GET", "/trades/delete/3");
    EXPECT_EQ(m.kind, Router::Match::Kind::method_not_allowed);
    EXPECT_EQ(m.allowed, (std::set<std::string>{"POST"}));

    auto post_index = r.match("POST", "/");
    EXPECT_EQ(post_index.kind, Router::Match::Kind::method_not_allowed);
    EXPECT_EQ(post_index.allowed, (std::set<std::string>{"GET", "HEAD"}));
}

TEST(Router, UnknownPathIsNotFoundEvenWhenAPrefixMatches) {
    Router r = sample_router();
    EXPECT_EQ(r.match("GET", "/nothing-here").kind, Router::Match::Kind::not_found);
    EXPECT_EQ(r.match("POST", "/trades/delete/x").kind, Router::Match::Kind::not_found);
}

TEST(Router, RegisteringAgainReplacesTheHandlerOfThatMethodOnly) {
    Router r = sample_router();
    r.add({"GET"}, "/trades/edit/<int:trade_id>", "edit_trade", answer("real edit page"));
    Request req;
    EXPECT_EQ((*r.match("GET", "/trades/edit/1").handler)(req).body, "real edit page");
    EXPECT_EQ((*r.match("POST", "/trades/edit/1").handler)(req).body, "edit");
    EXPECT_THROW(r.add({"GET"}, "/elsewhere", "edit_trade", answer("x")), std::invalid_argument);
}

TEST(Router, BuildsPathsByRouteName) {
    Router r = sample_router();
    EXPECT_EQ(r.url_for("index"), "/");
    EXPECT_EQ(r.url_for("edit_trade", {{"trade_id", "12"}}), "/trades/edit/12");
    EXPECT_EQ(r.url_for("holding_detail", {{"ticker", "A B/C"}}), "/holdings/A%20B%2FC");
    EXPECT_THROW(r.url_for("edit_trade"), std::invalid_argument);
    EXPECT_THROW(r.url_for("edit_trade", {{"trade_id", "x"}}), std::invalid_argument);
    EXPECT_THROW(r.url_for("no_such_route"), std::invalid_argument);
}

TEST(Request, IntParamGivesTheNumber) {
    Request req;
    req.path_params = {{"trade_id", "0042"}};
    EXPECT_EQ(req.int_param("trade_id"), 42);
    EXPECT_THROW(req.int_param("income_id"), std::out_of_range);
}

}  // namespace
}  // namespace quillbrook
