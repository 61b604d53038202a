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

void sync_directory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // best effort: the rename itself already happened
    ::fsync(fd);
    ::close(fd);
}

// The new text of `path`, through its hidden temporary copy and a rename. The temporary file is
// gone again whatever fails (short of a kill, after which FreeRADIUS skips it as a dot file and
// the next run removes it as stale). With `durable`, the file and its directory reach the disk.
void replace(const std::string& path, const std::string& content, bool durable = false) {
    std::string tmp = temporary_of(path);
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) fail(tmp);
    try {
        write_new_private(tmp, content);
        if (durable) {
            int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::fsync(fd) != 0) {
                int e = errno;
                if (fd >= 0) ::close(fd);
                errno = e;
                fail(tmp);
            }
            ::close(fd);
        }
        if (::rename(tmp.c_str(), path.c_str()) != 0) fail(path);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    if (durable) sync_directory(parent_of(path));
}

// Saved contents back in place, through a temporary copy like any new text, so a rollback that
// is cut short never leaves a torn file.
void write_back(const std::string& path, const std::string& content) {
    make_parent(path);
    replace(path, content);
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

// What a policy path holds when nothing was there before: the policy for no directory
// Organization, which selects nothing. nullopt for any other path.
std::optional<std::string> baseline(const std::string& rel) {
    if (rel == kSelectPolicy) return to_utf8(render_select_policy({}));
    if (rel == kAuthPolicy) return to_utf8(render_auth_policy({}));
    return std::nullopt;
}

void rollback(const std::string& raddb, const Snapshot& snapshot, const Hooks& hooks) {
    for (const auto& [rel, saved] : snapshot) {
        std::string path = join(raddb, rel);
        std::optional<std::string> text = saved ? saved : baseline(rel);
        if (!text) {
            remove_if_there(path);
            continue;
        }
        write_back(path, *text);
        fix_perms_ignoring_group(hooks, rel);
    }
}

// ---- the journal of an unfinished installation -------------------------------------------------
//
//   ldap-install 1\n
//   <relative path>\n  then  -\n (nothing was there)  or  <byte count>\n<bytes>\n   ...per entry
//   end\n

constexpr std::string_view kJournalHead = "ldap-install 1\n";
constexpr std::string_view kJournalEnd = "end\n";

std::string journal_text(const Snapshot& snapshot) {
    std::string out(kJournalHead);
    for (const auto& [rel, saved] : snapshot) {
        out += rel;
        out += '\n';
        if (!saved) {
            out += "-\n";
            continue;
        }
        out += std::to_string(saved->size());
        out += '\n';
        out += *saved;
        out += '\n';
    }
    out += kJournalEnd;
    return out;
}

// Only the system's own file names, so a journal can never make a rollback write elsewhere.
bool journal_rel(std::string_view rel) {
    if (rel == kSelectPolicy || rel == kAuthPolicy) return true;
    for (std::string_view dir : {std::string_view("mods-enabled/"), std::string_view("certs/")}) {
        if (!starts_with(rel, dir)) continue;
        std::string_view name = rel.substr(dir.size());
        return starts_with(name, kModulePrefix) && name.find('/') == std::string_view::npos;
    }
    return false;
}

// The snapshot a journal holds; nullopt when the text is not a whole journal.
std::optional<Snapshot> parse_journal(std::string_view text) {
    if (!starts_with(text, kJournalHead)) return std::nullopt;
    text.remove_prefix(kJournalHead.size());
    Snapshot snapshot;
    auto line = [&](std::string_view& out) {
        std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return false;
        out = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        return true;
    };
    for (;;) {
        if (text == kJournalEnd) return snapshot;
        std::string_view rel, size;
        if (!line(rel) || !journal_rel(rel) || !line(size) || size.empty()) return std::nullopt;
        if (size == "-") {
            snapshot.emplace_back(std::string(rel), std::nullopt);
            continue;
        }
        if (size.size() > 12 || size.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        std::size_t n = std::stoull(std::string(size));
        if (text.size() < n + 1 || text[n] != '\n') return std::nullopt;
        snapshot.emplace_back(std::string(rel), std::string(text.substr(0, n)));
        text.remove_prefix(n + 1);
    }
}

std::string journal_path(const std::string& raddb) { return join(raddb, kJournal); }

void write_journal(const std::string& raddb, const Snapshot& snapshot) {
    make_parent(journal_path(raddb));
    replace(journal_path(raddb), journal_text(snapshot), true);
}

void remove_journal(const std::string& raddb) {
    std::string path = journal_path(raddb);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(path);
    sync_directory(parent_of(path));
}

enum class Found { nothing, rolled_back, unreadable };

// Puts back the snapshot of an installation that did not finish. The journal stays: it still
// describes what was in force before, and this run replaces it once it has taken its own
// snapshot.
Found recover(const std::string& raddb, const Hooks& hooks) {
    std::string path = journal_path(raddb);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Found::nothing;
        fail(path);
    }
    std::string text;
    files::Status s = S_ISREG(st.st_mode) ? files::read_all(path, text) : files::Status{EISDIR, files::Step::read, path};
    if (!s.ok()) throw OsError(s.error, s.path);
    std::optional<Snapshot> snapshot = parse_journal(text);
    if (!snapshot) return Found::unreadable;
    rollback(raddb, *snapshot, hooks);
    return Found::rolled_back;
}

// Restores the snapshot after an error and lets the error go on. A failure of this restore
// itself is dropped in favour of the error that caused it. `settled`: FreeRADIUS was not touched
// by this run, so once the files are back the journal can go.
[[noreturn]] void restore_and_rethrow(const std::string& raddb, const Snapshot& snapshot, const Hooks& hooks,
                                      bool settled) {
    try {
        rollback(raddb, snapshot, hooks);
        if (settled) remove_journal(raddb);
    } catch (...) {
    }
    throw;
}

}  // namespace

