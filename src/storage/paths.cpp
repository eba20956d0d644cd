/*
 * Locates the application's data and resource folders and replaces files so a reader sees either
 * the old or the new bytes. Both folders are resolved once, on first use, from an environment
 * override or a platform default, and cached under one mutex; the setters replace the cached
 * value. write_file_atomically writes a hidden temporary file beside the target and renames it
 * over the target, and remove_interrupted_writes deletes such temporaries left behind when a write
 * stopped before the rename.
 */
#include "storage/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace quillbrook {

namespace fs = std::filesystem;

namespace {

// Guards both cached folders.
std::mutex dirs_mutex;
std::optional<fs::path> data_dir;      // established at first use
std::optional<fs::path> resources;

// HOME when set and non-empty, then the password entry, then the working folder.
fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return fs::current_path();
}

// /proc/self/exe exists only on Linux; anywhere it cannot be read, the working folder is used.
fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return exe.parent_path();
}

}  // namespace

fs::path default_data_dir(const fs::path& home, const char* xdg_data_home) {
#ifdef __APPLE__
    (void)xdg_data_home;
    return home / "Library" / "Application Support" / APP_NAME;
#else
    // XDG: only an absolute XDG_DATA_HOME counts; otherwise ~/.local/share.
    if (xdg_data_home && *xdg_data_home && fs::path(xdg_data_home).is_absolute())
        return fs::path(xdg_data_home) / APP_NAME;
    return home / ".local" / "share" / APP_NAME;
#endif
}

fs::path APP_DATA_DIR() {
    std::lock_guard lock(dirs_mutex);
    if (!data_dir) {
        const char* override_dir = std::getenv("QUILLBROOK_DATA_DIR");
        // QUILLBROOK_DATA_DIR takes precedence over the platform default.
        fs::path dir = (override_dir && *override_dir)
                           ? fs::path(override_dir)
                           : default_data_dir(home_dir(), std::getenv("XDG_DATA_HOME"));
        // Created before caching, so if creation throws nothing is cached and the next call tries
        // again.
        fs::create_directories(dir);
        data_dir = dir;
    }
    return *data_dir;
}

// The folder is created outside the lock; the cache changes only if creation succeeds.
void set_app_data_dir(const fs::path& dir) {
    fs::create_directories(dir);
    std::lock_guard lock(dirs_mutex);
    data_dir = dir;
}

fs::path CONFIG_FILE() { return APP_DATA_DIR() / "config.json"; }
fs::path DB_FILE() { return APP_DATA_DIR() / "quillbrook.db"; }
fs::path ASSET_NAMES_FILE() { return APP_DATA_DIR() / "asset_names.json"; }

fs::path resource_dir() {
    std::lock_guard lock(dirs_mutex);
    if (!resources) {
        const char* env = std::getenv("QUILLBROOK_RESOURCE_DIR");
        // Unlike the data folder, the resource folder is neither created nor checked.
        resources = (env && *env) ? fs::path(env) : executable_dir();
    }
    return *resources;
}

void set_resource_dir(const fs::path& dir) {
    std::lock_guard lock(dirs_mutex);
    resources = dir;
}

fs::path legacy_dir() { return resource_dir() / "tmp"; }

namespace {

// ".NAME." followed by mkstemp's six letters and digits.
constexpr std::size_t TEMP_SUFFIX = 6;
// For "config.json" this gives ".config.json.", to which mkstemp's six characters are added.
std::string temporary_prefix(const fs::path& target) { return "." + target.filename().string() + "."; }

}  // namespace

void write_file_atomically(const fs::path& target, const std::string& bytes) {
    // A bare file name means the working folder; the temporary sits in the target's folder so the
    // rename stays within one file system.
    fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::string pattern = (folder / (temporary_prefix(target) + std::string(TEMP_SUFFIX, 'X'))).string();
    int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file beside " + target.string());
    // errno is saved before close and unlink can change it; the temporary is removed before
    // throwing.
    auto fail = [&](const char* what) {
        int err = errno;
        ::close(fd);
        ::unlink(pattern.c_str());
        throw std::system_error(err, std::generic_category(), std::string(what) + " " + target.string());
    };
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    // write may write only part of the buffer, so the loop continues from where it stopped and
    // retries on EINTR.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // mkstemp creates the file readable by its owner only; 0644 gives the usual permissions.
    if (::fchmod(fd, 0644) != 0) fail("cannot set permissions of");
    // The data reaches disk before the name points at it, so a crash cannot leave the target with
    // missing bytes.
    if (::fsync(fd) != 0) fail("cannot flush");
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(pattern.c_str());
        throw std::system_error(err, std::generic_category(), "cannot close " + target.string());
    }
    // rename replaces an existing target in one step; on failure the temporary is removed and the
    // target is untouched.
    if (::rename(pattern.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(pattern.c_str());
        throw std::system_error(err, std::generic_category(), "cannot replace " + target.string());
    }
    // Make the rename itself durable.
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

void remove_interrupted_writes(const fs::path& target) noexcept {
    try {
        const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        const std::string prefix = temporary_prefix(target);
        std::error_code ec;
        std::vector<fs::path> leftovers;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // Only names that are the prefix plus exactly six letters or digits match.
            if (name.size() != prefix.size() + TEMP_SUFFIX || name.compare(0, prefix.size(), prefix) != 0) continue;
            if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                             [](unsigned char c) { return std::isalnum(c) != 0; }))
                continue;
            std::error_code type_ec;
            // Only regular files are collected, checked without following symlinks; removal waits
            // until listing ends so the folder is not changed while it is walked.
            if (it->symlink_status(type_ec).type() == fs::file_type::regular) leftovers.push_back(it->path());
        }
        // Removal errors are ignored.
        for (const auto& path : leftovers) fs::remove(path, ec);
    } catch (...) {
        // A folder that cannot be listed keeps its leftovers; they are never read.
    }
}

}  // namespace quillbrook
