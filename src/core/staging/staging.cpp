/*
 * Creates, lists, dates and removes directories through POSIX calls, and makes random tokens in
 * URL-safe text. Errors come back as errno values or as a Failure that pairs one with its path;
 * remove_tree reports nothing, and new_token throws. Since errno is shared by the system calls,
 * each failure has to be captured before another call can overwrite it.
 */
#include "core/staging/staging.hpp"

#include <openssl/rand.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace core::staging {
namespace {

// Must run right after the failed call. EIO stands in when errno is 0, so a failure does not carry
// the code for success.
Failure failed(const std::string& path) { return {errno ? errno : EIO, path}; }

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The platform's split of a path into (head, tail): the tail after the last slash, the head
// without its trailing slashes unless it is all slashes.
std::pair<std::string, std::string> split(const std::string& p) {
    // "a//b" splits into "a" and "b"; "/x" keeps "/" as its head, since stripping it would lose
    // the root.
    std::size_t i = p.rfind('/');
    i = i == std::string::npos ? 0 : i + 1;
    std::string head = p.substr(0, i), tail = p.substr(i);
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos)
        head.erase(head.find_last_not_of('/') + 1);
    return {head, tail};
}

// Empties the directory open at fd, never following links: entries are unlinked, and only
// what refuses with EISDIR is opened (without following a link) and emptied in turn.
void clear(int fd) {
    std::vector<std::string> names;
    // closedir also closes the descriptor it was given, so the stream gets a duplicate and fd
    // stays usable for the unlinkat calls below.
    int copy = ::dup(fd);
    if (copy < 0) return;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return;
    }
    // Names are collected before anything is deleted, because what readdir returns for a directory
    // that changes meanwhile is unspecified.
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        if (::unlinkat(fd, name.c_str(), 0) == 0 || errno != EISDIR) continue;
        int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Failures are passed over. An entry left behind also keeps its parent in place, since
        // only an empty directory can be removed.
        if (sub < 0) continue;
        clear(sub);
        ::close(sub);
        ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

std::string base64url(const unsigned char* data, std::size_t size) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // The exact length without padding: 16 bytes give (64 + 2) / 3 = 22 characters.
    out.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        unsigned v = unsigned(data[i]) << 16 | unsigned(data[i + 1]) << 8 | data[i + 2];
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
    }
    // One byte left over gives two characters and two bytes give three; the missing low bits are
    // zero and no "=" is added.
    if (std::size_t rest = size - i) {
        unsigned v = unsigned(data[i]) << 16 | (rest == 2 ? unsigned(data[i + 1]) << 8 : 0u);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::string new_token() {
    unsigned char bytes[kTokenBytes];
    // RAND_bytes returns 1 on success. Any other result must stop here, or the token would be
    // built from bytes that are not random.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the secure random source failed");
    return base64url(bytes, sizeof bytes);
}

Failure make_dirs(const std::string& path, mode_t mode) {
    auto [head, tail] = split(path);
    // A trailing slash leaves the tail empty: "a/b/" first gives "a/b" and "", and the second
    // split gives "a" and "b".
    if (tail.empty()) std::tie(head, tail) = split(head);
    if (!head.empty() && !tail.empty() && !exists(head)) {
        // The mode applies to the last directory; parents are made with 0777 less the umask.
        // EEXIST from a parent is not final, as the mkdir below then decides.
        Failure parent = make_dirs(head, 0777);
        if (!parent.ok() && parent.error != EEXIST) return parent;
        if (tail == ".") return {};  // "newdir/." exists once newdir does
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        // Captured before is_directory, whose stat may change errno. Whatever mkdir's error was, a
        // directory already at the path counts as success.
        Failure f = failed(path);
        if (!is_directory(path)) return f;
    }
    return {};
}

Failure make_dir(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) {
        Failure f = failed(path);
        // Stricter than make_dirs: an existing directory is accepted only for EEXIST, and a
        // missing parent is a failure.
        if (f.error != EEXIST || !is_directory(path)) return f;
    }
    return {};
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns 0 or an errno value; on failure both outputs keep their old values. Links are followed.
int directory_time(const std::string& path, bool& is_dir, double& mtime) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno ? errno : EIO;
    is_dir = S_ISDIR(st.st_mode);
    // As the platform's st_mtime: seconds plus nanoseconds times 1e-9, in double arithmetic.
    mtime = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9;
    return 0;
}

int list(const std::string& dir, std::vector<std::string>& names) {
    names.clear();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno ? errno : EIO;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each read.
        errno = 0;
    }
    int error = errno;
    ::closedir(d);
    return error;
}

void remove_tree(const std::string& path) {
    struct stat link, opened;
    // A missing path, a plain file or a link is left alone, since lstat looks at the link itself.
    if (::lstat(path.c_str(), &link) != 0 || !S_ISDIR(link.st_mode)) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // The directory opened must be the one looked at: not swapped for a link in between.
    if (::fstat(fd, &opened) == 0 && opened.st_dev == link.st_dev && opened.st_ino == link.st_ino) {
        clear(fd);
        ::close(fd);
        ::rmdir(path.c_str());
        return;
    }
    ::close(fd);
}

std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    // An empty dir gives the name alone, and "a/" with "b" gives "a/b" without a doubled slash.
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace core::staging
