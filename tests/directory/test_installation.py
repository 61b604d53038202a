"""Installing the generated files, as the command calls it: odd things in the configuration
directory, a run killed between writing and renaming, errors as the host's OSError, and a group
that cannot be set."""
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

from apps.accounts import dorvanth
from tests.peers import missing

ROOT = Path(__file__).resolve().parents[2]


class Steps:
    def __init__(self, check=True, active=True, perms=None):
        self.calls = []
        self.check, self.active, self.perms = check, active, perms

    def run_check(self):
        self.calls.append("check")
        return self.check

    def run_restart(self):
        self.calls.append("restart")

    def is_active(self):
        self.calls.append("active")
        return self.active

    def fix_perms(self, path):
        self.calls.append("perms " + os.path.relpath(path, self.raddb))
        if self.perms:
            self.perms(path)

    def apply(self, raddb, desired, keep=()):
        self.raddb = str(raddb)
        return dorvanth.apply_changes(raddb, desired, set(keep), self.run_check, self.run_restart, self.is_active,
                                      self.fix_perms)


@pytest.fixture
def raddb(tmp_path):
    d = tmp_path / "raddb"
    for sub in ("mods-enabled", "certs", "policy.d"):
        (d / sub).mkdir(parents=True)
    return d


def test_odd_entries_in_the_configuration_directory(raddb):
    (raddb / "mods-enabled/ldap_org5").mkdir()                                   # a directory: left alone
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(raddb / "certs/ldap_org5-ca.pem"))                             # a socket: left alone
    sock.close()
    os.symlink(raddb / "gone", raddb / "mods-enabled/ldap_org6")                 # a dangling link: removed
    for leftover in ("mods-enabled/ldap_org7.tmp", "certs/ldap_org7-ca.pem.tmp", "policy.d/ldap_backend_select.tmp",
                     "policy.d/ldap_backend_authenticate.tmp", "mods-enabled/ldap_org_test"):
        (raddb / leftover).write_text("left over\n")
    (raddb / "mods-enabled/ldap").write_text("the stock module, not ours\n")
    assert dorvanth.existing_managed(raddb) == {
        "mods-enabled/ldap_org6", "mods-enabled/ldap_org7.tmp", "mods-enabled/ldap_org_test",
        "certs/ldap_org7-ca.pem.tmp", "policy.d/ldap_backend_select.tmp", "policy.d/ldap_backend_authenticate.tmp"}
    assert dorvanth.installed_org_ids(str(raddb)) == {6}

    steps = Steps()
    desired = {"mods-enabled/ldap_org7": "module \u00e9\n", "policy.d/ldap_backend_select": "select\n"}
    assert steps.apply(raddb, desired) == (True, True, "Installed, and FreeRADIUS restarted normally.")
    assert sorted(p.name for p in (raddb / "mods-enabled").iterdir()) == ["ldap", "ldap_org5", "ldap_org7"]
    assert sorted(p.name for p in (raddb / "certs").iterdir()) == ["ldap_org5-ca.pem"]
    assert sorted(p.name for p in (raddb / "policy.d").iterdir()) == ["ldap_backend_select"]
    assert (raddb / "mods-enabled/ldap_org7").read_bytes() == "module \u00e9\n".encode()
    assert steps.calls == ["perms mods-enabled/ldap_org7", "perms policy.d/ldap_backend_select", "check", "restart",
                           "active"]


def killed_at_rename(raddb, n, desired, copies=()):
    """apply_changes in a child process that strace kills (SIGKILL) as it enters its n-th rename
    (the first rename is the journal's), counting only renames of the paths `copies` when given:
    that file's temporary copy is written, not renamed."""
    if not shutil.which("strace"):
        missing("needs strace (package strace)")
    child = textwrap.dedent(f"""
        from apps.accounts import dorvanth
        dorvanth.apply_changes({str(raddb)!r}, {desired!r}, set(), lambda: True, lambda: None, lambda: True)
    """)
    only = [arg for copy in copies for arg in ("-P", str(raddb / copy))]
    return subprocess.run(["strace", "-f", "-o", "/dev/null"] + only + ["-e", "trace=rename,renameat,renameat2",
                           "-e", "inject=rename,renameat,renameat2:signal=SIGKILL:when=%d" % n,
                           sys.executable, "-B", "-c", child], cwd=ROOT, capture_output=True, text=True)


