#pragma once
// Mustache rendering of page templates. A page's values are one JSON object; the renderer turns
// it into Mustache data, adds the values the shared layout needs and renders the named template
// from the templates folder. Files in templates/partials/ are partials: "partials/page_start.html"
// is included as {{> page_start}}.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace quillbrook {

// Mustache data from JSON: objects and arrays keep their shape; strings as they are; integers
// in decimal; other numbers in their shortest round-trip form; true stays true; false and null
// are false (an empty section, nothing printed).
std::string mustache_number(double value);

class TemplateRenderer {
public:
    explicit TemplateRenderer(std::filesystem::path templates_dir);

    // Renders templates_dir/name with `values` (a JSON object). Throws std::runtime_error when
    // the template is missing or malformed.
    std::string render(const std::string& name, const nlohmann::json& values) const;

    const std::filesystem::path& templates_dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

}  // namespace quillbrook
