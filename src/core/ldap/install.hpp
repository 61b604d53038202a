// Installing the generated FreeRADIUS files as one unit: write what changed, remove the system's
// own files that are no longer wanted, have FreeRADIUS check and restart, and put every touched
// file back when the check refuses or FreeRADIUS does not come back.
//
// A new text becomes visible only by an atomic rename of "<name>.tmp", which exists only with
// mode 0600 and never outlives the step that wrote it: FreeRADIUS loads every file of policy.d/
// and mods-enabled/, so a left-over copy would be configuration (a stale policy copy even wins
// over the real file). Left-over copies from a crash are therefore managed files themselves and go
// as stale. Any error while files are written or removed, or while the check runs, restores the
// snapshot before it is passed on, so an unchecked set of files never stays installed.
#pragma once

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace core::ldap {

// An operating-system error of a file step: errno and the file it concerned.
struct OsError : std::runtime_error {
    int error;
    std::string path;
    OsError(int error, std::string path);
};

// Thrown by a fix_perms hook when the files could not be given to the FreeRADIUS group: the
// installation then fails and is rolled back (rollbacks themselves go on past it).
struct GroupNotSet : std::runtime_error {
    std::string group;
    explicit GroupNotSet(std::string group);
};

struct Hooks {
    std::function<bool()> run_check;
    std::function<void()> run_restart;
    std::function<bool()> is_active;
    std::function<void(const std::string& rel)> fix_perms;  // given the path relative to raddb
};

struct Outcome {
    bool ok;
    bool changed;
    std::string message;
};

inline constexpr const char* kNothingToChange = "Nothing to change - the installed files are already up to date.";
inline constexpr const char* kCheckRefused =
    "The new configuration failed FreeRADIUS's own check, so the old files were put back.";
inline constexpr const char* kDidNotStart =
    "FreeRADIUS did not start with the new configuration, so the old files were put back and it was restarted.";
inline constexpr const char* kInstalled = "Installed, and FreeRADIUS restarted normally.";

std::string group_not_set_message(const std::string& group);

// Creates `path` (which must not exist; a symbolic link there is not followed) with mode 0600
// from before its first byte, and writes `content`. For secrets and for files that stay private
// until their permissions are fixed.
void write_new_private(const std::string& path, const std::string& content);

// The managed files present in `raddb` (paths relative to it, "/"-separated): regular files and
// symbolic links (dangling ones included) directly in mods-enabled/ named ldap_org*, and in
// certs/ named ldap_org*-ca.pem or ldap_org*-ca.pem.tmp; the two policies and their ".tmp"
// copies when a regular file is reached there. Directories, sockets and the like are left alone.
std::set<std::string> existing_managed(const std::string& raddb);

// The Organization ids (decimal, no leading zeros) whose module file mods-enabled/ldap_orgN is
// among `managed`.
std::set<std::string> installed_org_ids(const std::set<std::string>& managed);

// `desired`: relative path -> bytes, in writing order. `keep`: relative paths never written,
// removed, saved or restored. Hooks run in the order check, restart, active test.
Outcome apply_changes(const std::string& raddb, const std::vector<std::pair<std::string, std::string>>& desired,
                      const std::set<std::string>& keep, const Hooks& hooks);

}  // namespace core::ldap
