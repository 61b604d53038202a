"""The directory configuration command run in-process: its report, every output line in its
style, the status file's exact layout, the router-list restart and the exit status. The service
steps are the command's own, running small recording stand-ins for systemctl and for the
FreeRADIUS check program on PATH; the end-to-end run with a real FreeRADIUS is in
test_bastrovel_e2e.py. The connection test is replaced (the tests against slapd are in
test_connection_test.py)."""
import grp
import json
import os
import stat
from pathlib import Path
from types import SimpleNamespace

import pytest
from django.core.management import call_command

from apps.accounts import dorvanth
from apps.accounts.management.commands import bastrovel
from apps.accounts.models import LdapAuthConfig, Organization
from apps.radius import kivrantel
from apps.radius.models import Nas
from tests.directory.conftest import CA

pytestmark = pytest.mark.clock

NOW = 1767000000.25
PASSWORD = "search-Pa55"
SUCCESS, ERROR, RESET = "\x1b[32;1m", "\x1b[31;1m", "\x1b[0m"

SYSTEMCTL = """#!/bin/sh
echo "systemctl $*" >> "$BENCH/calls"
case "$1" in
    is-active) exit $(cat "$BENCH/active") ;;
    *) exit 0 ;;
esac
"""
CHECK = """#!/bin/sh
echo "check $*" >> "$BENCH/calls"
cat "$BENCH/check-output"
exit $(cat "$BENCH/check-rc")
"""


class Bench:
    """The scratch configuration directory, state files and stand-ins of one test."""

    def __init__(self, tmp_path, monkeypatch):
        self.dir = tmp_path
        self.raddb = tmp_path / "raddb"
        for sub in ("mods-enabled", "certs", "policy.d"):
            (self.raddb / sub).mkdir(parents=True)
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        for name, text in (("systemctl", SYSTEMCTL), ("fr-check", CHECK)):
            (bin_dir / name).write_text(text)
            os.chmod(bin_dir / name, 0o755)
        self.set(active=0, check_rc=0, check_output="")
        monkeypatch.setenv("BENCH", str(tmp_path))
        monkeypatch.setenv("PATH", "%s:%s" % (bin_dir, os.environ["PATH"]))
        monkeypatch.setenv("QUORVANE_FR_BIN", "fr-check")
        monkeypatch.setenv("QUORVANE_FR_GROUP", grp.getgrgid(os.getgid()).gr_name)
        monkeypatch.setenv("QUORVANE_FR_SERVICE", "test-radius")
        self.status = tmp_path / "state" / "ldap-status.json"
        self.fingerprint = tmp_path / "state" / "clients-fingerprint"
        monkeypatch.setattr(bastrovel, "STATUS_FILE", str(self.status))
        monkeypatch.setattr(bastrovel, "kivrantel", SimpleNamespace(
            CLIENT_COLUMNS=kivrantel.CLIENT_COLUMNS, clients_fingerprint=kivrantel.clients_fingerprint,
            restart_needed=kivrantel.restart_needed, read_recorded=lambda: kivrantel.read_recorded(self.fingerprint),
            record=lambda fp: kivrantel.record(fp, self.fingerprint)))
        self.sleeps = []
        monkeypatch.setattr(bastrovel, "time", SimpleNamespace(sleep=self.sleeps.append, time=lambda: NOW))
        self.results = {}
        self.tested = []

        def test_connection(s):
            self.tested.append(s.org_id)
            return self.results.get(s.org_id, (True, dorvanth.MSG_CONNECTED))

        monkeypatch.setattr(dorvanth, "test_connection", test_connection)

    def set(self, active=None, check_rc=None, check_output=None):
        for name, value in (("active", active), ("check-rc", check_rc), ("check-output", check_output)):
            if value is not None:
                (self.dir / name).write_text(str(value))

    def calls(self):
        path = self.dir / "calls"
        lines = path.read_text().splitlines() if path.exists() else []
        path.write_text("")
        return lines

    def run(self, *args, raddb=None):
        """(output lines with styles marked, exit status)."""
        out = SimpleNamespace(text="")

        class Capture:
            def write(self, text):
                out.text += text

            def flush(self):
                pass

        try:
            call_command("bastrovel", "--raddb-dir", str(raddb or self.raddb), *args, stdout=Capture(),
                         force_color=True)
            code = 0
        except SystemExit as e:
            code = e.code
        text = out.text.replace(SUCCESS, "<ok>").replace(ERROR, "<err>").replace(RESET, "")
        return text.splitlines(), code

    def put(self, rel, text="old\n"):
        (self.raddb / rel).write_text(text)

    def names(self):
        return sorted(str(p.relative_to(self.raddb)) for p in self.raddb.rglob("*") if not p.is_dir())


