// Installing the generated files: the inventory of managed files, the write/remove/check/restart
// sequence, and the rollback byte for byte.
#include "core/ldap/install.hpp"

#include "core/ldap/freeradius.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>
#include <vector>

namespace l = core::ldap;
namespace fs = std::filesystem;

namespace {

// A small configuration tree in a temporary directory, new for each test, plus hooks that record
// their calls instead of touching a real FreeRADIUS. The certs directory is not made here on
// purpose: apply_changes has to create it when it installs the first CA file.
class Raddb : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body. Without it an empty path
        // would turn mods-enabled into a directory directly under the file system root.
        ASSERT_FALSE(scratch.path.empty());
        dir = scratch.path;
        fs::create_directories(dir + "/mods-enabled");
        fs::create_directories(dir + "/policy.d");
    }

    std::string path(const std::string& rel) const { return dir + "/" + rel; }
    // Makes missing parent directories and replaces earlier content. The stream is a temporary, so
    // the file is flushed and closed when the statement ends and the next call sees all of it.
    void put(const std::string& rel, const std::string& text) const {
        fs::create_directories(fs::path(path(rel)).parent_path());
        std::ofstream(path(rel), std::ios::binary) << text;
    }
    // A missing file reads as the empty string, so tests that care about absence ask there()
    // instead.
    std::string get(const std::string& rel) const {
        std::ifstream f(path(rel), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Looks at the entry itself and does not follow links, so a dangling link counts as present.
    bool there(const std::string& rel) const { return fs::exists(fs::symlink_status(path(rel))); }
    mode_t mode(const std::string& rel) const {
        struct stat st;
        ::lstat(path(rel).c_str(), &st);
        // Keeps the permission bits with setuid, setgid and sticky and drops the file type, so the
        // result can be compared with values like 0600. The entry must exist.
        return st.st_mode & 07777;
    }

    // Hooks that record what ran; `check` and `active` are their answers.
    l::Hooks hooks() {
        // The four functions are given by position and must stay in the order of the members of
        // Hooks: check, restart, active, permissions. They read the fixture's fields when they are
        // called, not when hooks() runs, so a test may still change the answers afterwards.
        return {
            [this] { calls.push_back("check"); return check; },
            [this] { calls.push_back("restart"); },
            [this] { calls.push_back("active"); return active; },
            [this](const std::string& rel) {
                calls.push_back("perms " + rel);
                // Taken before any permissions are set, so it shows the mode the file was created
                // with. By now the file must carry its final name, which is why no temporary may
                // remain under either naming style, the plain suffix or the leading dot.
                modes_seen.push_back(mode(rel));
                EXPECT_FALSE(there(rel + ".tmp")) << rel;
                EXPECT_FALSE(fs::exists(fs::symlink_status(l::temporary_of(path(rel))))) << rel;
                // Empty by default, which matches no file; a test names one file to act out a
                // group that cannot be set.
                if (perms_fail_for == rel) throw l::GroupNotSet("radiusd");
            },
        };
    }

    test_support::TempDir scratch{"raddb-test"};
    std::string dir;
    std::vector<std::string> calls;
    std::vector<mode_t> modes_seen;
    bool check = true, active = true;
    std::string perms_fail_for;
};

using Desired = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// The tree mixes names the system writes, temporary copies in both naming styles, near misses and
// stock files. A name alone is not enough: the kind of entry counts too, and subdirectories are
// not searched.
TEST_F(Raddb, InventoryCountsOnlyTheSystemsFiles) {
    put("mods-enabled/ldap_org7", "m");
    put("mods-enabled/ldap_org12.tmp", "m");
    put("mods-enabled/.ldap_org13.tmp", "m");
    put("mods-enabled/.ldap_org14", "not a copy");
    put("mods-enabled/ldap_org_test", "m");
    put("mods-enabled/ldap", "stock");
    put("mods-enabled/sub/ldap_org9", "deeper");
    put("certs/ldap_org7-ca.pem", "c");
    put("certs/ldap_org7-ca.pem.tmp", "c");
    put("certs/.ldap_org7-ca.pem.tmp", "c");
    put("certs/ldap_org-ca.pem", "c");
    put("certs/ldap_org7.pem", "not a CA file name");
    put("certs/other-ca.pem", "c");
    put("policy.d/ldap_backend_select", "p");
    put("policy.d/ldap_backend_authenticate.tmp", "p");
    put("policy.d/.ldap_backend_select.tmp", "p");
    put("policy.d/filter", "stock");
    fs::create_directory(path("mods-enabled/ldap_org5"));             // a directory is left alone
    fs::create_symlink(path("nowhere"), path("mods-enabled/ldap_org6"));  // a dangling link counts
    fs::create_symlink(path("mods-enabled/ldap_org7"), path("mods-enabled/ldap_org8"));
    fs::create_symlink(path("nowhere"), path("policy.d/ldap_backend_authenticate"));  // a policy only via its target
    // A socket with a perfectly good CA file name: it is neither a regular file nor a link, so it
    // must not be listed. bind() creates the entry and it stays after the descriptor is closed.
    std::string sock = path("certs/ldap_org4-ca.pem");
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);

    std::set<std::string> managed = l::existing_managed(dir);
    EXPECT_EQ(managed, (std::set<std::string>{
                           "certs/.ldap_org7-ca.pem.tmp", "certs/ldap_org-ca.pem", "certs/ldap_org7-ca.pem",
                           "certs/ldap_org7-ca.pem.tmp", "mods-enabled/.ldap_org13.tmp", "mods-enabled/ldap_org12.tmp",
                           "mods-enabled/ldap_org6", "mods-enabled/ldap_org7", "mods-enabled/ldap_org8",
                           "mods-enabled/ldap_org_test", "policy.d/.ldap_backend_select.tmp",
                           "policy.d/ldap_backend_authenticate.tmp", "policy.d/ldap_backend_select"}));
    // Only module names that end in a whole number give an id. Temporary copies (12 and 13) and
    // ldap_org_test are managed but stand for no installed Organization, while the links 6 and 8
    // do.
    EXPECT_EQ(l::installed_org_ids(managed), (std::set<std::string>{"6", "7", "8"}));
    // Ids are brought to plain decimal form, so 007 becomes 7. A name without a number gives
    // nothing, and a CA file on its own does not make its Organization installed.
    EXPECT_EQ(l::installed_org_ids({"mods-enabled/ldap_org007", "mods-enabled/ldap_org", "certs/ldap_org3-ca.pem"}),
              (std::set<std::string>{"7"}));
    // A directory that does not exist gives an empty inventory and no error.
    EXPECT_TRUE(l::existing_managed(dir + "/missing").empty());
}

