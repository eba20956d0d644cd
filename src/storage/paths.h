#pragma once
// The per-user data folder and the files in it, and the folder of our own resources.

#include <filesystem>
#include <string>

namespace quillbrook {

inline const std::string APP_NAME = "Quillbrook";

// The data folder: QUILLBROOK_DATA_DIR when set, otherwise the platform's per-user
// application-data folder. Established at first use and created with its parents then.
std::filesystem::path APP_DATA_DIR();
std::filesystem::path CONFIG_FILE();   // APP_DATA_DIR / "config.json"
std::filesystem::path DB_FILE();       // APP_DATA_DIR / "quillbrook.db"
std::filesystem::path ASSET_NAMES_FILE();  // APP_DATA_DIR / "asset_names.json"

// The platform default of the data folder for a given home folder and environment.
std::filesystem::path default_data_dir(const std::filesystem::path& home, const char* xdg_data_home);

// Folder of templates/ and static/: QUILLBROOK_RESOURCE_DIR, else the executable's folder.
std::filesystem::path resource_dir();
// Where earlier releases kept their files: "tmp" inside the resource folder.
std::filesystem::path legacy_dir();

// Test seams: point the data folder / resource folder somewhere else for this process.
void set_app_data_dir(const std::filesystem::path& dir);
void set_resource_dir(const std::filesystem::path& dir);

// Writes `bytes` to `target` through a temporary file in the same folder and a rename,
// so readers see either the old or the new file, whole.
void write_file_atomically(const std::filesystem::path& target, const std::string& bytes);
// Removes the temporary files that interrupted write_file_atomically calls for `target` left
// beside it (a process killed between creating and renaming one). Nothing else is touched;
// failures are ignored.
void remove_interrupted_writes(const std::filesystem::path& target) noexcept;

}  // namespace quillbrook
