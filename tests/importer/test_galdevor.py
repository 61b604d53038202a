"""The move-file import command: where the passphrase comes from, what reaches the import, what
the operator sees, and how each bad move file ends (as the command line shows it)."""
import io
import os
import subprocess
import sys
import time
from types import SimpleNamespace

import pytest
from django.core.management import CommandError, call_command

from apps.accounts.models import Organization
from apps.audit.models import AuditEvent
from apps.importer import bundle
from apps.importer.management.commands import galdevor
from apps.subscribers.models import Subscriber
from tests.conftest import command_lines

PASSPHRASE = "move it"
ROOT_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(ROOT_DIR, "tests", "importer", "sample")


def sample_tables():
    tables = {name[:-4]: open(os.path.join(SAMPLE, "tables", name), "rb").read()
              for name in os.listdir(os.path.join(SAMPLE, "tables"))}
    return tables, open(os.path.join(SAMPLE, "clients.tsv"), "rb").read()


@pytest.fixture
def move_file(tmp_path):
    tables, clients = sample_tables()
    path = str(tmp_path / "old.qvmove")
    bundle.write(path, PASSPHRASE, tables, clients=clients, facts={"server": "radius-old"}, cost=10)
    return path


@pytest.fixture
def calls(monkeypatch):
    """Puts recording doubles in place of the reader and the import."""
    seen = SimpleNamespace(read=[], imports=[], stdin=None)
    opened = object()

    def read(path, passphrase):
        seen.read.append((path, passphrase))
        return opened

    def do_import(*args, **kwargs):
        seen.imports.append((args, kwargs))
        return {"organization": args[1], "plans": 4, "subscribers": 120, "routers": 2, "warnings": seen.warnings}

    seen.opened, seen.warnings = opened, []
    monkeypatch.setattr(galdevor, "bundle", SimpleNamespace(read=read, MoveFileError=bundle.MoveFileError))
    monkeypatch.setattr(galdevor, "commit", SimpleNamespace(do_import=do_import))
    monkeypatch.delenv("IMPORT_PASSPHRASE", raising=False)
    return seen


@pytest.mark.django_db
def test_a_move_file_becomes_an_organization(move_file, tenants):
    lines = command_lines("galdevor", move_file, "--org-name", "North", "--passphrase", PASSPHRASE,
                          "--owner", "olivia", "--customers-as-details")
    assert lines == ["Imported into Organization 'North': 4 subscribers, 2 plans, 2 routers."]
    org = Organization.objects.get(name="North")
    assert org.memberships.get().user == tenants.owner
    assert Subscriber.objects.get(username="alice").full_name == "Alice Example"
    event = AuditEvent.objects.get(organization=org, event="import.completed")
    assert (event.actor_name, event.actor_kind) == ("the importer", AuditEvent.ActorKind.SYSTEM)
    assert event.summary == "Imported 4 subscribers, 2 plans and 2 routers from radius-old"


def test_the_summary_and_one_note_per_warning(calls):
    assert command_lines("galdevor", "f.qvmove", "--org-name", "North", "--passphrase", "p") == [
        "Imported into Organization 'North': 120 subscribers, 4 plans, 2 routers."]
    calls.warnings = ["Plan a: one", "User b: two"]
    assert command_lines("galdevor", "f.qvmove", "--org-name", "North", "--passphrase", "p")[1:] == [
        "  note: Plan a: one", "  note: User b: two"]


@pytest.mark.parametrize("option, env, stdin, passphrase, left", [
    (" p w ", "from-env", "from-stdin\n", " p w ", "from-stdin\n"),
    ("", "from-env", "from-stdin\n", "from-env", "from-stdin\n"),
    (None, "", "typed \r\nsecond line\n", "typed \r", "second line\n"),
    (None, None, "last line without LF", "last line without LF", ""),
])
def test_where_the_passphrase_comes_from(calls, monkeypatch, option, env, stdin, passphrase, left):
    if env is not None:
        monkeypatch.setenv("IMPORT_PASSPHRASE", env)
    monkeypatch.setattr(sys, "stdin", io.StringIO(stdin))
    args = ["f.qvmove", "--org-name", "North"] + ([] if option is None else ["--passphrase", option])
    command_lines("galdevor", *args)
    assert calls.read == [("f.qvmove", passphrase)]
    assert sys.stdin.read() == left