TEST_F(Raddb, NothingToChangeRunsNoHook) {
    put("mods-enabled/ldap_org7", "module\n");
    put("policy.d/ldap_backend_select", "select\n");
    ::chmod(path("mods-enabled/ldap_org7").c_str(), 0666);  // wrong, but not repaired: nothing is written
    // Files are compared by their bytes alone. With equal content and nothing to remove the run
    // ends before any hook, so a running FreeRADIUS is not disturbed.
    l::Outcome o = l::apply_changes(dir, Desired{{"mods-enabled/ldap_org7", "module\n"},
                                                 {"policy.d/ldap_backend_select", "select\n"}},
                                    {}, hooks());
    EXPECT_TRUE(o.ok);
    EXPECT_FALSE(o.changed);
    EXPECT_EQ(o.message, l::kNothingToChange);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(mode("mods-enabled/ldap_org7"), 0666u);
}

TEST_F(Raddb, InstallsChangedFilesRemovesStaleOnesAndRestarts) {
    put("mods-enabled/ldap_org7", "old module\n");
    put("mods-enabled/ldap_org9", "stale\n");
    put("mods-enabled/ldap_org12.tmp", "left over by a crash\n");
    put("policy.d/ldap_backend_select.tmp", "left-over policy copy\n");
    put("policy.d/ldap_backend_select", "same\n");
    // ldap_org9 and the two left-over copies are not in the wanted list and so must go. The policy
    // is wanted but already has the right bytes, so it is not rewritten.
    l::Outcome o = l::apply_changes(dir,
                                    Desired{{"mods-enabled/ldap_org7", "new module\n"},
                                            {"certs/ldap_org7-ca.pem", "ca\n"},
                                            {"policy.d/ldap_backend_select", "same\n"}},
                                    {}, hooks());
    EXPECT_TRUE(o.ok);
    EXPECT_TRUE(o.changed);
    EXPECT_EQ(o.message, l::kInstalled);
    // Permissions are set file by file in the order of the wanted list, and all of that comes
    // before the check. The unchanged policy and the removed files cause no call.
    EXPECT_EQ(calls, (std::vector<std::string>{"perms mods-enabled/ldap_org7", "perms certs/ldap_org7-ca.pem",
                                               "check", "restart", "active"}));
    EXPECT_EQ(modes_seen, (std::vector<mode_t>{0600, 0600}));  // owner only until fix_perms
    EXPECT_EQ(get("mods-enabled/ldap_org7"), "new module\n");
    EXPECT_EQ(get("certs/ldap_org7-ca.pem"), "ca\n");
    for (const char* gone : {"mods-enabled/ldap_org9", "mods-enabled/ldap_org12.tmp", "policy.d/ldap_backend_select.tmp",
                             "mods-enabled/ldap_org7.tmp", "certs/ldap_org7-ca.pem.tmp"})
        EXPECT_FALSE(there(gone)) << gone;
}

