// Private staging directories for uploaded import files, one per random token, directly under
// a root directory.
//
// Paths here are the operating system's: bytes. Every call that can fail says which errno and
// which path, so the caller can raise the same OS error the host's own file functions would.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace core::staging {

inline constexpr std::size_t kTokenBytes = 18;   // 144 bits
inline constexpr std::size_t kTokenLength = 24;  // their unpadded base64url text

struct Failure {
    int error = 0;     // errno; 0 when nothing failed
    std::string path;  // what the failing call was about
    bool ok() const { return error == 0; }
};

// The unpadded URL-safe Base64 text of the bytes (letters, digits, '-' and '_').
std::string base64url(const unsigned char* data, std::size_t size);

// A new token: kTokenBytes from OpenSSL's secure random source as base64url. Throws
// std::runtime_error when the source fails.
std::string new_token();

// The directory `path` and any missing parents, like the platform's makedirs(path, mode,
// exist_ok=True): only the last directory is created with `mode` requested (the umask applies),
// parents get the default mode; an existing directory is accepted and keeps its mode.
Failure make_dirs(const std::string& path, mode_t mode);

// One directory; an existing directory of that name is accepted unchanged.
Failure make_dir(const std::string& path, mode_t mode);

// Whether `path` names a directory (a link to one counts); false on any error.
bool is_directory(const std::string& path);

// The modification time of `path` (after links) in seconds since the epoch, computed as the
// platform computes st_mtime, and whether it is a directory. Returns the errno of stat, or 0.
int directory_time(const std::string& path, bool& is_dir, double& mtime);

// The names in a directory, in the order the system lists them ("." and ".." left out).
// Returns the errno of opening or reading it, or 0.
int list(const std::string& dir, std::vector<std::string>& names);

// Removes the directory tree at `path`, ignoring every error: what cannot be removed stays.
// Links are never followed: a link inside the tree is removed as a link, and a `path` that is
// itself a link (or not a directory) is left alone, its target too.
void remove_tree(const std::string& path);

// The platform's path join of a directory and one name: no second slash after a root that
// already ends in one; an empty directory gives the name alone.
std::string join(std::string_view dir, std::string_view name);

}  // namespace core::staging