std::string temporary_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    bool hidden = path.compare(base, 1, ".") == 0;
    return path.substr(0, base) + (hidden ? "" : ".") + path.substr(base) + std::string(kTmp);
}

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
    const std::string hidden = "." + prefix;
    // A hidden temporary copy: ".<name>.tmp".
    auto copy_of = [&](std::string_view n, auto&& name_rule) {
        if (!starts_with(n, hidden) || !ends_with(n, kTmp)) return false;
        return name_rule(n.substr(1, n.size() - 1 - kTmp.size()));
    };
    auto module_name = [&](std::string_view n) { return starts_with(n, prefix); };
    auto ca_name = [&](std::string_view n) {
        if (!starts_with(n, prefix)) return false;
        std::string_view rest = n.substr(prefix.size());
        return ends_with(rest, "-ca.pem") || ends_with(rest, "-ca.pem.tmp");
    };
    list_into(found, raddb, "mods-enabled",
              [&](std::string_view n) { return module_name(n) || copy_of(n, module_name); });
    list_into(found, raddb, "certs", [&](std::string_view n) { return ca_name(n) || copy_of(n, ca_name); });
    for (std::string_view policy : {kSelectPolicy, kAuthPolicy}) {
        std::string p(policy);
        for (std::string rel : {p, p + std::string(kTmp), temporary_of(p)})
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
    // An installation that did not finish goes first: its old files back, then the whole check
    // and restart below, even when every byte now matches.
    const Found found = recover(raddb, hooks);
    const bool recovering = found != Found::nothing;
    auto told = [&](Outcome o) {
        if (found == Found::rolled_back) o.message = std::string(kRecovered) + " " + o.message;
        if (found == Found::unreadable) o.message = std::string(kRecoveredUnread) + " " + o.message;
        return o;
    };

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

    auto differs = [&](const std::string& rel, const std::string& text) {
        const auto& saved = snapshot[index[rel]].second;
        return !saved || *saved != text;
    };
    bool to_change = !stale.empty();
    for (const auto& [rel, text] : desired) to_change = to_change || differs(rel, text);
    if (!to_change && !recovering) return {true, false, kNothingToChange};

    // Left-over copies are stale files, not configuration worth a snapshot: the journal holds
    // what FreeRADIUS may have loaded.
    write_journal(raddb, snapshot);
    bool changed = recovering;
    try {
        for (const auto& [rel, text] : desired) {
            if (!differs(rel, text)) continue;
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
        if (!recovering) remove_journal(raddb);
        return told({false, false, group_not_set_message(e.group)});
    } catch (...) {
        restore_and_rethrow(raddb, snapshot, hooks, !recovering);
    }

    // After a recovery FreeRADIUS may run anything (a killed run may have restarted it, or it may
    // be down), so whatever ends this run, a restart puts it on what is on disk.
    auto restart_on_restored = [&] {
        try {
            hooks.run_restart();
            if (hooks.is_active()) remove_journal(raddb);
        } catch (const ServiceUnavailable&) {
        }
    };

    bool accepted;
    try {
        accepted = hooks.run_check();
    } catch (...) {
        restore_and_rethrow(raddb, snapshot, hooks, !recovering);
    }
    if (!accepted) {
        rollback(raddb, snapshot, hooks);
        if (recovering)
            restart_on_restored();
        else
            remove_journal(raddb);  // FreeRADIUS still runs the files now back in place
        return told({false, false, kCheckRefused});
    }
    bool active;
    try {
        hooks.run_restart();
        active = hooks.is_active();
    } catch (const ServiceUnavailable& e) {
        // Nothing was restarted: FreeRADIUS runs what it ran before this run.
        rollback(raddb, snapshot, hooks);
        if (!recovering) remove_journal(raddb);
        return told({false, false, std::string(kServiceUnavailable) + e.what()});
    } catch (...) {
        restore_and_rethrow(raddb, snapshot, hooks, false);
    }
    if (!active) {
        rollback(raddb, snapshot, hooks);
        restart_on_restored();
        return told({false, false, kDidNotStart});
    }
    remove_journal(raddb);
    return told({true, changed, kInstalled});
}

}  // namespace core::ldap