// Taking a module away changes the configuration as much as writing one, so the check and the
// restart are due even when no file is written.
TEST_F(Raddb, OnlyRemovalsStillCheckAndRestart) {
    put("mods-enabled/ldap_org9", "stale\n");
    l::Outcome o = l::apply_changes(dir, Desired{}, {}, hooks());
    EXPECT_EQ(o.message, l::kInstalled);
    EXPECT_EQ(calls, (std::vector<std::string>{"check", "restart", "active"}));
    EXPECT_FALSE(there("mods-enabled/ldap_org9"));
}

TEST_F(Raddb, KeptFilesAreNeitherSavedNorTouched) {
    put("mods-enabled/ldap_org5", "kept\n");
    check = false;
    // The fourth argument names files to be left as they are. ldap_org5 is not in the wanted list
    // and would be removed as stale without it. Naming a file that does not exist, like the CA
    // file here, does no harm.
    l::Outcome o = l::apply_changes(dir, Desired{{"policy.d/ldap_backend_select", "p\n"}},
                                    {"mods-enabled/ldap_org5", "certs/ldap_org5-ca.pem"}, hooks());
    EXPECT_EQ(o.message, l::kCheckRefused);
    EXPECT_EQ(get("mods-enabled/ldap_org5"), "kept\n");
    // The rollback gives the policy that was missing its text for no directory Organization.
    EXPECT_EQ(calls, (std::vector<std::string>{"perms policy.d/ldap_backend_select", "check",
                                               "perms policy.d/ldap_backend_select"}));
}

// A refused check or a FreeRADIUS that does not come back puts everything back as it was.
TEST_F(Raddb, RollbackRestoresByteForByte) {
    // The order matters. The run that is not active leaves its journal behind, and a further run
    // in the same tree would begin with a recovery and record other calls; the refused check
    // leaves none, so it comes first.
    for (bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "check refused" : "not active");
        fs::remove_all(path("certs"));
        // The byte FF is not valid UTF-8, so any detour through text decoding on the way back
        // would show.
        put("mods-enabled/ldap_org7", "old \xff module\n");
        put("mods-enabled/ldap_org9", "stale\n");
        put("policy.d/ldap_backend_select", "old select\n");
        calls.clear();
        check = !refused;
        // Only the second round gets as far as asking this; a refused check ends the run before
        // the restart.
        active = false;
        l::Outcome o = l::apply_changes(dir,
                                        Desired{{"mods-enabled/ldap_org7", "new\n"},
                                                {"certs/ldap_org7-ca.pem", "ca\n"},
                                                {"policy.d/ldap_backend_select", "old select\n"}},
                                        {}, hooks());
        EXPECT_FALSE(o.ok);
        EXPECT_FALSE(o.changed);
        EXPECT_EQ(o.message, refused ? l::kCheckRefused : l::kDidNotStart);
        EXPECT_EQ(get("mods-enabled/ldap_org7"), "old \xff module\n");
        EXPECT_EQ(get("mods-enabled/ldap_org9"), "stale\n");
        EXPECT_EQ(get("policy.d/ldap_backend_select"), "old select\n");
        EXPECT_FALSE(there("certs/ldap_org7-ca.pem"));
        EXPECT_TRUE(fs::is_directory(path("certs")));  // directories made stay
        // The first attempt sets permissions for the two files it wrote and then checks. The
        // policy already had the wanted bytes, so it appears only in the rollback.
        std::vector<std::string> expected = {"perms mods-enabled/ldap_org7", "perms certs/ldap_org7-ca.pem", "check"};
        if (!refused) expected.insert(expected.end(), {"restart", "active"});
        // the rollback passes every restored file to fix_perms (the unchanged policy too)
        expected.insert(expected.end(), {"perms mods-enabled/ldap_org7", "perms policy.d/ldap_backend_select",
                                         "perms mods-enabled/ldap_org9"});
        // A second restart is needed only when FreeRADIUS was already restarted on the new files.
        // After a refused check it still runs on the old ones.
        if (!refused) expected.insert(expected.end(), {"restart", "active"});
        EXPECT_EQ(calls, expected);
        // FreeRADIUS that did not come back even on the old files leaves the installation
        // unfinished: the next run restarts again.
        EXPECT_EQ(there(l::kJournal.data()), !refused);
    }
}