@pytest.mark.parametrize("stdin", ["", "\n"])
def test_no_passphrase_anywhere(calls, monkeypatch, stdin):
    monkeypatch.setenv("IMPORT_PASSPHRASE", "")
    monkeypatch.setattr(sys, "stdin", io.StringIO(stdin))
    with pytest.raises(CommandError, match=r"^No passphrase given \(use --passphrase, \$IMPORT_PASSPHRASE, or stdin\)\.$"):
        call_command("galdevor", "f.qvmove", "--org-name", "North")
    assert calls.read == []


@pytest.mark.parametrize("argv, keep, details", [
    ([], True, False),
    (["--drop-plan-class"], False, False),
    (["--customers-as-details", "--owner", ""], True, True),
])
def test_what_reaches_the_import(calls, argv, keep, details):
    command_lines("galdevor", "f.qvmove", "--org-name", " North ", "--passphrase", "p", *argv)
    assert calls.imports == [((calls.opened, " North "), {"keep_plan_class": keep, "customers_as_details": details,
                                                         "owner": None})]


@pytest.mark.parametrize("name", ["", "   ", "\t\u2003"])
def test_a_blank_organization_name_is_refused(calls, name):
    with pytest.raises(CommandError, match="^The new Organization needs a name: --org-name must not be blank.$"):
        call_command("galdevor", "f.qvmove", "--org-name", name, "--passphrase", "p")
    assert calls.read == [] and calls.imports == []


@pytest.mark.django_db
def test_the_owner_is_looked_up_after_reading(move_file, calls, monkeypatch):
    monkeypatch.setattr(galdevor, "bundle", bundle)
    with pytest.raises(CommandError, match="^Wrong passphrase for the move file "):
        call_command("galdevor", move_file, "--org-name", "North", "--passphrase", "wrong", "--owner", "ghost")
    with pytest.raises(CommandError, match="^No such user: ghost$"):
        call_command("galdevor", move_file, "--org-name", "North", "--passphrase", PASSPHRASE, "--owner", "ghost")
    assert calls.imports == []


def test_other_reader_errors_pass_unchanged(calls, monkeypatch):
    def read(path, passphrase):
        raise KeyError("inside the reader")

    monkeypatch.setattr(galdevor, "bundle", SimpleNamespace(read=read, MoveFileError=bundle.MoveFileError))
    with pytest.raises(KeyError):
        call_command("galdevor", "f.qvmove", "--org-name", "North", "--passphrase", "p")


def manage(*args, input=None, env=None):
    return subprocess.run([sys.executable, os.path.join(ROOT_DIR, "manage.py"), "galdevor", *args],
                          input=input, capture_output=True, text=True, cwd=ROOT_DIR,
                          env={**os.environ, **(env or {})}, timeout=60)


def _broken(path, how):
    data = open(path, "rb").read()
    open(path, "wb").write(how(data))
    return path