@pytest.fixture
def bench(tmp_path, monkeypatch, db):
    return Bench(tmp_path, monkeypatch)


def directory_org(name, slug, **changes):
    org = Organization.objects.create(name=name, slug=slug, auth_backend=Organization.AuthBackend.LDAP)
    fields = dict(server_host="ldap.example.test", port=636, security="ldaps", ca_certificate=CA,
                  verify_certificate=True, bind_dn="cn=search,dc=example,dc=test", bind_password=PASSWORD,
                  search_base="ou=people,dc=example,dc=test", username_attribute="uid")
    fields.update(changes)
    if fields.pop("settings", True):
        LdapAuthConfig.objects.create(organization=org, **fields)
    return org


def test_no_directory_organization(bench):
    bench.put("mods-enabled/ldap_org4")
    bench.put("certs/ldap_org4-ca.pem")
    lines, code = bench.run()
    r = str(bench.raddb)
    assert (lines, code) == ([
        "No Organization is set to use LDAP.",
        "",
        "Files this would install:",
        "  %s/policy.d/ldap_backend_authenticate" % r,
        "  %s/policy.d/ldap_backend_select" % r,
        "  would REMOVE %s/certs/ldap_org4-ca.pem" % r,
        "  would REMOVE %s/mods-enabled/ldap_org4" % r,
        "",
        "Report only - nothing was changed. Add --apply to install.",
    ], 0)
    assert bench.names() == ["certs/ldap_org4-ca.pem", "mods-enabled/ldap_org4"]
    assert not bench.status.exists() and bench.calls() == []

    lines, code = bench.run("--apply")
    assert code == 0
    assert bench.names() == ["policy.d/ldap_backend_authenticate", "policy.d/ldap_backend_select"]
    assert (bench.raddb / "policy.d/ldap_backend_select").read_text() == dorvanth.render_select_policy(set())
    assert json.loads(bench.status.read_text())["organizations"] == {}


