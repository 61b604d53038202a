// Router-list fingerprint lines and digests, and the state-file helpers. The expected lines and
// digests were produced with the host interpreter's json.dumps and hashlib.
#include "core/files/files.hpp"
#include "core/files/fingerprint.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace f = core::files;

namespace {

// Wraps text as a value of a line. text(U"") is written as "" and std::nullopt as null, which are
// different lines.
f::Value text(std::u32string s) { return f::Value(std::move(s)); }

// The order of the elements is the order within the JSON array, so changing it would change the
// digests expected below. The server is passed as a Value because it may be absent.
std::vector<f::Value> router(std::u32string id, std::u32string name, std::u32string shortname, std::u32string type,
                             std::u32string secret, f::Value server) {
    return {text(id), text(name), text(shortname), text(type), text(secret), server};
}

struct TempDir : test_support::TempDir {
    TempDir() : test_support::TempDir("fingerprint-test") {}
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// read the caller still gets whatever was read.
std::string slurp(const std::string& path) {
    std::string out;
    EXPECT_TRUE(f::read_all(path, out).ok()) << path;
    return out;
}

}  // namespace

TEST(FingerprintLine, WrittenAsTheJsonWriterDoes) {
    EXPECT_EQ(f::json_line(router(U"1", U"10.0.0.1", U"core-1", U"mikrotik", U"s3cret", std::nullopt)),
              R"(["1", "10.0.0.1", "core-1", "mikrotik", "s3cret", null])");
    EXPECT_EQ(f::json_line(router(U"2", U"10.0.0.2", U"Z\u00fcrich", U"other", U"a\"b\\c\n\t\x7f", text(U""))),
              R"(["2", "10.0.0.2", "Z\u00fcrich", "other", "a\"b\\c\n\t\u007f", ""])");
    // Beyond the BMP as a surrogate pair; controls, separators and a lone surrogate as \u.
    std::u32string odd = U"\U0001F600";
    odd += char32_t(0);
    odd += U"\x1f\b\f\r\u2028";
    odd += char32_t(0xD800);
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give d83d and its lower ten,
    // 0x200, give de00.
    EXPECT_EQ(f::json_line({text(odd)}), R"(["\ud83d\ude00\u0000\u001f\b\f\r\u2028\ud800"])");
    EXPECT_EQ(f::json_line({}), "[]");
}

