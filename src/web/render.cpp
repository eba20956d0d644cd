/*
 * Renders a named Mustache template from the templates folder with one JSON object of values.
 * render checks the name, parses the template, loads every .html file of the partials folder as a
 * partial keyed by its file stem, and turns the JSON into Mustache data through to_data. It then
 * renders with a context whose lower layer holds the partials and whose upper layer holds the
 * page. Floating numbers reach the page as text made by mustache_number.
 */
#include "web/render.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <kainjow/mustache.hpp>

namespace quillbrook {

namespace fs = std::filesystem;
using kainjow::mustache::data;
using kainjow::mustache::mustache;

namespace {

std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("template not found: " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Recurses through objects and arrays. Integers become decimal strings and floats go through
// mustache_number, so every number the template sees is already text.
data to_data(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            data obj{data::type::object};
            for (const auto& [k, v] : value.items()) obj.set(k, to_data(v));
            return obj;
        }
        case nlohmann::json::value_t::array: {
            data list{data::type::list};
            for (const auto& v : value) list.push_back(to_data(v));
            return list;
        }
        case nlohmann::json::value_t::string:
            return data{value.get_ref<const std::string&>()};
        case nlohmann::json::value_t::boolean:
            return data{value.get<bool>()};
        case nlohmann::json::value_t::number_integer:
            return data{std::to_string(value.get<std::int64_t>())};
        case nlohmann::json::value_t::number_unsigned:
            return data{std::to_string(value.get<std::uint64_t>())};
        case nlohmann::json::value_t::number_float:
            return data{mustache_number(value.get<double>())};
        // Null, and any other kind, becomes false, so a section on it renders nothing.
        default:
            return data{false};
    }
}

}  // namespace

std::string mustache_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buffer[64];
    // std::to_chars without a format gives the shortest text that reads back to the same double,
    // for example 0.1 gives "0.1" rather than "0.10000000000000001". 64 bytes is more than any
    // double needs.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) throw std::runtime_error("number formatting failed");
    return std::string(buffer, end);
}

TemplateRenderer::TemplateRenderer(fs::path templates_dir) : dir_(std::move(templates_dir)) {}

std::string TemplateRenderer::render(const std::string& name, const nlohmann::json& values) const {
    // An absolute name must be refused because fs::path's operator/ with an absolute right side
    // drops dir_ entirely. Names containing ".." are refused as well, so dir_ / name cannot climb
    // out of the templates folder.
    if (name.empty() || name.find("..") != std::string::npos || name.front() == '/')
        throw std::runtime_error("bad template name: " + name);
    mustache tmpl{read_text_file(dir_ / name)};
    if (!tmpl.is_valid()) throw std::runtime_error("template " + name + ": " + tmpl.error_message());

    // The page's values sit above the partials, so a value can never turn into a partial.
    data partials{data::type::object};
    const fs::path partial_dir = dir_ / "partials";
    std::error_code ec;
    // The error_code overload makes a missing partials folder mean no partials rather than an
    // exception.
    if (fs::is_directory(partial_dir, ec)) {
        for (const auto& entry : fs::directory_iterator(partial_dir)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
            // The key is the file stem, so "page_start.html" becomes the partial page_start.
            partials.set(entry.path().stem().string(), data{read_text_file(entry.path())});
        }
    }
    // Values that are not an object give an empty page object rather than an error.
    data page = values.is_object() ? to_data(values) : data{data::type::object};

    kainjow::mustache::context<std::string> ctx{&partials};
    ctx.push(&page);
    std::string out = tmpl.render(ctx);
    // Rendering can record its own error on tmpl, so validity is checked again after render.
    if (!tmpl.is_valid()) throw std::runtime_error("template " + name + ": " + tmpl.error_message());
    return out;
}

}  // namespace quillbrook
