#include "core/files/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core::files {
namespace {

Status failed(Step step, const std::string& path) {
    Status s;
    s.error = errno ? errno : EIO;
    s.step = step;
    s.path = path;
    return s;
}

// Writes and closes fd; on failure closes it anyway and keeps the first errno.
Status finish_write(int fd, std::string_view content, const std::string& path, mode_t* mode) {
    if (!write_all(fd, content)) {
        Status s = failed(Step::write, path);
        ::close(fd);
        return s;
    }
    if (mode && ::fchmod(fd, *mode) != 0) {
        Status s = failed(Step::chmod, path);
        ::close(fd);
        return s;
    }
    if (::close(fd) != 0) return failed(Step::close, path);
    return {};
}

}  // namespace

// One call for the few bytes these files hold.
bool write_all(int fd, std::string_view content) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

Status read_all(const std::string& path, std::string& out) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(Step::open, path);
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            Status s = failed(Step::read, path);  // EISDIR for a directory
            ::close(fd);
            return s;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {};
}

Status write_in_place(const std::string& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return failed(Step::open, path);
    return finish_write(fd, content, path, nullptr);
}

Status make_dirs(const std::string& path) {
    if (path.empty()) return {};
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        errno = EEXIST;
        return failed(Step::mkdir, path);
    }
    if (errno != ENOENT) return failed(Step::mkdir, path);
    // Make the parent first, then this one.
    std::string::size_type end = path.find_last_not_of('/');
    if (end == std::string::npos) return {};  // "/" exists
    std::string::size_type slash = path.rfind('/', end);
    if (slash != std::string::npos) {
        std::string parent = path.substr(0, slash == 0 ? 1 : slash);
        Status s = make_dirs(parent);
        if (!s.ok()) return s;
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        // Another process may have made it in the meantime.
        if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return failed(Step::mkdir, path);
    }
    return {};
}

Status replace_atomically(const std::string& target, std::string_view content, mode_t mode) {
    const std::string tmp = target + ".tmp";
    // Created owner-only from the start; an existing temporary file keeps its mode until the
    // fchmod below, which happens before the rename either way.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return failed(Step::open, tmp);
    Status s = finish_write(fd, content, tmp, &mode);
    if (!s.ok()) return s;
    if (::rename(tmp.c_str(), target.c_str()) != 0) return failed(Step::rename, tmp);
    return {};
}

}  // namespace core::files
