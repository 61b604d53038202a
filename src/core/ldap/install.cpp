#include "core/ldap/install.hpp"

#include "core/files/files.hpp"
#include "core/ldap/freeradius.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace core::ldap {

namespace files = core::files;

OsError::OsError(int e, std::string p) : std::runtime_error(std::strerror(e)), error(e), path(std::move(p)) {}

GroupNotSet::GroupNotSet(std::string g) : std::runtime_error("group not set: " + g), group(std::move(g)) {}

std::string group_not_set_message(const std::string& group) {
    return "The new files could not be given to the FreeRADIUS group '" + group +
           "', so the old files were put back. Check QUORVANE_FR_GROUP.";
}

namespace {

constexpr std::string_view kTmp = ".tmp";

[[noreturn]] void fail(const std::string& path) { throw OsError(errno ? errno : EIO, path); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
    return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

std::string join(const std::string& raddb, std::string_view rel) {
    std::string p = raddb.empty() ? std::string(".") : raddb;
    if (p.back() != '/') p.push_back('/');
    p += rel;
    return p;
}

std::string parent_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// A directory entry that counts: a regular file, or a symbolic link that leads to one or to
// nothing at all.
bool managed_entry(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    if (!S_ISLNK(st.st_mode)) return false;
    if (::stat(path.c_str(), &st) != 0) return true;  // dangling
    return S_ISREG(st.st_mode);
}

bool reaches_regular_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

template <class Match>
void list_into(std::set<std::string>& found, const std::string& raddb, const std::string& sub, Match match) {
    std::string dir = join(raddb, sub);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!match(name)) continue;
        std::string rel = sub + "/" + std::string(name);
        if (managed_entry(join(raddb, rel))) found.insert(rel);
    }
    ::closedir(d);
}

void write_whole(int fd, const std::string& content, const std::string& path) {
    if (!files::write_all(fd, content)) {
        int e = errno;
        ::close(fd);
        errno = e;
        fail(path);
    }
    if (::close(fd) != 0) fail(path);
}

void make_parent(const std::string& path) {
    files::Status s = files::make_dirs(parent_of(path));
    if (!s.ok()) throw OsError(s.error, s.path);
}

// The new text of `path`, through path.tmp and a rename. The temporary file is gone again
// whatever fails.
void replace(const std::string& path, const std::string& content) {
    std::string tmp = path + std::string(kTmp);
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) fail(tmp);
    try {
        write_new_private(tmp, content);
        if (::rename(tmp.c_str(), path.c_str()) != 0) fail(path);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
}

// Saved contents back in place (no temporary file); a file that must be created is 0600.
void write_back(const std::string& path, const std::string& content) {
    make_parent(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail(path);
    write_whole(fd, content, path);
}

void remove_if_there(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(path);
}

using Snapshot = std::vector<std::pair<std::string, std::optional<std::string>>>;

void fix_perms_ignoring_group(const Hooks& hooks, const std::string& rel) {
    try {
        hooks.fix_perms(rel);
    } catch (const GroupNotSet&) {
        // the restore must finish; the files keep the owner of whoever wrote them
    }
}

void rollback(const std::string& raddb, const Snapshot& snapshot, const Hooks& hooks) {
    for (const auto& [rel, saved] : snapshot) {
        std::string path = join(raddb, rel);
        if (!saved) {
            remove_if_there(path);
            continue;
        }
        write_back(path, *saved);
        fix_perms_ignoring_group(hooks, rel);
    }
}

// Restores the snapshot after an error and lets the error go on. A failure of this restore
// itself is dropped in favour of the error that caused it.
[[noreturn]] void restore_and_rethrow(const std::string& raddb, const Snapshot& snapshot, const Hooks& hooks) {
    try {
        rollback(raddb, snapshot, hooks);
    } catch (...) {
    }
    throw;
}

}  // namespace