TEST_F(Raddb, GroupThatCannotBeSetRollsBackWithoutCheck) {
    put("mods-enabled/ldap_org7", "old\n");
    // The failure comes at the second file: the module has already been replaced and the policy
    // has not been written yet. Both states must be handled by one rollback.
    perms_fail_for = "certs/ldap_org7-ca.pem";
    l::Outcome o = l::apply_changes(dir, Desired{{"mods-enabled/ldap_org7", "new\n"}, {"certs/ldap_org7-ca.pem", "ca\n"},
                                                 {"policy.d/ldap_backend_select", "p\n"}},
                                    {}, hooks());
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(o.changed);
    EXPECT_EQ(o.message, "The new files could not be given to the FreeRADIUS group 'radiusd', so the old files were "
                         "put back. Check QUORVANE_FR_GROUP.");
    EXPECT_EQ(get("mods-enabled/ldap_org7"), "old\n");
    EXPECT_FALSE(there("certs/ldap_org7-ca.pem"));
    // The select policy did not exist before, but the rollback does not leave it missing: it
    // writes the text without any Organization branches. The new CA file, in contrast, is simply
    // removed.
    EXPECT_EQ(get("policy.d/ldap_backend_select"), core::text::to_utf8(l::render_select_policy({})));
    // FreeRADIUS has not been touched at this point, so putting the files back is enough and there
    // is nothing to check or restart.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "check"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "restart"), 0);
}

// An error part-way through the writes, or from the check itself, leaves the old files and no
// temporary file behind, and is passed on.
TEST_F(Raddb, ErrorsRollBackBeforeTheyArePassedOn) {
    put("mods-enabled/ldap_org7", "old\n");
    // A regular file in place of the directory makes the second write fail after the first module
    // has already been replaced.
    put("certs", "a file where the directory should be");
    EXPECT_THROW(l::apply_changes(dir, Desired{{"mods-enabled/ldap_org7", "new\n"}, {"certs/ldap_org7-ca.pem", "ca\n"}},
                                  {}, hooks()),
                 l::OsError);
    EXPECT_EQ(get("mods-enabled/ldap_org7"), "old\n");
    EXPECT_FALSE(there("mods-enabled/.ldap_org7.tmp"));

    fs::remove(path("certs"));
    fs::create_directory(path("policy.d/.ldap_backend_select.tmp"));  // the rename target's copy cannot be made
    // Caught by hand because the path inside the error is examined as well: it must name the
    // temporary copy that could not be made, not the final file.
    try {
        l::apply_changes(dir, Desired{{"mods-enabled/ldap_org7", "new\n"}, {"policy.d/ldap_backend_select", "p\n"}}, {},
                         hooks());
        ADD_FAILURE() << "no error";
    } catch (const l::OsError& e) {
        EXPECT_EQ(e.path, path("policy.d/.ldap_backend_select.tmp"));
    }
    EXPECT_EQ(get("mods-enabled/ldap_org7"), "old\n");
    fs::remove(path("policy.d/.ldap_backend_select.tmp"));

    l::Hooks h = hooks();
    // This time all files are in place when the error comes. An exception from the check must undo
    // them just as a refusal does, but it reaches the caller as it was thrown.
    h.run_check = [] () -> bool { throw std::runtime_error("no such program"); };
    EXPECT_THROW(l::apply_changes(dir, Desired{{"mods-enabled/ldap_org7", "new\n"}}, {}, h), std::runtime_error);
    EXPECT_EQ(get("mods-enabled/ldap_org7"), "old\n");
}