def test_report_of_passing_kept_and_failing_organizations(bench):
    a = directory_org("Alpha Net", "alpha")
    b = directory_org("Bravo \u00c9toile", "bravo")
    c = directory_org("Charlie", "charlie", server_host="bad host", bind_password="it's")
    d = directory_org("Delta", "delta", settings=False)
    e = directory_org("Echo", "echo", security="none")
    Organization.objects.create(name="Local", slug="local")  # local passwords: not listed at all
    bench.results[b.id] = (False, dorvanth.MSG_CANT_CONTACT)
    bench.put("mods-enabled/ldap_org%d" % b.id)
    bench.put("certs/ldap_org%d-ca.pem" % b.id)
    bench.put("certs/ldap_org%d-ca.pem" % e.id)  # "none": its CA file goes
    bench.put("mods-enabled/ldap_org%d.tmp" % a.id)
    r = str(bench.raddb)
    lines, code = bench.run()
    unsafe = dorvanth.check.unsafe_char_problem("'")
    assert lines == [
        "",
        "Organization %d (Alpha Net):" % a.id,
        "  settings checked: OK",
        "<ok>  connection test: OK - " + dorvanth.MSG_CONNECTED,
        "",
        "Organization %d (Bravo \u00c9toile):" % b.id,
        "  settings checked: OK",
        "<err>  FAIL - connection test: " + dorvanth.MSG_CANT_CONTACT,
        "",
        "Organization %d (Charlie):" % c.id,
        "<err>  FAIL - Server name: " + dorvanth.check.host_problem(" "),
        "<err>  FAIL - Search account password: " + unsafe,
        "",
        "Organization %d (Delta):" % d.id,
        "<err>  FAIL - LDAP is selected but no directory settings are saved.",
        "",
        "Organization %d (Echo):" % e.id,
        "  settings checked: OK",
        "<ok>  connection test: OK - " + dorvanth.MSG_CONNECTED,
        "",
        "Files this would install:",
        "  %s/certs/ldap_org%d-ca.pem" % (r, a.id),
        "  %s/mods-enabled/ldap_org%d" % (r, a.id),
        "  %s/mods-enabled/ldap_org%d" % (r, e.id),
        "  %s/policy.d/ldap_backend_authenticate" % r,
        "  %s/policy.d/ldap_backend_select" % r,
        "  (kept as it is: Organization %d, whose settings now fail)" % b.id,
        "  would REMOVE %s/certs/ldap_org%d-ca.pem" % (r, e.id),
        "  would REMOVE %s/mods-enabled/ldap_org%d.tmp" % (r, a.id),
        "",
        "Report only - nothing was changed. Add --apply to install.",
    ]
    assert code == 3
    assert bench.tested == [a.id, b.id, e.id]  # settings problems: no connection test
    assert not bench.status.exists() and bench.calls() == []
    assert PASSWORD not in "\n".join(lines)

    bench.set(active=0)
    lines, code = bench.run("--apply")
    assert code == 3
    status = json.loads(bench.status.read_text())
    assert status["organizations"] == {
        str(a.id): {"ok": True, "message": dorvanth.MSG_CONNECTED},
        str(b.id): {"ok": False, "message": dorvanth.MSG_CANT_CONTACT, "kept_previous": True},
        str(c.id): {"ok": False, "message": "Server name: %s Search account password: %s" % (
            dorvanth.check.host_problem(" "), unsafe), "kept_previous": False},
        str(d.id): {"ok": False, "message": "LDAP is selected but no directory settings are saved.",
                    "kept_previous": False},
        str(e.id): {"ok": True, "message": dorvanth.MSG_CONNECTED},
    }
    assert (bench.raddb / ("mods-enabled/ldap_org%d" % b.id)).read_text() == "old\n"  # kept untouched
    select = (bench.raddb / "policy.d/ldap_backend_select").read_text()
    assert select == dorvanth.render_select_policy({a.id, b.id, e.id})


