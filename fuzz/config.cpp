// config.json loading on any bytes, through a data folder of its own (in memory where the
// system offers /dev/shm), rewritten once per input.
//
// Properties besides "no crash":
//   - _load_config answers a JSON object or fails with ConfigError, nothing else;
//   - start-up (init_base_currency) never throws, whatever the file holds, and keeps the
//     object it loaded;
//   - a configuration that loads, saved with format_config, loads again to the same values,
//     and the saved text is ASCII.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <spdlog/spdlog.h>

#include "storage/config.h"
#include "storage/paths.h"

using namespace quillbrook;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "config property broken: %s\n", what.c_str());
    std::abort();
}

fs::path data_dir;

void remove_data_dir() {
    std::error_code ec;
    fs::remove_all(data_dir, ec);
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + path.string());
}

// A probe that never looks at the machine, so every run is the same.
LocaleProbe fixed_probe() {
    return {[] { return std::optional<std::string>("en_US"); },
            [] { return std::optional<std::string>("UTC"); }};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);  // every broken file would be a warning
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    data_dir = base / ("quillbrook-fuzz-config-" + std::to_string(std::random_device{}()));
    fs::create_directories(data_dir);
    set_app_data_dir(data_dir);
    std::atexit(remove_data_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    write_bytes(CONFIG_FILE(), bytes);

    bool loads = true;
    nlohmann::ordered_json loaded;
    try {
        loaded = _load_config();
    } catch (const ConfigError&) {
        loads = false;
    }

    init_base_currency(fixed_probe());  // an exception here ends the run: that is the finding
    const nlohmann::ordered_json current = current_config();
    if (!loads) {
        if (current != nlohmann::ordered_json::object()) fail("a broken file left values behind");
        return 0;
    }
    if (!loaded.is_object()) fail("a loaded configuration that is not an object");
    if (current != loaded) fail("start-up kept other values than the file holds");

    const std::string text = format_config(loaded);
    for (unsigned char c : text)
        if (c >= 0x80) fail("saved text is not ASCII");
    _save_config(loaded);
    nlohmann::ordered_json again;
    try {
        again = _load_config();
    } catch (const ConfigError& e) {
        fail(std::string("saved configuration does not load: ") + e.what());
    }
    if (again != loaded) fail("values changed on save and load");
    if (format_config(again) != text) fail("saved text changed on a second save");
    return 0;
}
