/*
 * Holds the process-wide settings. init_base_currency picks a currency from the locale, then from
 * the time zone, and lets config.json's base_currency override it; it then stores the object, the
 * currency and an unreadable flag together under settings_mutex. Readers take copies under the
 * same lock. set_base_currency saves the whole object through write_file_atomically before it
 * changes memory. Legacy files are copied once into the data directory, each only where nothing of
 * that name exists there yet, and they keep their permissions and times.
 */
#include "storage/config.h"

#include <sys/stat.h>
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include <spdlog/spdlog.h>

#include "storage/paths.h"
#include "storage/reference.h"

namespace quillbrook {

namespace fs = std::filesystem;

namespace {

std::mutex settings_mutex;  // guards the two values below and serialises saves
std::string base_currency = "USD";
nlohmann::ordered_json config_object = nlohmann::ordered_json::object();
// Set by init_base_currency when loading fails; a successful set_base_currency clears it.
bool config_unreadable = false;  // config.json exists but could not be used at start

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// A locale identifier from the environment: the first of LC_ALL, LC_CTYPE, LANG that is set.
std::optional<std::string> env_locale() {
    const char* value = nullptr;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            value = v;
            break;
        }
    }
    // Having none of the variables set is the same as having no locale: the result is empty text,
    // not nullopt.
    if (!value) return std::string();
    std::string id(value);
    // The codeset and modifier are cut off, e.g. "en_AU.UTF-8@euro" becomes "en_AU"; a value with
    // neither stays whole.
    id = id.substr(0, id.find_first_of(".@"));
    if (id == "C" || id == "POSIX" || id.empty()) return std::string();
    // language[_territory-or-script], letters and digits only; anything else is a form we
    // do not understand.
    auto ok_char = [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; };
    // id is known to be non-empty here, so id[0] exists; "en_AU" passes, while "1en" or "en US"
    // give nullopt.
    if (!std::all_of(id.begin(), id.end(), ok_char) || !std::isalpha(static_cast<unsigned char>(id[0])))
        return std::nullopt;
    return id;
}

std::optional<std::string> system_zone_abbreviation() {
    tzset();
    if (!tzname[0] || !*tzname[0]) return std::nullopt;
    return std::string(tzname[0]);
}

void copy_with_metadata(const fs::path& from, const fs::path& to) {
    // Times are read before the copy: reading the file may move its access time.
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) throw fs::filesystem_error("cannot read the times of", from, std::error_code(errno, std::generic_category()));
    fs::copy_file(from, to, fs::copy_options::none);
    // 07777 keeps the permission, setuid, setgid and sticky bits of the source and drops the
    // file-type bits of st_mode.
    fs::permissions(to, static_cast<fs::perms>(st.st_mode & 07777), fs::perm_options::replace);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
        throw fs::filesystem_error("cannot set the times of", to, std::error_code(errno, std::generic_category()));
}

}  // namespace

LocaleProbe system_locale_probe() { return {env_locale, system_zone_abbreviation}; }

void _migrate_legacy_data() {
    const fs::path legacy = legacy_dir();
    std::error_code ec;
    // The error_code overloads make a missing or inaccessible legacy directory end the migration
    // quietly.
    if (!fs::is_directory(legacy, ec)) return;
    const fs::path data = APP_DATA_DIR();
    for (const char* name : {"trades.csv", "incomes.csv", "config.json"}) {
        const fs::path from = legacy / name;
        const fs::path to = data / name;
        if (!fs::exists(fs::symlink_status(from, ec))) continue;
        // symlink_status looks at the entry itself, so anything already at the destination, even a
        // dangling symlink, is kept and never overwritten.
        if (fs::exists(fs::symlink_status(to, ec))) continue;
        // A failure throws out of the loop; files copied before it stay where they are, and a
        // later run skips them.
        copy_with_metadata(from, to);
    }
}

