// A scratch directory for a test that works on a real file system: made fresh (mkdtemp, mode
// 0700) in the temporary directory the environment gives (TMPDIR, else /tmp), and removed with
// everything in it when the object goes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace test_support {

class TempDir {
public:
    // The directory's name starts with `stem` ("staging-test").
    explicit TempDir(const std::string& stem) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + stem + ".XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) != nullptr) path = buf.data();
        EXPECT_FALSE(path.empty()) << "mkdtemp " << pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path;  // empty when it could not be made
};

}  // namespace test_support