@pytest.mark.parametrize("make, passphrase, message", [
    (lambda p: p + ".missing", PASSPHRASE, "There is no move file at {p}."),
    (lambda p: _broken(p, lambda d: d[: len(d) // 2]), PASSPHRASE, "The move file {p} is truncated."),
    (lambda p: _broken(p, lambda d: b"id\tusername\n1\tann\n"), PASSPHRASE, "{p} is not a move file."),
    (lambda p: p, "not the passphrase", "Wrong passphrase for the move file {p}."),
])
def test_bad_move_files_on_the_command_line(move_file, make, passphrase, message):
    path = make(move_file)
    r = manage(path, "--org-name", "North", input=passphrase + "\n", env={"IMPORT_PASSPHRASE": ""})
    assert r.returncode == 1
    assert r.stderr == "CommandError: " + message.format(p=path) + "\n"
    assert r.stdout == ""


@pytest.mark.django_db
@pytest.mark.parametrize("tables, facts, message", [
    ({"radcheck": "username\tattribute\top\tvalue\nann\tCleartext-Password\t:=\t" + "x" * 300 + "\n"}, {},
     "The Cleartext-Password value of subscriber ann is refused: Values longer than 253 bytes are not allowed."),
    ({"radcheck": "username\tattribute\top\tvalue\nann\tCleartext-Password\t:=\t" + "x" * 70000 + "\n"}, {},
     "The table radcheck in the move file holds a value longer than 65536 characters."),
    ({}, b'{"nested": ' + b"[" * 100000 + b"]" * 100000 + b"}",
     "The facts.json of the move file {p} nests deeper than 32 levels."),
])
def test_what_the_import_refuses_ends_in_a_command_error(tmp_path, tables, facts, message):
    path = str(tmp_path / "refused.qvmove")
    bundle.write(path, PASSPHRASE, tables, facts=facts, cost=10)
    with pytest.raises(CommandError) as e:
        call_command("galdevor", path, "--org-name", "Refused", "--passphrase", PASSPHRASE)
    assert str(e.value) == message.format(p=path)
    assert not Organization.objects.filter(name="Refused").exists()


def test_the_command_line_requires_a_file_and_a_name():
    r = manage("--passphrase", "x")
    assert r.returncode == 2 and "the following arguments are required: move_file, --org-name" in r.stderr


def _echo_is_off(pid):
    """Whether the terminal on standard input of `pid` has echo turned off."""
    import termios

    try:
        tty = os.readlink("/proc/%d/fd/0" % pid)
        fd = os.open(tty, os.O_RDONLY | os.O_NOCTTY)
    except OSError:
        return False
    try:
        return not termios.tcgetattr(fd)[3] & termios.ECHO
    finally:
        os.close(fd)


def _command_pid(parent):
    """The galdevor process among the descendants of `parent`."""
    pending = [parent]
    while pending:
        pid = pending.pop()
        try:
            if b"galdevor" in open("/proc/%d/cmdline" % pid, "rb").read() and b"python" in open(
                    "/proc/%d/comm" % pid, "rb").read():
                return pid
            for task in os.listdir("/proc/%d/task" % pid):
                pending += [int(c) for c in open("/proc/%d/task/%s/children" % (pid, task)).read().split()]
        except OSError:
            continue
    return None


def test_a_passphrase_typed_at_a_terminal_is_not_echoed(move_file):
    """Under a real terminal (util-linux `script`), the typed line reaches the reader (it answers
    "wrong passphrase", not "no passphrase") and never shows on the terminal."""
    import shutil

    from tests.peers import missing

    if not shutil.which("script"):
        missing("needs script (package bsdutils)")
    typed = "typed-secret-4711"
    command = " ".join([sys.executable, os.path.join(ROOT_DIR, "manage.py"), "galdevor", move_file,
                        "--org-name", "North"])
    env = {k: v for k, v in os.environ.items() if k != "IMPORT_PASSPHRASE"}
    proc = subprocess.Popen(["script", "-qfec", command, "/dev/null"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=ROOT_DIR, env=env)
    try:
        deadline = time.monotonic() + 30
        pid = None
        while time.monotonic() < deadline and not (pid and _echo_is_off(pid)):
            pid = pid or _command_pid(proc.pid)
            time.sleep(0.05)
        assert pid and _echo_is_off(pid), "the command never turned echo off"
        out, _ = proc.communicate(typed.encode() + b"\n", timeout=60)
    finally:
        proc.kill()
    text = out.decode(errors="replace")
    assert "Wrong passphrase for the move file" in text
    assert typed not in text
