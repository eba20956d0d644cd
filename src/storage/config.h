#pragma once
// config.json, the base currency of the process and the one-time copy of legacy files.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillbrook {

// Where the user's locale identifier and time-zone abbreviation come from.
// `locale` is nullopt when the platform's form cannot be understood at all;
// empty text when no locale is set (C / POSIX). `zone_abbreviation` is nullopt
// when the time zone cannot be determined.
struct LocaleProbe {
    std::function<std::optional<std::string>()> locale;
    std::function<std::optional<std::string>()> zone_abbreviation;
};
LocaleProbe system_locale_probe();

void _migrate_legacy_data();
std::string _detect_default_currency(const LocaleProbe& probe = system_locale_probe());

// Empty object when CONFIG_FILE does not exist; throws ConfigError when it is not a JSON object.
nlohmann::ordered_json _load_config();
void _save_config(const nlohmann::ordered_json& config);
// The exact text written to config.json.
std::string format_config(const nlohmann::ordered_json& config);

struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Process-wide base currency; reads and replacements never tear.
std::string BASE_CURRENCY();
// Start-up: detect the default, load the configuration (a broken file is logged and left
// alone) and set BASE_CURRENCY.
void init_base_currency(const LocaleProbe& probe = system_locale_probe());
// Settings page: sets BASE_CURRENCY and config "base_currency" and saves config.json,
// all under one lock. Failures of the save propagate (the in-memory values are kept
// as they were).
void set_base_currency(const std::string& code);
// Current configuration object (a copy).
nlohmann::ordered_json current_config();

}  // namespace quillbrook
