// Installing the generated FreeRADIUS files as one unit: write what changed, remove the system's
// own files that are no longer wanted, have FreeRADIUS check and restart, and put every touched
// file back when the check refuses or FreeRADIUS does not come back.
//
// A new text becomes visible only by an atomic rename of the hidden copy ".<name>.tmp" in the
// same directory, which exists only with mode 0600. FreeRADIUS loads every file of policy.d/ and
// mods-enabled/ except those whose names begin with a dot, so a copy that a crash leaves behind
// is never configuration (a visible "ldap_org12.tmp" beside "ldap_org12" would stop FreeRADIUS
// at its next start as a duplicate module). Left-over copies, in either form, are managed files
// and go as stale at the next run. Any error while files are written or removed, or while the
// check runs, restores the snapshot before it is passed on.
//
// A crash (or kill) between the first change and the end of the restart must not leave files in
// place that FreeRADIUS never checked or never loaded while every later run finds the bytes equal
// and says there is nothing to change. Before its first change a run therefore records its
// snapshot in the journal (JOURNAL in the configuration directory, owner-only, synchronised to
// disk), and removes the journal only once FreeRADIUS runs what is on disk. A run that finds a
// journal first puts that snapshot back and then checks and restarts, whatever the bytes say.
//
// A rollback never leaves the two policies missing: the site names them, so where the snapshot
// has none, the policies for no directory Organization take their place (they select nothing).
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

// Thrown by the run_restart or is_active hook when the service step itself cannot run (no
// service manager, no systemctl): the message is the program's own error. The installation is
// then put back without blaming the configuration.
struct ServiceUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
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
inline constexpr const char* kServiceUnavailable =
    "The new configuration passed FreeRADIUS's own check, but the service manager could not restart FreeRADIUS, so "
    "the old files were put back: ";
inline constexpr const char* kRecovered =
    "The previous installation did not finish, so its old files were put back first and everything was checked and "
    "restarted again.";
inline constexpr const char* kRecoveredUnread =
    "The previous installation did not finish and its record cannot be read, so the files as they are were checked "
    "and restarted again.";

// The journal of an unfinished installation, relative to the configuration directory.
inline constexpr std::string_view kJournal = ".ldap_install_pending";

// The hidden temporary copy beside `path` ("dir/.name.tmp", or "dir/.name.tmp" for a
// "dir/.name" already hidden) that a new text is written to.
std::string temporary_of(const std::string& path);

std::string group_not_set_message(const std::string& group);

// Creates `path` (which must not exist; a symbolic link there is not followed) with mode 0600
// from before its first byte, and writes `content`. For secrets and for files that stay private
// until their permissions are fixed.
void write_new_private(const std::string& path, const std::string& content);

// The managed files present in `raddb` (paths relative to it, "/"-separated): regular files and
// symbolic links (dangling ones included) directly in mods-enabled/ named ldap_org* or
// .ldap_org*.tmp, and in certs/ named ldap_org*-ca.pem or ldap_org*-ca.pem.tmp or their hidden
// ".…tmp" copies; the two policies and their ".tmp" copies (visible or hidden) when a regular file
// is reached there. Directories, sockets and the like are left alone.
std::set<std::string> existing_managed(const std::string& raddb);

// The Organization ids (decimal, no leading zeros) whose module file mods-enabled/ldap_orgN is
// among `managed`.
std::set<std::string> installed_org_ids(const std::set<std::string>& managed);

// `desired`: relative path -> bytes, in writing order. `keep`: relative paths never written,
// removed, saved or restored. Hooks run in the order check, restart, active test; after a start
// that failed, the rollback restarts once more and asks once more whether FreeRADIUS runs.
Outcome apply_changes(const std::string& raddb, const std::vector<std::pair<std::string, std::string>>& desired,
                      const std::set<std::string>& keep, const Hooks& hooks);

}  // namespace core::ldap
