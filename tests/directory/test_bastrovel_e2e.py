"""`manage.py bastrovel --apply` end to end: a real FreeRADIUS with the host's site, started and
stopped by a stand-in systemctl, against slapd, on the PostgreSQL test database. Each run is its own
process in a private mount namespace whose /var/lib is a scratch directory, so the fixed state
files (/var/lib/quorvane/ldap-status.json, clients-fingerprint) are the test's own."""
import grp
import json
import os
import socket
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest
from django.db import connection

from apps.accounts import dorvanth
from apps.accounts.models import LdapAuthConfig, Organization
from apps.radius.models import Nas
from apps.subscribers.models import Plan, Subscriber
from tests.peers.radius_ldap import radius_ldap  # noqa: F401 (fixture)
from tests.peers.slapd import slapd  # noqa: F401 (fixture)
from tests.peers.systemctl import daemon_pid, install_fake_systemctl, stop_daemon

pytestmark = [pytest.mark.postgres, pytest.mark.django_db(transaction=True),
              pytest.mark.skipif(os.geteuid() != 0, reason="needs root (a private mount namespace)")]

ROOT = Path(__file__).resolve().parents[2]
SECRET = "router-of-nordwind"
NAMESPACE = 'mount --make-rprivate / && mount --bind "$STATE" /var/lib && exec "$@"'
# The configuration check as the command runs it, which can first kill the command (SIGKILL) when
# the test asks for it: a crash while FreeRADIUS checks the new files.
CHECK = """#!/bin/sh
if [ -e "$STATE/kill-caller-on-check" ]; then
    rm -f "$STATE/kill-caller-on-check"
    kill -9 "$PPID"
fi
exec /usr/sbin/freeradius "$@"
"""
RECOVERED = ("The previous installation did not finish, so its old files were put back first and everything was "
             "checked and restarted again. ")


