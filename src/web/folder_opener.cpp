#include "web/folder_opener.h"

#include <cerrno>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <thread>

extern char** environ;

namespace quillbrook {

namespace {

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::mutex opener_mutex;
std::shared_ptr<FolderOpener> current_opener;

}  // namespace

void start_detached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty()) throw std::invalid_argument("no program to start");

    SpawnSetup setup;
    // The process blocks SIGINT/SIGTERM in every thread for its own use; a helper program must
    // not inherit that mask, nor any handler.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
#if defined(__GLIBC__)
    // The listening socket and database files stay ours.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv.front());

    // Not waited for by the caller; reaped in the background so that no zombie is left.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

void SystemFolderOpener::open(const std::filesystem::path& folder) {
    // An absolute path never begins with "-", so the opener cannot take it for an option.
    const std::string target = std::filesystem::absolute(folder).string();
#if defined(__APPLE__)
    start_detached({"open", target});
#else
    start_detached({"xdg-open", target});
#endif
}

std::shared_ptr<FolderOpener> folder_opener() {
    std::lock_guard lock(opener_mutex);
    if (!current_opener) current_opener = std::make_shared<SystemFolderOpener>();
    return current_opener;
}

void set_folder_opener(std::shared_ptr<FolderOpener> opener) {
    std::lock_guard lock(opener_mutex);
    current_opener = std::move(opener);
}

}  // namespace quillbrook