TEST(Fingerprint, DigestOfTheSortedLines) {
    std::vector<std::string> lines = {
        f::json_line(router(U"1", U"10.0.0.1", U"core-1", U"mikrotik", U"s3cret", std::nullopt)),
        f::json_line(router(U"2", U"10.0.0.2", U"Z\u00fcrich", U"other", U"a\"b\\c\n\t\x7f", text(U""))),
    };
    const std::string expected = "6f1f3ea09315379c3185bbb260d6a57b403dfdb0bbd0739c651da90875807df4";
    EXPECT_EQ(f::fingerprint_of_lines(lines), expected);
    // The digest must not depend on the order in which the routers are listed, so the swapped
    // lines have to give the same one.
    std::swap(lines[0], lines[1]);
    EXPECT_EQ(f::fingerprint_of_lines(lines), expected);
    // No routers: the digest of zero bytes.
    EXPECT_EQ(f::fingerprint_of_lines({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Equal lines are all kept.
    EXPECT_EQ(f::fingerprint_of_lines({"[\"7\"]", "[\"7\"]"}),
              "3f05d3d5ccddc34a6f9756badf1775df53f3d1eebf17cc7a575099c4d09891b8");
}

TEST(Fingerprint, NoneAndEmptyTextDiffer) {
    auto with_none = f::json_line(router(U"1", U"a", U"b", U"c", U"d", std::nullopt));
    auto with_empty = f::json_line(router(U"1", U"a", U"b", U"c", U"d", text(U"")));
    EXPECT_NE(f::fingerprint_of_lines({with_none}), f::fingerprint_of_lines({with_empty}));
}

TEST(Fingerprint, RecognisedOnlyAsSixtyFourLowerCaseHexDigits) {
    // Both ends of the digit range are in the text, 0 at the first place and f at the last, so a
    // check that skips either end still meets a valid digit there.
    std::u32string ok(64, U'a');
    ok[0] = U'0';
    ok[63] = U'f';
    EXPECT_TRUE(f::is_fingerprint(ok));
    // One digit short and one too many: 63 and 65 characters.
    EXPECT_FALSE(f::is_fingerprint(ok.substr(1)));
    EXPECT_FALSE(f::is_fingerprint(ok + U"0"));
    std::u32string upper = ok;
    upper[5] = U'A';
    EXPECT_FALSE(f::is_fingerprint(upper));
    std::u32string other = ok;
    other[5] = U'g';
    EXPECT_FALSE(f::is_fingerprint(other));
    EXPECT_FALSE(f::is_fingerprint(U""));
}

TEST(StateFiles, ReplaceAtomicallyWritesTheModeAndLeavesNoTemporaryFile) {
    TempDir dir;
    std::string target = dir.path + "/state";
    ASSERT_TRUE(f::replace_atomically(target, "old\n", 0600).ok());
    ::chmod(target.c_str(), 0644);
    // The file was just opened up to 0644, so the 0600 found afterwards shows that the mode comes
    // from the argument and is not taken over from the file being replaced.
    ASSERT_TRUE(f::replace_atomically(target, "new\n", 0600).ok());
    EXPECT_EQ(slurp(target), "new\n");
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(::access((target + ".tmp").c_str(), F_OK), 0);
}

// A failed Status carries the error number, the step that failed and the path, and the tests below
// check these separately.
TEST(StateFiles, FailuresNameTheStepAndKeepThePreviousFile) {
    TempDir dir;
    std::string file = dir.path + "/plain";
    ASSERT_TRUE(f::write_in_place(file, "x").ok());
    // A directory under a regular file cannot exist.
    f::Status s = f::make_dirs(file + "/sub/dir");
    EXPECT_EQ(s.error, ENOTDIR);
    EXPECT_EQ(s.step, f::Step::mkdir);
    s = f::make_dirs(file);
    // The last component exists but is a regular file, so it is an error; an existing directory is
    // accepted, as the next test shows.
    EXPECT_EQ(s.error, EEXIST);
    s = f::write_in_place(dir.path + "/missing/marker", "1");
    EXPECT_EQ(s.error, ENOENT);
    EXPECT_EQ(s.step, f::Step::open);
    EXPECT_EQ(s.path, dir.path + "/missing/marker");
    // The rename onto a non-empty directory fails; the temporary file stays, the target is kept.
    std::string target = dir.path + "/target";
    // The inner directory keeps the target from being empty, so the rename cannot take its place.
    ASSERT_TRUE(f::make_dirs(target + "/inside").ok());
    s = f::replace_atomically(target, "new\n", 0600);
    EXPECT_EQ(s.step, f::Step::rename);
    EXPECT_EQ(slurp(target + ".tmp"), "new\n");
    std::string out;
    s = f::read_all(target, out);
    // Opening a directory for reading succeeds on Linux and only the read fails, hence the step.
    // It also shows that the target is still a directory.
    EXPECT_EQ(s.error, EISDIR);
    EXPECT_EQ(s.step, f::Step::read);
}

TEST(StateFiles, MakeDirsCreatesAncestorsAndAcceptsExistingOnes) {
    TempDir dir;
    // The doubled and the trailing slash stand for empty names, which must be passed over.
    std::string deep = dir.path + "/a/b//c/";
    ASSERT_TRUE(f::make_dirs(deep).ok());
    struct stat st;
    ASSERT_EQ(::stat((dir.path + "/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(f::make_dirs(deep).ok());
    // The root has no name to create and already exists.
    EXPECT_TRUE(f::make_dirs("/").ok());
}

TEST(StateFiles, WriteInPlaceEmptiesAndRewrites) {
    TempDir dir;
    std::string marker = dir.path + "/marker";
    ASSERT_TRUE(f::write_in_place(marker, "1700000000.123456").ok());
    // The second text is shorter on purpose. Without emptying the file first, "7" would replace
    // only the first character and leave "7700000000.123456".
    ASSERT_TRUE(f::write_in_place(marker, "7").ok());
    EXPECT_EQ(slurp(marker), "7");
}