def test_apply_runs_status_file_and_router_list(bench):
    org = directory_org("Alpha Net", "alpha", ca_certificate="  " + CA.replace("\n", "\r\n  ") + "\r\n")
    Nas.objects.create(nasname="10.0.0.1", shortname="gw", secret="s", organization=org)
    r = str(bench.raddb)
    head = ["", "Organization %d (Alpha Net):" % org.id, "  settings checked: OK",
            "<ok>  connection test: OK - " + dorvanth.MSG_CONNECTED, "", "Files this would install:",
            "  %s/certs/ldap_org%d-ca.pem" % (r, org.id), "  %s/mods-enabled/ldap_org%d" % (r, org.id),
            "  %s/policy.d/ldap_backend_authenticate" % r, "  %s/policy.d/ldap_backend_select" % r]

    # First run: installs, checks, restarts once, records the routers.
    lines, code = bench.run("--apply")
    assert (lines, code) == (head + ["", "<ok>Installed, and FreeRADIUS restarted normally.",
                                     "<ok>FreeRADIUS is running with the current router list."], 0)
    assert bench.calls() == ["check -XC -d " + r, "systemctl restart test-radius",
                             "systemctl is-active --quiet test-radius", "systemctl is-active --quiet test-radius"]
    assert bench.sleeps == [3]
    assert (bench.raddb / ("certs/ldap_org%d-ca.pem" % org.id)).read_text() == CA + "\n"
    for name in bench.names():
        assert stat.S_IMODE((bench.raddb / name).stat().st_mode) == 0o640, name
    assert bench.fingerprint.read_text() == kivrantel.clients_fingerprint(
        Nas.objects.values_list(*kivrantel.CLIENT_COLUMNS)) + "\n"
    assert stat.S_IMODE(bench.fingerprint.stat().st_mode) == 0o600
    text = bench.status.read_text()
    assert text == (
        '{\n  "generated_at": 1767000000.25,\n  "applied": true,\n  "organizations": {\n'
        '    "%d": {\n      "ok": true,\n      "message": "%s"\n    }\n  },\n'
        '  "install": {\n    "ok": true,\n    "changed": true,\n'
        '    "message": "Installed, and FreeRADIUS restarted normally."\n  }\n}' % (org.id, dorvanth.MSG_CONNECTED))

    # Second run: nothing to change, the router list as recorded: no restart.
    lines, code = bench.run("--apply")
    assert (lines, code) == (head + ["", "<ok>Nothing to change - the installed files are already up to date.", "",
                                     "Router list unchanged since FreeRADIUS last started - no restart needed."], 0)
    assert bench.calls() == []
    assert json.loads(bench.status.read_text())["install"] == {
        "ok": True, "changed": False, "message": "Nothing to change - the installed files are already up to date."}

    # A new router: restart for the router list.
    Nas.objects.create(nasname="10.0.0.2", shortname="gw2", secret="s", organization=org)
    lines, code = bench.run("--apply")
    assert lines[len(head):] == [
        "", "<ok>Nothing to change - the installed files are already up to date.", "",
        "The router list has changed since FreeRADIUS last started, so restarting it.",
        "<ok>FreeRADIUS is running with the current router list."]
    assert code == 0
    assert bench.calls() == ["systemctl restart test-radius", "systemctl is-active --quiet test-radius"]
    assert PASSWORD not in "\n".join(lines) + bench.status.read_text()


def test_refused_check_and_failed_start(bench):
    org = directory_org("Alpha Net", "alpha", security="none")
    bench.put("mods-enabled/ldap_org%d" % org.id, "old module\n")
    before = {n: (bench.raddb / n).read_bytes() for n in bench.names()}
    bench.set(check_rc=1, check_output="".join("line %d\n" % i for i in range(1, 26)) + "\n\n")
    lines, code = bench.run("--apply")
    assert lines[lines.index("FreeRADIUS config check output (last 20 lines):") - 1:] == (
        [""] + ["FreeRADIUS config check output (last 20 lines):"] + ["  line %d" % i for i in range(6, 26)] + [
            "", "<err>The new configuration failed FreeRADIUS's own check, so the old files were put back.", "",
            "The router list has changed since FreeRADIUS last started, so restarting it.",
            "<ok>FreeRADIUS is running with the current router list."])
    assert code == 3
    # The old files are back; the policies that were missing are those for no directory.
    before.update({dorvanth.SELECT_POLICY: dorvanth.render_select_policy(set()).encode(),
                   dorvanth.AUTH_POLICY: dorvanth.render_auth_policy(set()).encode()})
    assert {n: (bench.raddb / n).read_bytes() for n in bench.names()} == before
    assert bench.calls()[0] == "check -XC -d " + str(bench.raddb)

    # The check passes but FreeRADIUS does not come back: rollback, a second restart, exit 1.
    bench.set(check_rc=0, active=3)
    lines, code = bench.run("--apply")
    assert lines[-2:] == [
        "<err>FreeRADIUS did not start with the new configuration, so the old files were put back and it was restarted.",
        "<err>FreeRADIUS is NOT running after the restart."]
    assert code == 1
    # FreeRADIUS is not running even on the old files: the installation stays on record as
    # unfinished, so the next run restarts again.
    assert (bench.raddb / dorvanth.JOURNAL).exists()
    assert {n: (bench.raddb / n).read_bytes() for n in bench.names() if n != dorvanth.JOURNAL} == before
    assert [c for c in bench.calls() if "restart" in c] == ["systemctl restart test-radius"] * 2
    assert bench.sleeps == [3, 3, 3]
    assert json.loads(bench.status.read_text())["install"]["ok"] is False


