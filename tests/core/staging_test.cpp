// Staging directories on a real file system: tokens, directory creation with its modes, and
// tree removal that never follows a link.
#include "core/staging/staging.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace s = core::staging;

namespace {

// googletest builds a new fixture for each test, so each has a scratch directory of its own. The
// class shares its name with the helper it holds, which is why that member is written with its
// namespace.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // A failure here keeps the test body from running. With an empty dir, at("x") would be
        // "/x", and the tests would create and remove things in the root directory.
        ASSERT_FALSE(scratch.path.empty());
        dir = scratch.path;
    }
    std::string at(const std::string& name) const { return dir + "/" + name; }
    // The temporary stream closes at the end of the statement, so the file is on disk when this
    // returns.
    void file(const std::string& name) { std::ofstream(at(name)) << "x"; }
    // lstat looks at the link itself, so a link counts as present whatever it points to.
    static bool present(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }
    static mode_t mode_of(const std::string& path) {
        struct stat st;
        ::stat(path.c_str(), &st);
        // Keeps the permission bits and drops the file type, which st_mode also holds.
        return st.st_mode & 07777;
    }
    test_support::TempDir scratch{"staging-test"};
    std::string dir;
};

}  // namespace

TEST(StagingToken, Base64UrlVectors) {
    struct Case {
        std::string bytes, text;
    } cases[] = {{"", ""},       {"f", "Zg"},         {"fo", "Zm8"},         {"foo", "Zm9v"},
                 {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"}};
    // There is no "=" padding: "f" gives "Zg". The last row, FB FF BF, splits into 62, 63, 62, 63
    // and so checks both characters that differ from plain base64.
    for (const auto& c : cases)
        EXPECT_EQ(s::base64url(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.text);
}

TEST(StagingToken, TwentyFourUrlSafeCharacters) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string t = s::new_token();
        ASSERT_EQ(t.size(), s::kTokenLength);
        EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos) << t;
        seen.insert(t);
    }
    // A repeated token would leave the set smaller than 200.
    EXPECT_EQ(seen.size(), 200u);
}

TEST_F(TempDir, MakeDirsGivesTheModeToTheLastDirectoryOnly) {
    // The modes depend on the umask: parents get 0777 less 022, which is 0755. The umask belongs
    // to the whole process, so it is put back at the end, and the checks are EXPECT because an
    // ASSERT would return before that.
    mode_t old = ::umask(022);
    EXPECT_TRUE(s::make_dirs(at("a/b/c"), 0700).ok());
    EXPECT_EQ(mode_of(at("a")), 0755u);
    EXPECT_EQ(mode_of(at("a/b")), 0755u);
    EXPECT_EQ(mode_of(at("a/b/c")), 0700u);
    ::chmod(at("a/b/c").c_str(), 0750);
    EXPECT_TRUE(s::make_dirs(at("a/b/c"), 0700).ok());  // existing: accepted, mode kept
    EXPECT_EQ(mode_of(at("a/b/c")), 0750u);
    EXPECT_TRUE(s::make_dirs(at("d/e/"), 0700).ok());
    EXPECT_EQ(mode_of(at("d/e")), 0700u);
    EXPECT_TRUE(s::make_dirs(at("f/."), 0700).ok());
    EXPECT_TRUE(s::is_directory(at("f")));
    ::umask(077);
    EXPECT_TRUE(s::make_dirs(at("g"), 0700).ok());
    EXPECT_EQ(mode_of(at("g")), 0700u);
    ::umask(old);
}

TEST_F(TempDir, MakeDirsAndMakeDirFailures) {
    file("plain");
    struct Case {
        std::string path;
        int error;
        // The path that the failure names, which here is the one that was asked for.
        std::string failing;
    } cases[] = {
        {"", ENOENT, ""},
        {at("plain"), EEXIST, at("plain")},
        {at("plain/x"), ENOTDIR, at("plain/x")},
    };
    for (const auto& c : cases) {
        s::Failure f = s::make_dirs(c.path, 0700);
        EXPECT_EQ(f.error, c.error) << c.path;
        EXPECT_EQ(f.path, c.failing) << c.path;
        EXPECT_EQ(s::make_dir(c.path, 0700).error, c.error) << c.path;
    }
    // Unlike make_dirs, make_dir creates no parents.
    EXPECT_EQ(s::make_dir(at("no/parent"), 0700).error, ENOENT);
    EXPECT_TRUE(s::make_dir(at("one"), 0700).ok());
    // An existing directory is accepted, while the plain file above gives EEXIST.
    EXPECT_TRUE(s::make_dir(at("one"), 0700).ok());
}

TEST_F(TempDir, RemoveTreeNeverFollowsLinks) {
    ASSERT_TRUE(s::make_dirs(at("outside/inner"), 0700).ok());
    file("outside/keep");
    ASSERT_TRUE(s::make_dirs(at("tree/sub/deeper"), 0700).ok());
    file("tree/f");
    file("tree/sub/deeper/g");
    // Links are placed at different depths, to a directory and to a file, because each level of
    // the removal has to delete the link and leave its target.
    ASSERT_EQ(::symlink(at("outside").c_str(), at("tree/sub/to-outside").c_str()), 0);
    ASSERT_EQ(::symlink(at("outside/keep").c_str(), at("tree/to-file").c_str()), 0);
    ASSERT_EQ(::symlink(at("outside").c_str(), at("link-root").c_str()), 0);

    s::remove_tree(at("link-root"));  // a link named as the tree: nothing happens
    EXPECT_TRUE(present(at("link-root")));
    s::remove_tree(at("tree"));
    EXPECT_FALSE(present(at("tree")));
    EXPECT_TRUE(present(at("outside/keep")));
    EXPECT_TRUE(present(at("outside/inner")));
    // A missing path and a plain file are both left as they are: only a real directory is removed.
    s::remove_tree(at("missing"));
    file("plainfile");
    s::remove_tree(at("plainfile"));
    EXPECT_TRUE(present(at("plainfile")));
}

TEST_F(TempDir, ListingAndTimes) {
    file("x");
    ASSERT_TRUE(s::make_dir(at("d"), 0700).ok());
    std::vector<std::string> names;
    ASSERT_EQ(s::list(dir, names), 0);
    // The order of a listing is not fixed, so it is compared as a set. The set also shows that "."
    // and ".." are left out.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"x", "d"}));
    EXPECT_EQ(s::list(at("nope"), names), ENOENT);

    // The access time is left alone. The 250000000 nanoseconds are a quarter of a second, which a
    // double holds exactly.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 250000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("d").c_str(), times, 0), 0);
    bool is_dir = false;
    double mtime = 0;
    ASSERT_EQ(s::directory_time(at("d"), is_dir, mtime), 0);
    EXPECT_TRUE(is_dir);
    EXPECT_DOUBLE_EQ(mtime, 1700000000.25);
    // A plain file is no error: the call succeeds and is_dir says what it is.
    ASSERT_EQ(s::directory_time(at("x"), is_dir, mtime), 0);
    EXPECT_FALSE(is_dir);
    EXPECT_EQ(s::directory_time(at("gone"), is_dir, mtime), ENOENT);
}

TEST(StagingJoin, OneSlash) {
    EXPECT_EQ(s::join("/r", "t"), "/r/t");
    EXPECT_EQ(s::join("/r/", "t"), "/r/t");
    // An empty directory adds no slash, which would turn a relative name into one at the root.
    EXPECT_EQ(s::join("", "t"), "t");
}
