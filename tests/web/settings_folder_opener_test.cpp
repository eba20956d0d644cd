// Starting helper programs without a shell: arguments arrive exactly as given, the child gets
// none of our blocked signals, and a program that cannot start is an error.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "web/folder_opener.h"

namespace quillbrook {
namespace {

namespace fs = std::filesystem;

class StartDetached : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qb-spawn-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Waits until `file` exists with a complete last line; gives up after a generous limit.
    static std::string wait_for_file(const fs::path& file) {
        for (int i = 0; i < 1000; ++i) {
            if (fs::exists(file)) {
                std::ifstream in(file);
                std::stringstream s;
                s << in.rdbuf();
                std::string text = s.str();
                if (!text.empty() && text.back() == '\n') return text;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }

    fs::path dir_;
};

TEST_F(StartDetached, ArgumentsReachTheProgramLiterally) {
    // Text a shell would expand, split or run: it must name one file, unchanged.
    const std::string name = "a b;touch pwned $(id) `id` * 'q' \"d\" | > ~";
    start_detached({"touch", (dir_ / name).string()});
    for (int i = 0; i < 1000 && !fs::exists(dir_ / name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(dir_ / name));
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(StartDetached, TheChildDoesNotInheritBlockedSignals) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    // cp reads its own status: the mask it runs with.
    start_detached({"cp", "/proc/self/status", (dir_ / "status").string()});
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    const std::string status = wait_for_file(dir_ / "status");
    ASSERT_NE(status.find("SigBlk:"), std::string::npos) << status;
    EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
}

TEST_F(StartDetached, AProgramThatCannotStartIsAnError) {
    EXPECT_THROW(start_detached({"quillbrook-no-such-program-" + std::to_string(std::random_device{}())}),
                 std::system_error);
    std::ofstream(dir_ / "not-executable") << "#!/bin/sh\n";
    fs::permissions(dir_ / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THROW(start_detached({(dir_ / "not-executable").string()}), std::system_error);
    EXPECT_THROW(start_detached({}), std::invalid_argument);
}

TEST(FolderOpenerSeam, TheReplacementIsUsedAndNullRestoresTheSystemOne) {
    struct Recorder : FolderOpener {
        void open(const fs::path& folder) override { opened.push_back(folder); }
        std::vector<fs::path> opened;
    };
    auto recorder = std::make_shared<Recorder>();
    set_folder_opener(recorder);
    folder_opener()->open("/somewhere");
    EXPECT_EQ(recorder->opened, std::vector<fs::path>{"/somewhere"});
    set_folder_opener(nullptr);
    EXPECT_NE(dynamic_cast<SystemFolderOpener*>(folder_opener().get()), nullptr);
}

}  // namespace
}  // namespace quillbrook