void write_new_private(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail(path);
    if (::fchmod(fd, 0600) != 0) {  // the umask may have taken the owner's write bit
        int e = errno;
        ::close(fd);
        errno = e;
        fail(path);
    }
    write_whole(fd, content, path);
}

std::set<std::string> existing_managed(const std::string& raddb) {
    std::set<std::string> found;
    const std::string prefix(kModulePrefix);
    list_into(found, raddb, "mods-enabled", [&](std::string_view n) { return starts_with(n, prefix); });
    list_into(found, raddb, "certs", [&](std::string_view n) {
        if (!starts_with(n, prefix)) return false;
        std::string_view rest = n.substr(prefix.size());
        return ends_with(rest, "-ca.pem") || ends_with(rest, "-ca.pem.tmp");
    });
    for (std::string_view policy : {kSelectPolicy, kAuthPolicy}) {
        for (std::string rel : {std::string(policy), std::string(policy) + std::string(kTmp)})
            if (reaches_regular_file(join(raddb, rel))) found.insert(rel);
    }
    return found;
}

std::set<std::string> installed_org_ids(const std::set<std::string>& managed) {
    const std::string prefix = "mods-enabled/" + std::string(kModulePrefix);
    std::set<std::string> ids;
    for (const std::string& rel : managed) {
        if (!starts_with(rel, prefix)) continue;
        std::string_view tail = std::string_view(rel).substr(prefix.size());
        if (tail.empty() || tail.find_first_not_of("0123456789") != std::string_view::npos) continue;
        while (tail.size() > 1 && tail[0] == '0') tail.remove_prefix(1);
        ids.emplace(tail);
    }
    return ids;
}

Outcome apply_changes(const std::string& raddb, const std::vector<std::pair<std::string, std::string>>& desired,
                      const std::set<std::string>& keep, const Hooks& hooks) {
    std::set<std::string> wanted;
    for (const auto& [rel, text] : desired) wanted.insert(rel);
    std::vector<std::string> stale;
    for (const std::string& rel : existing_managed(raddb))
        if (!wanted.count(rel) && !keep.count(rel)) stale.push_back(rel);

    Snapshot snapshot;
    std::map<std::string, std::size_t> index;
    auto save = [&](const std::string& rel) {
        if (index.count(rel)) return;
        std::string path = join(raddb, rel);
        std::optional<std::string> bytes;
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) {
            std::string content;
            files::Status s = files::read_all(path, content);
            if (!s.ok()) throw OsError(s.error, s.path);
            bytes = std::move(content);
        }
        index[rel] = snapshot.size();
        snapshot.emplace_back(rel, std::move(bytes));
    };
    for (const auto& [rel, text] : desired) save(rel);
    for (const std::string& rel : stale) save(rel);

    bool changed = false;
    try {
        for (const auto& [rel, text] : desired) {
            const auto& saved = snapshot[index[rel]].second;
            if (saved && *saved == text) continue;
            std::string path = join(raddb, rel);
            make_parent(path);
            replace(path, text);
            changed = true;
            hooks.fix_perms(rel);
        }
        for (const std::string& rel : stale) {
            std::string path = join(raddb, rel);
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(path);
            changed = true;
        }
    } catch (const GroupNotSet& e) {
        rollback(raddb, snapshot, hooks);
        return {false, false, group_not_set_message(e.group)};
    } catch (...) {
        restore_and_rethrow(raddb, snapshot, hooks);
    }
    if (!changed) return {true, false, kNothingToChange};

    bool accepted;
    try {
        accepted = hooks.run_check();
    } catch (...) {
        restore_and_rethrow(raddb, snapshot, hooks);
    }
    if (!accepted) {
        rollback(raddb, snapshot, hooks);
        return {false, false, kCheckRefused};
    }
    hooks.run_restart();
    if (!hooks.is_active()) {
        rollback(raddb, snapshot, hooks);
        hooks.run_restart();
        return {false, false, kDidNotStart};
    }
    return {true, true, kInstalled};
}

}  // namespace core::ldap