def test_refused_check_with_no_output_writes_the_heading_alone(bench):
    directory_org("Alpha Net", "alpha")
    bench.set(check_rc=1, check_output="")
    lines, code = bench.run("--apply")
    i = lines.index("FreeRADIUS config check output (last 20 lines):")
    assert lines[i - 1:i + 3] == ["", "FreeRADIUS config check output (last 20 lines):", "",
                                  "<err>The new configuration failed FreeRADIUS's own check, so the old files were put back."]


@pytest.mark.skipif(os.geteuid() != 0, reason="a failed change of group is silent when not run as root")
def test_a_group_that_does_not_exist_fails_the_installation_as_root(bench, monkeypatch):
    org = directory_org("Alpha Net", "alpha")
    monkeypatch.setenv("QUORVANE_FR_GROUP", "no-such-group")
    lines, code = bench.run("--apply")
    assert "<err>The new files could not be given to the FreeRADIUS group 'no-such-group', so the old files were put " \
           "back. Check QUORVANE_FR_GROUP." in lines
    assert code == 3
    assert bench.names() == [dorvanth.AUTH_POLICY, dorvanth.SELECT_POLICY]  # the policies for no directory
    assert not any(c.startswith("check") for c in bench.calls())
    assert json.loads(bench.status.read_text())["organizations"][str(org.id)]["ok"] is True


def test_configuration_directory_options(bench, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    lines, _ = bench.run(raddb="raddb/./")
    assert "  %s/policy.d/ldap_backend_select" % (tmp_path / "raddb") in lines  # made absolute
    monkeypatch.setenv("QUORVANE_RADDB_DIR", str(tmp_path / "from-env"))
    out = SimpleNamespace(lines=[])
    call_command("bastrovel", stdout=SimpleNamespace(write=out.lines.append, flush=lambda: None))
    assert any(str(tmp_path / "from-env") in line for line in out.lines)
    monkeypatch.delenv("QUORVANE_RADDB_DIR")
    out.lines.clear()
    call_command("bastrovel", stdout=SimpleNamespace(write=out.lines.append, flush=lambda: None))
    assert any("/etc/raddb/policy.d/ldap_backend_select" in line for line in out.lines)


def test_status_file_escapes_and_a_directory_that_cannot_be_made(bench, monkeypatch):
    org = directory_org("Alpha Net", "alpha")
    bench.results[org.id] = (False, "The directory test failed: caf\u00e9 \u2603")
    bench.run("--apply")
    text = bench.status.read_text()
    assert '"message": "The directory test failed: caf\\u00e9 \\u2603"' in text and not text.endswith("\n")
    blocker = Path(bench.dir / "blocker")
    blocker.write_text("")
    monkeypatch.setattr(bastrovel, "STATUS_FILE", str(blocker / "state" / "ldap-status.json"))
    lines, code = bench.run("--apply")
    assert code == 3 and lines[-1] == "Router list unchanged since FreeRADIUS last started - no restart needed."


def test_command_interface():
    cmd = bastrovel.Command()
    assert cmd.help == "Generate FreeRADIUS LDAP configuration from Organizations' saved settings."
    parser = cmd.create_parser("manage.py", "bastrovel")
    actions = {a.dest: a for a in parser._actions}
    assert actions["apply"].help == "Install the files and restart FreeRADIUS. Without this, only report."
    assert actions["raddb_dir"].help == "FreeRADIUS config directory."
    assert bastrovel.STATUS_FILE == "/var/lib/quorvane/ldap-status.json"