class Node:
    def __init__(self, radius_ldap, tmp_path):
        from django.db import connection

        self.radius = radius_ldap
        self.raddb = radius_ldap.raddb
        self.run_dir = radius_ldap.run_dir
        self.state = tmp_path / "var-lib"
        (self.state / "quorvane").mkdir(parents=True)
        bin_dir = install_fake_systemctl(tmp_path / "bin", self.raddb, self.run_dir)
        (bin_dir / "freeradius-check").write_text(CHECK)
        os.chmod(bin_dir / "freeradius-check", 0o755)
        db = connection.settings_dict
        self.env = dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ["PATH"]), STATE=str(self.state),
                        QUORVANE_FR_BIN="freeradius-check", QUORVANE_FR_GROUP="freerad",
                        QUORVANE_FR_SERVICE="test-radius", QUORVANE_DB="postgres", QUORVANE_DB_NAME=db["NAME"])
        self.env.pop("QUORVANE_RADDB_DIR", None)
        self.env.pop("LDAPTLS_REQCERT", None)

    def bastrovel(self, env=None):
        r = subprocess.run(["unshare", "-m", "sh", "-c", NAMESPACE, "sh", sys.executable, "manage.py", "bastrovel",
                            "--apply", "--raddb-dir", str(self.raddb)],
                           cwd=ROOT, env=env or self.env, capture_output=True, text=True, timeout=120)
        return r.stdout.splitlines(), r.returncode, r.stderr

    def killed(self, where):
        """A run killed with SIGKILL during the configuration check or the restart."""
        flag = self.state / "kill-caller-on-check" if where == "check" else self.run_dir / "kill-caller-on-restart"
        flag.write_text("")
        lines, code, err = self.bastrovel()
        assert code == -9 and not flag.exists(), "\n".join(lines) + err
        return lines

    def journal(self):
        return (self.raddb / ".ldap_install_pending").exists()

    def wait_for_new_daemon(self, old):
        """The daemon that an orphaned restart starts, once it is up."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            pid = daemon_pid(self.run_dir)
            if pid not in (None, old):
                return pid
            time.sleep(0.1)
        raise AssertionError("no new FreeRADIUS daemon")

    def status(self):
        return json.loads((self.state / "quorvane/ldap-status.json").read_text())

    def files(self):
        return {str(p.relative_to(self.raddb)): p.read_bytes()
                for sub in ("mods-enabled", "certs", "policy.d") for p in sorted((self.raddb / sub).glob("ldap*"))}


@pytest.fixture
def node(radius_ldap, tmp_path):
    n = Node(radius_ldap, tmp_path)
    yield n
    stop_daemon(n.run_dir)


@pytest.fixture
def org(tenants, slapd):
    org = Organization.objects.create(name="Nordwind Funk \u00dcber", slug="nordwind",
                                      auth_backend=Organization.AuthBackend.LDAP)
    LdapAuthConfig.objects.create(organization=org,
                                  **slapd.ldaps_settings(ca_certificate=slapd.ca_text.replace("\n", "\r\n")))
    Nas.objects.create(nasname="127.0.0.1", shortname="nordwind-gw", secret=SECRET, organization=org)
    plan = Plan.objects.create(organization=org, name="Home", download_mbps=50, upload_mbps=10)
    Subscriber.objects.create(organization=org, plan=plan, username="alice").sync_to_radius()
    return org


def test_apply_end_to_end(node, org, slapd):
    cfg = LdapAuthConfig.objects.get(organization=org)

    # First run: installs, restarts FreeRADIUS through the service manager, records the routers.
    lines, code, err = node.bastrovel()
    assert code == 0, "\n".join(lines) + err
    assert lines[:2] == ["", "Organization %d (Nordwind Funk \u00dcber):" % org.id]
    assert lines[-3:] == ["", "Installed, and FreeRADIUS restarted normally.",
                          "FreeRADIUS is running with the current router list."]
    for rel in node.files():
        st = (node.raddb / rel).stat()
        assert (st.st_uid, grp.getgrgid(st.st_gid).gr_name, stat.S_IMODE(st.st_mode)) == (0, "freerad", 0o640), rel
    assert node.files()["certs/ldap_org%d-ca.pem" % org.id] == (slapd.ca_text.strip() + "\n").encode()
    fingerprint = node.state / "quorvane/clients-fingerprint"
    assert stat.S_IMODE(fingerprint.stat().st_mode) == 0o600
    assert node.status()["install"] == {"ok": True, "changed": True,
                                        "message": "Installed, and FreeRADIUS restarted normally."}
    assert cfg.bind_password not in "\n".join(lines) + json.dumps(node.status())
    # The search password is ciphertext in the database and clear text only in the module file.
    with connection.cursor() as cursor:
        cursor.execute("SELECT bind_password FROM accounts_ldapauthconfig WHERE organization_id = %s", [org.id])
        stored = cursor.fetchone()[0]
    assert stored and slapd.search_password not in stored
    module = node.files()["mods-enabled/ldap_org%d" % org.id].decode()
    assert "    password = '%s'\n" % slapd.search_password in module
    assert cfg.bind_password not in (node.run_dir / "systemctl.log").read_text()
    pid = daemon_pid(node.run_dir)
    assert pid
    assert node.radius.radtest("alice", slapd.passwords["alice"], SECRET).code == "Access-Accept"
    assert node.radius.radtest("bob", slapd.passwords["bob"], SECRET).code == "Access-Reject"
    assert node.radius.last_reason() == "quorvane: not a subscriber"

    # Second run: nothing changed, nothing restarted.
    lines, code, _ = node.bastrovel()
    assert code == 0
    assert lines[-4:] == ["", "Nothing to change - the installed files are already up to date.", "",
                          "Router list unchanged since FreeRADIUS last started - no restart needed."]
    assert daemon_pid(node.run_dir) == pid

    # A new router: FreeRADIUS restarts to read it.
    Nas.objects.create(nasname="127.0.0.2", shortname="second-gw", secret="other", organization=org)
    lines, code, _ = node.bastrovel()
    assert code == 0
    assert lines[-3:] == ["", "The router list has changed since FreeRADIUS last started, so restarting it.",
                          "FreeRADIUS is running with the current router list."]
    assert daemon_pid(node.run_dir) not in (None, pid)
    pid = daemon_pid(node.run_dir)

    # A configuration FreeRADIUS refuses: every file is put back byte for byte, nothing restarts.
    before = node.files()
    (node.raddb / "sites-enabled/broken").write_text("server broken {\n")
    cfg.search_base = slapd.base
    cfg.save()
    lines, code, _ = node.bastrovel()
    assert code == 3
    assert "FreeRADIUS config check output (last 20 lines):" in lines
    assert "The new configuration failed FreeRADIUS's own check, so the old files were put back." in lines
    assert node.files() == before
    assert daemon_pid(node.run_dir) == pid
    (node.raddb / "sites-enabled/broken").unlink()

    # FreeRADIUS cannot start with the new files (its port is taken): rollback, and exit 1.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as squatter:
        stop_daemon(node.run_dir)
        squatter.bind(("127.0.0.1", node.radius.auth_port))
        lines, code, _ = node.bastrovel()
    assert code == 1
    assert lines[-2:] == ["FreeRADIUS did not start with the new configuration, so the old files were put back and "
                          "it was restarted.", "FreeRADIUS is NOT running after the restart."]
    assert node.files() == before
    status = node.status()
    assert status["install"]["ok"] is False and status["organizations"][str(org.id)]["ok"] is True


def test_a_killed_apply_is_checked_and_restarted_by_the_next_run(node, org, slapd):
    cfg = LdapAuthConfig.objects.get(organization=org)
    lines, code, err = node.bastrovel()
    assert code == 0, "\n".join(lines) + err
    pid = daemon_pid(node.run_dir)
    status = node.status()

    # Killed while FreeRADIUS checks the new files: they are on disk, unchecked, and FreeRADIUS
    # still runs the old ones; the unfinished installation is on record.
    cfg.search_base = slapd.base
    cfg.save()
    node.killed("check")
    assert "    base_dn = '%s'\n" % slapd.base in node.files()["mods-enabled/ldap_org%d" % org.id].decode()
    assert node.journal() and daemon_pid(node.run_dir) == pid and node.status() == status
    # The next run does not take the matching bytes for an installation: it checks and restarts.
    lines, code, err = node.bastrovel()
    assert code == 0, "\n".join(lines) + err
    assert lines[-3:] == ["", RECOVERED + "Installed, and FreeRADIUS restarted normally.",
                          "FreeRADIUS is running with the current router list."]
    assert daemon_pid(node.run_dir) not in (None, pid)
    assert not node.journal() and node.status()["install"]["ok"] is True
    pid = daemon_pid(node.run_dir)
    assert node.radius.radtest("alice", slapd.passwords["alice"], SECRET).code == "Access-Accept"

    # Killed in the middle of the restart (which goes on without it): the next run restarts again.
    cfg.search_base = slapd.people
    cfg.save()
    node.killed("restart")
    pid = node.wait_for_new_daemon(pid)
    assert node.journal()
    lines, code, err = node.bastrovel()
    assert code == 0, "\n".join(lines) + err
    assert lines[-2] == RECOVERED + "Installed, and FreeRADIUS restarted normally."
    assert daemon_pid(node.run_dir) not in (None, pid) and not node.journal()
    assert node.radius.radtest("alice", slapd.passwords["alice"], SECRET).code == "Access-Accept"

    # Then a run finds nothing left to do.
    lines, code, _ = node.bastrovel()
    assert code == 0 and lines[-3] == "Nothing to change - the installed files are already up to date."
    assert not [p for p in node.raddb.rglob("*.tmp")]


@pytest.mark.skipif(os.path.isdir("/run/systemd/system"), reason="systemd runs this machine: systemctl works")
def test_without_a_service_manager_it_says_so_and_leaves_a_configuration_that_starts(node, org, slapd):
    """The real systemctl on a machine that was not booted with systemd (this one). The site
    installed before any directory configuration names the two policies, and there are none yet."""
    for rel in ("policy.d/ldap_backend_select", "policy.d/ldap_backend_authenticate"):
        (node.raddb / rel).unlink(missing_ok=True)
    stand_ins = Path(node.env["PATH"].split(":", 1)[0])
    real = node.state.parent / "real-systemctl"
    real.mkdir()
    (real / "freeradius-check").symlink_to(stand_ins / "freeradius-check")
    env = dict(node.env, PATH="%s:/usr/sbin:/usr/bin" % real)
    lines, code, err = node.bastrovel(env)
    assert code == 1, "\n".join(lines) + err
    message = lines[-1]
    assert message.startswith("The new configuration passed FreeRADIUS's own check, but the service manager could "
                              "not restart FreeRADIUS, so the old files were put back: systemctl restart test-radius: "
                              "System has not been booted with systemd"), lines
    assert "did not start with the new configuration" not in "\n".join(lines)
    assert node.status()["install"] == {"ok": False, "changed": False, "message": message}
    assert not (node.raddb / ("mods-enabled/ldap_org%d" % org.id)).exists() and not node.journal()
    # What is left starts: the policies the site names are there, selecting no directory.
    assert node.files()["policy.d/ldap_backend_select"].decode() == dorvanth.render_select_policy(set())
    check = node.radius.check()
    assert check.returncode == 0, check.stdout[-2000:] + check.stderr

    # No systemctl at all: its own error, the same way.
    bare = node.state.parent / "no-systemctl"
    bare.mkdir()
    for directory in [real, "/usr/sbin", "/usr/bin"]:
        for program in Path(directory).iterdir():
            if program.name != "systemctl" and not (bare / program.name).exists():
                (bare / program.name).symlink_to(program)
    env = dict(node.env, PATH=str(bare))
    lines, code, err = node.bastrovel(env)
    assert code == 1, "\n".join(lines) + err
    assert lines[-1] == ("The new configuration passed FreeRADIUS's own check, but the service manager could not "
                         "restart FreeRADIUS, so the old files were put back: systemctl: [Errno 2] No such file or "
                         "directory: 'systemctl'")
