#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "web/http.h"
#include "web/render.h"

namespace quillbrook {
namespace {

namespace fs = std::filesystem;

class TemplateRendering : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qb-render-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_ / "partials");
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    fs::path dir_;
};

TEST_F(TemplateRendering, PlacesJsonValuesEscapingHtml) {
    write("page.html",
          "{{title}}|{{{raw}}}|{{count}}|{{ratio}}|{{#items}}[{{name}}={{value}}]{{/items}}|"
          "{{#flag}}on{{/flag}}{{^off}}off{{/off}}|{{^missing}}none{{/missing}}|{{nested.inner}}");
    nlohmann::json values = {
        {"title", "<b>Tom & \"Jerry\"</b>"},
        {"raw", "<i>ok</i>"},
        {"count", 42},
        {"ratio", 0.1},
        {"items", {{{"name", "a"}, {"value", 1.5}}, {{"name", "b"}, {"value", -2}}}},
        {"flag", true},
        {"off", false},
        {"missing", nullptr},
        {"nested", {{"inner", "deep"}}},
    };
    EXPECT_EQ(TemplateRenderer(dir_).render("page.html", values),
              "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt;|<i>ok</i>|42|0.1|[a=1.5][b=-2]|onoff|none|deep");
}

TEST_F(TemplateRendering, PartialsComeFromThePartialsFolderAndSeeThePageValues) {
    write("partials/greeting.html", "Hello {{who}}!");
    write("page.html", "{{> greeting}} Bye.");
    EXPECT_EQ(TemplateRenderer(dir_).render("page.html", {{"who", "you"}}), "Hello you! Bye.");
}

TEST_F(TemplateRendering, MissingOrBrokenTemplatesFail) {
    write("broken.html", "{{#open}} never closed");
    TemplateRenderer r(dir_);
    EXPECT_THROW(r.render("absent.html", nlohmann::json::object()), std::runtime_error);
    EXPECT_THROW(r.render("broken.html", nlohmann::json::object()), std::runtime_error);
    EXPECT_THROW(r.render("../outside.html", nlohmann::json::object()), std::runtime_error);
}

TEST(MustacheNumber, ShortestRoundTripForm) {
    EXPECT_EQ(mustache_number(0.1), "0.1");
    EXPECT_EQ(mustache_number(2.0), "2");
    EXPECT_EQ(mustache_number(-1234.5678), "-1234.5678");
    EXPECT_EQ(mustache_number(std::nan("")), "NaN");
}

TEST(JsonForScript, CannotCloseTheScriptElement) {
    const std::string text = json_for_script({{"note", "</script><script>alert(1)</script> & more"}});
    EXPECT_EQ(text.find('<'), std::string::npos);
    EXPECT_EQ(text.find('>'), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(text)["note"], "</script><script>alert(1)</script> & more");
}

TEST(Redirect, PointsAtTheLocationAndEscapesItInTheBody) {
    Response r = redirect("/fetching?next=<script>\"x\"");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), "/fetching?next=<script>\"x\"");
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    EXPECT_NE(r.body.find("/fetching?next=&lt;script&gt;&quot;x&quot;"), std::string::npos);
}

TEST(UrlEncoded, DecodesPairsPlusesAndEscapes) {
    auto pairs = parse_url_encoded("keyword=a+b%26c&empty=&flag&keyword=second&bad=%zz");
    EXPECT_EQ(pairs.count("keyword"), 2u);
    EXPECT_EQ(pairs.find("keyword")->second, "a b&c");
    EXPECT_EQ(pairs.find("empty")->second, "");
    EXPECT_EQ(pairs.find("flag")->second, "");
    EXPECT_EQ(pairs.find("bad")->second, "%zz");
    EXPECT_TRUE(parse_url_encoded("").empty());
}

}  // namespace
}  // namespace quillbrook
