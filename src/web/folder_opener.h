#pragma once
// Starting desktop helper programs (the folder browser, the default web browser) without a
// shell, and the seam through which the data-folder page opens a folder.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillbrook {

// Starts argv[0] (looked up on PATH) with exactly these arguments, never through a shell, and
// does not wait for it. The child gets an empty signal mask, no descriptor beyond standard
// input, output and error, and its own process group, so it outlives us and our signals.
// Throws std::system_error when the program cannot be started (not found, not executable).
void start_detached(const std::vector<std::string>& argv);

// Shows a folder in the system's file browser.
class FolderOpener {
public:
    virtual ~FolderOpener() = default;
    // Throws when the opener cannot be started; what it does once started is not observed.
    virtual void open(const std::filesystem::path& folder) = 0;
};

// The platform's own opener: `xdg-open FOLDER` on Linux, `open FOLDER` on macOS.
class SystemFolderOpener : public FolderOpener {
public:
    void open(const std::filesystem::path& folder) override;
};

// The opener the pages use; tests put a fake in its place.
std::shared_ptr<FolderOpener> folder_opener();
// Replaces the opener (nullptr restores the system one).
void set_folder_opener(std::shared_ptr<FolderOpener> opener);

}  // namespace quillbrook