@pytest.mark.parametrize("renames_before_kill, left_over", [
    (2, "mods-enabled/.ldap_org7.tmp"),
    (3, "policy.d/.ldap_backend_select.tmp"),
])
def test_a_run_killed_between_write_and_rename(raddb, renames_before_kill, left_over):
    (raddb / "mods-enabled/ldap_org7").write_text("old module\n")
    (raddb / "policy.d/ldap_backend_select").write_text("old select\n")
    desired = {"mods-enabled/ldap_org7": "new module\n", "policy.d/ldap_backend_select": "new select\n"}
    r = killed_at_rename(raddb, renames_before_kill, desired)
    assert r.returncode != 0
    assert (raddb / left_over).exists(), (r.returncode, r.stderr, sorted(os.listdir(raddb / "mods-enabled")))
    assert stat.S_IMODE((raddb / left_over).stat().st_mode) == 0o600
    assert left_over in dorvanth.existing_managed(raddb)

    steps = Steps()
    assert steps.apply(raddb, desired)[0]
    assert not (raddb / left_over).exists()
    assert (raddb / "policy.d/ldap_backend_select").read_text() == "new select\n"


@pytest.fixture
def debian_raddb():
    """A copy of Debian's FreeRADIUS configuration, outside pytest's private temporary directory
    (FreeRADIUS reads some files only after it has given up root)."""
    from tests.peers.freeradius import FREERADIUS

    if not os.path.exists(FREERADIUS) or not os.path.isdir("/etc/freeradius/3.0"):
        missing("needs freeradius (package freeradius)")
    directory = tempfile.mkdtemp(prefix="raddb-")
    os.chmod(directory, 0o755)
    from apps.radius.freeradius_site import copy_debian_config

    copy_debian_config(Path(directory) / "raddb")
    yield Path(directory) / "raddb"
    shutil.rmtree(directory)


def test_a_copy_left_by_a_killed_run_does_not_stop_freeradius(debian_raddb):
    """Debian's own configuration with one of the system's module files being replaced when the
    run is killed: FreeRADIUS, started before the next run, does not load the left-over copy."""
    from tests.peers.freeradius import FREERADIUS

    raddb = debian_raddb
    module = "always ldap_org7 {\n    rcode = %s\n}\n"
    (raddb / "mods-enabled/ldap_org7").write_text(module % "ok")
    # Killed as the module's copy (whatever it is called) is renamed onto it.
    copies = ["mods-enabled/.ldap_org7.tmp", "mods-enabled/ldap_org7.tmp"]
    assert killed_at_rename(raddb, 1, {"mods-enabled/ldap_org7": module % "reject"}, copies).returncode != 0
    assert [p.name for p in (raddb / "mods-enabled").glob("*ldap_org7*")] != ["ldap_org7"]  # a copy is left
    check = subprocess.run([FREERADIUS, "-XC", "-d", str(raddb)], capture_output=True, text=True)
    assert check.returncode == 0, check.stdout[-1500:]
    assert "Configuration appears to be OK" in check.stdout


def test_file_errors_are_oserrors_and_leave_the_old_files(raddb):
    (raddb / "mods-enabled/ldap_org7").write_text("old\n")
    shutil.rmtree(raddb / "certs")
    (raddb / "certs").write_text("a file where the directory should be")
    with pytest.raises(OSError) as e:
        Steps().apply(raddb, {"mods-enabled/ldap_org7": "new\n", "certs/ldap_org7-ca.pem": "ca\n"})
    assert e.value.filename == str(raddb / "certs")
    assert (raddb / "mods-enabled/ldap_org7").read_text() == "old\n"
    assert sorted(p.name for p in (raddb / "mods-enabled").iterdir()) == ["ldap_org7"]


def test_a_group_that_cannot_be_set_puts_the_old_files_back(raddb):
    (raddb / "mods-enabled/ldap_org7").write_text("old\n")

    def refuse(path):
        e = dorvanth.GroupNotSet("cannot give %s to root:radiusd" % path)
        e.group = "radiusd"
        raise e

    steps = Steps(perms=refuse)
    assert steps.apply(raddb, {"mods-enabled/ldap_org7": "new\n", "policy.d/ldap_backend_select": "p\n"}) == (
        False, False, "The new files could not be given to the FreeRADIUS group 'radiusd', so the old files were put "
                      "back. Check QUORVANE_FR_GROUP.")
    assert "check" not in steps.calls and "restart" not in steps.calls
    assert (raddb / "mods-enabled/ldap_org7").read_text() == "old\n"
    # The site names the policies: one that was missing comes back as the policy for no directory.
    assert (raddb / "policy.d/ldap_backend_select").read_text() == dorvanth.render_select_policy(set())


def test_texts_that_cannot_be_written_as_utf8_change_nothing(raddb):
    with pytest.raises(UnicodeEncodeError):
        Steps().apply(raddb, {"mods-enabled/ldap_org7": "\ud800"})
    assert not (raddb / "mods-enabled/ldap_org7").exists()