std::string _detect_default_currency(const LocaleProbe& probe) {
    try {
        std::optional<std::string> id = probe.locale ? probe.locale() : std::nullopt;
        if (id) {
            const std::string u = upper(*id);
            // This is a substring test on the upper-cased id, e.g. "en_AU" becomes "EN_AU", which
            // holds "_AU", giving AUD; the locale is checked before the zone, so en_CA in an AEST
            // zone gives CAD.
            if (u.find("_AU") != std::string::npos) return "AUD";
            if (u.find("_CA") != std::string::npos) return "CAD";
            if (u.find("_TW") != std::string::npos || u.rfind("ZH_HANT", 0) == 0) return "TWD";
        }
    } catch (const std::exception& e) {
        spdlog::debug("locale could not be read: {}", e.what());
    }
    try {
        std::optional<std::string> zone = probe.zone_abbreviation ? probe.zone_abbreviation() : std::nullopt;
        if (!zone) return "USD";
        const std::string z = upper(*zone);
        for (const char* au : {"AEST", "AEDT", "ACST", "ACDT", "AWST"})
            if (z == au) return "AUD";
    } catch (const std::exception& e) {
        spdlog::debug("time zone could not be read: {}", e.what());
    }
    return "USD";
}

nlohmann::ordered_json _load_config() {
    const fs::path file = CONFIG_FILE();
    std::error_code ec;
    // An error while checking also counts as absent and gives the empty object.
    if (!fs::exists(file, ec)) return nlohmann::ordered_json::object();
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ConfigError(file.string() + " cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::ordered_json parsed;
    try {
        parsed = nlohmann::ordered_json::parse(text.str());
    } catch (const nlohmann::json::exception& e) {
        throw ConfigError(file.string() + " is not valid JSON: " + e.what());
    }
    if (!parsed.is_object()) throw ConfigError(file.string() + " does not hold a JSON object");
    return parsed;
}

std::string format_config(const nlohmann::ordered_json& config) {
    // Two-space indent, ": " between name and value, ASCII only (\u escapes, surrogate pairs).
    return config.dump(2, ' ', true);
}

void _save_config(const nlohmann::ordered_json& config) {
    fs::create_directories(APP_DATA_DIR());
    write_file_atomically(CONFIG_FILE(), format_config(config));
}

std::string BASE_CURRENCY() {
    std::lock_guard lock(settings_mutex);
    return base_currency;
}

nlohmann::ordered_json current_config() {
    std::lock_guard lock(settings_mutex);
    return config_object;
}

void init_base_currency(const LocaleProbe& probe) {
    const std::string detected = _detect_default_currency(probe);
    nlohmann::ordered_json config = nlohmann::ordered_json::object();
    bool unreadable = false;
    try {
        config = _load_config();
    } catch (const std::exception& e) {
        // Left untouched on disk: the user may want to repair it by hand.
        spdlog::warn("Ignoring the configuration file {}: {}. Using the base currency {}.",
                     CONFIG_FILE().string(), e.what(), detected);
        unreadable = true;
    }
    std::string chosen = detected;
    if (auto it = config.find("base_currency"); it != config.end()) {
        // A non-string value keeps its JSON text, e.g. 42 becomes "42"; an unsupported value is
        // still chosen and only warned about.
        chosen = it->is_string() ? it->get<std::string>() : it->dump();
        if (!is_supported_currency(chosen))
            spdlog::warn("The base currency {} in {} is not supported; building the portfolio will fail "
                         "until another currency is chosen on the Settings page.",
                         chosen, CONFIG_FILE().string());
    }
    // Detection and file reading happen outside the lock; the three values are then replaced
    // together, so readers never see a mix of old and new.
    std::lock_guard lock(settings_mutex);
    config_object = std::move(config);
    base_currency = chosen;
    config_unreadable = unreadable;
}

void set_base_currency(const std::string& code) {
    std::lock_guard lock(settings_mutex);
    nlohmann::ordered_json updated = config_object;
    updated["base_currency"] = code;  // keeps the member's place when it exists
    // After a failed load, config_object is the empty object, so the save writes only
    // base_currency; this copy keeps the user's file, and a failure of the copy itself is ignored
    // through ec.
    if (config_unreadable) {
        // Keep the file the user could not load before it is replaced.
        std::error_code ec;
        fs::copy_file(CONFIG_FILE(), CONFIG_FILE().string() + ".unreadable",
                      fs::copy_options::overwrite_existing, ec);
    }
    // Saving before touching memory means a throwing save leaves all three values as they were.
    _save_config(updated);
    config_object = std::move(updated);
    base_currency = code;
    // The file just written is valid, so later saves no longer copy over the .unreadable backup.
    config_unreadable = false;
}

}  // namespace quillbrook