// A run killed at any point between its first change and the end of its restart: the next run
// puts the old files back first and then checks and restarts, even when the bytes it wants are
// already on disk; a check that refuses then leaves the old files, and FreeRADIUS is restarted on
// them, since the killed run may have restarted it on the new ones.
TEST_F(Raddb, AKilledRunIsRecoveredByTheNext) {
    const Desired wanted{{"mods-enabled/ldap_org7", "new module\n"}, {"certs/ldap_org7-ca.pem", "ca\n"},
                         {"policy.d/ldap_backend_select", "new select\n"}};
    // Each name is a moment at which the child process kills itself. With both answers of the next
    // check that makes ten rounds, and each starts by building the same old tree again.
    const char* points[] = {"first file written", "check", "restart", "active", "rollback after refusal"};
    for (const char* point : points) {
        for (bool next_accepts : {true, false}) {
            SCOPED_TRACE(std::string(point) + (next_accepts ? ", next check accepts" : ", next check refuses"));
            fs::remove_all(path("certs"));
            put("mods-enabled/ldap_org7", "old module\n");
            put("mods-enabled/ldap_org9", "stale\n");
            put("policy.d/ldap_backend_select", "old select\n");
            std::string p = point;
            // The run to be killed happens in a child process, so the test itself survives. The
            // child works on the same files but on its own copy of memory, so nothing it does
            // reaches calls or the other fields here.
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                auto die = [](bool now) {
                    // SIGKILL cannot be caught, so no destructor, handler or rollback gets a
                    // chance to tidy up; only what is already on disk is left.
                    if (now) ::raise(SIGKILL);
                };
                l::Hooks h{
                    [&] { die(p == "check"); return p != "rollback after refusal"; },
                    [&] { die(p == "restart"); },
                    [&] { die(p == "active"); return true; },
                    [&](const std::string& rel) {
                        // ldap_org9 is only removed by the new installation, never written, so a
                        // permissions call for it can come only from the rollback. That places the
                        // kill in the middle of putting files back.
                        die(p == "first file written" ||
                            (p == "rollback after refusal" && rel == "mods-enabled/ldap_org9"));
                    },
                };
                // A child that gets past this call leaves through _exit, which skips destructors
                // and exit handlers; the fixture and the test report belong to the parent. Its
                // normal end then fails the signal check below.
                l::apply_changes(dir, wanted, {}, h);
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            // The journal has to be on disk before the first file changes, since it is what lets
            // the next run know the old state.
            ASSERT_TRUE(there(l::kJournal.data()));

            calls.clear();
            check = next_accepts;
            active = true;
            l::Outcome o = l::apply_changes(dir, wanted, {}, hooks());
            EXPECT_EQ(o.message, std::string(l::kRecovered) + " " + (next_accepts ? l::kInstalled : l::kCheckRefused));
            EXPECT_EQ(o.ok, next_accepts);
            // Recovery and installation share one check and one restart. When the check refuses,
            // the single restart is the one on the old files; when it accepts, it is the one on
            // the new files.
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "check"), 1);
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "restart"), 1);
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "active"), 1);
            EXPECT_EQ(get("mods-enabled/ldap_org7"), next_accepts ? "new module\n" : "old module\n");
            EXPECT_EQ(get("policy.d/ldap_backend_select"), next_accepts ? "new select\n" : "old select\n");
            EXPECT_EQ(there("certs/ldap_org7-ca.pem"), next_accepts);
            EXPECT_EQ(there("mods-enabled/ldap_org9"), !next_accepts);
            EXPECT_FALSE(there(l::kJournal.data()));

            // And the run after that has nothing left to recover.
            calls.clear();
            // After a refusal the old tree is what is installed, so it is what must be asked for.
            // ldap_org9 has to be in that list too, or it would be removed as stale and count as a
            // change.
            o = l::apply_changes(dir, next_accepts ? wanted : Desired{{"mods-enabled/ldap_org7", "old module\n"},
                                                                      {"mods-enabled/ldap_org9", "stale\n"},
                                                                      {"policy.d/ldap_backend_select", "old select\n"}},
                                 {}, hooks());
            EXPECT_EQ(o.message, l::kNothingToChange);
            EXPECT_TRUE(calls.empty());
        }
    }
}

