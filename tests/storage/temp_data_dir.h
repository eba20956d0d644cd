/*
 * Gives each DataDirTest its own randomly named folder under the system temp path and points the
 * data and resource folders inside it. It also resets the database start-up flag. write_text and
 * read_text use binary mode, so test bytes and line endings pass through unchanged.
 */
#pragma once
// A fresh data folder per test, removed afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "storage/db.h"
#include "storage/paths.h"

namespace quillbrook::testing {

inline std::filesystem::path make_temp_dir(const std::string& prefix) {
    std::random_device rd;
    // Two random numbers in the name make a clash with another run unlikely.
    auto dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DataDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = make_temp_dir("quillbrook-test-");
        data = root / "data";
        set_app_data_dir(data);
        set_resource_dir(root / "resources");
        // Without this reset, init_db would skip start-up work already done by an earlier test, so
        // the new folder would get no tables or import.
        _reset_initialized_for_testing();
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing in TearDown.
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path root, data;
};

}  // namespace quillbrook::testing