// The journal is private, and one that cannot be read (or that names anything but the system's
// own files) is not followed: the files as they are are checked and restarted.
TEST_F(Raddb, TheJournalIsPrivateAndOnlyAWholeOneIsFollowed) {
    put("mods-enabled/ldap_org7", "module\n");
    l::Hooks h = hooks();
    // The mode is looked at during the check because the journal exists only while a run is under
    // way. It has to be private: old file texts are restored from it, and a module text contains
    // the search account password.
    h.run_check = [this] {
        calls.push_back("check");
        EXPECT_EQ(mode(l::kJournal.data()), 0600u);
        return true;
    };
    l::apply_changes(dir, Desired{{"mods-enabled/ldap_org7", "secret module\n"}}, {}, h);
    EXPECT_FALSE(there(l::kJournal.data()));

    // In turn: the closing end line is missing, a complete record names a path outside the managed
    // files, the stated length of 99 runs past the data, and there is no header at all.
    for (const char* journal : {"ldap-install 1\nmods-enabled/ldap_org7\n-\n",  // cut short
                                "ldap-install 1\n../../etc/passwd\n2\nx\n\nend\n", "ldap-install 1\nmods-enabled/ldap_org7\n99\nx\nend\n",
                                "garbage"}) {
        SCOPED_TRACE(journal);
        put(l::kJournal.data(), journal);
        calls.clear();
        // The wanted text is already on disk, so without a journal this run would end with nothing
        // to change. The journal alone forces the check and the restart, and no permissions call
        // appears because no file is written.
        l::Outcome o = l::apply_changes(dir, Desired{{"mods-enabled/ldap_org7", "secret module\n"}}, {}, hooks());
        EXPECT_EQ(o.message, std::string(l::kRecoveredUnread) + " " + l::kInstalled);
        EXPECT_EQ(calls, (std::vector<std::string>{"check", "restart", "active"}));
        EXPECT_EQ(get("mods-enabled/ldap_org7"), "secret module\n");
        EXPECT_FALSE(there(l::kJournal.data()));
    }
}

// A service manager that cannot be used is no configuration FreeRADIUS refused: the old files go
// back, its own error is the message, and no second restart is tried.
TEST_F(Raddb, AServiceManagerThatCannotRunIsSaidSo) {
    put("mods-enabled/ldap_org7", "old\n");
    for (const char* where : {"restart", "active"}) {
        SCOPED_TRACE(where);
        calls.clear();
        l::Hooks h = hooks();
        std::string w = where;
        // Replaces the recording hook with one that fails in the first round and succeeds in the
        // second, where the failure comes from is_active instead. The name is captured by value,
        // so the hook does not depend on the loop variable.
        h.run_restart = [this, w] {
            calls.push_back("restart");
            if (w == "restart") throw l::ServiceUnavailable("systemctl: [Errno 2] No such file or directory: 'systemctl'");
        };
        h.is_active = [this, w]() -> bool {
            calls.push_back("active");
            throw l::ServiceUnavailable("systemctl restart radiusd: System has not been booted with systemd");
        };
        l::Outcome o = l::apply_changes(dir, Desired{{"mods-enabled/ldap_org7", "new\n"}}, {}, h);
        EXPECT_FALSE(o.ok);
        // The text of the exception follows the fixed opening unchanged, so the operator reads the
        // service manager's own words.
        EXPECT_EQ(o.message, std::string(l::kServiceUnavailable) +
                                 (w == "restart" ? "systemctl: [Errno 2] No such file or directory: 'systemctl'"
                                                 : "systemctl restart radiusd: System has not been booted with systemd"));
        EXPECT_EQ(get("mods-enabled/ldap_org7"), "old\n");
        // A second restart would go through the same service manager that has just failed, so only
        // one is attempted.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "restart"), 1);
        // Unlike a FreeRADIUS that did not come back, this leaves no journal: the old files are in
        // place and the next run starts without a recovery.
        EXPECT_FALSE(there(l::kJournal.data()));
    }
}
