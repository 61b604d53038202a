"""The router-list fingerprint and its state file."""
import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

from apps.radius import kivrantel
from tests.peers import missing

from .conftest import PYTHON, ROOT

EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
FP = "0123456789abcdef" * 4


def reference(rows):
    """What the fingerprint is defined as, with the host's own JSON writer and hash."""
    lines = sorted(json.dumps([None if v is None else str(v) for v in row]) for row in rows)
    return hashlib.sha256("\n".join(lines).encode("utf-8")).hexdigest()


ROUTER = (1, "10.0.0.1", "core-1", "mikrotik", "s3cret", None)
ROUTERS = [
    ROUTER,
    (2, "10.0.0.2", "Zürich Süd", "other", 'a"b\\c\n\t\x7f\x00', ""),
    (3, "2001:db8::1", "\U0001F4E1 mast", "cisco", "\ud800lone", "radius-b"),
]


@pytest.mark.parametrize("rows", [[], [ROUTER], ROUTERS, ROUTERS[::-1], [ROUTER, ROUTER], [()]])
def test_fingerprint_is_the_digest_of_the_sorted_lines(rows):
    fp = kivrantel.clients_fingerprint(rows)
    assert fp == reference(rows)
    assert len(fp) == 64 and set(fp) <= set("0123456789abcdef")


def test_fingerprint_properties():
    assert kivrantel.clients_fingerprint([]) == EMPTY
    assert kivrantel.clients_fingerprint(iter(ROUTERS)) == kivrantel.clients_fingerprint(ROUTERS[::-1])
    changed = [ROUTERS[0], ROUTERS[1][:4] + ("new secret",) + ROUTERS[1][5:], ROUTERS[2]]
    assert kivrantel.clients_fingerprint(changed) != kivrantel.clients_fingerprint(ROUTERS)
    assert kivrantel.clients_fingerprint([ROUTER[:5] + ("",)]) != kivrantel.clients_fingerprint([ROUTER])
    assert kivrantel.clients_fingerprint([(7,)]) == kivrantel.clients_fingerprint([("7",)])
    assert kivrantel.clients_fingerprint([ROUTER, ROUTER]) != kivrantel.clients_fingerprint([ROUTER])
    with pytest.raises(TypeError):
        kivrantel.clients_fingerprint([1])


@pytest.mark.django_db
def test_fingerprint_of_the_router_records(make_nas):
    assert kivrantel.CLIENT_COLUMNS == ("id", "nasname", "shortname", "type", "secret", "server")
    from apps.radius.models import Nas

    def current():
        return kivrantel.clients_fingerprint(Nas.objects.values_list(*kivrantel.CLIENT_COLUMNS))

    assert current() == EMPTY
    nas = make_nas(shortname="Mast Nørd")
    make_nas(nasname="127.0.0.2")
    first = current()
    assert first == reference(Nas.objects.values_list(*kivrantel.CLIENT_COLUMNS))
    nas.secret = "rotated"
    nas.save()
    assert current() != first


@pytest.mark.parametrize(
    "content, recorded",
    [
        (FP + "\n", FP),
        (FP + "\r\n", FP),
        ("  " + FP + "\t ", FP),
        (FP[:-1], None),
        (FP + "0", None),
        (FP.upper(), None),
        (FP[:-1] + "g", None),
        ("", None),
        (b"\xff" + FP.encode(), None),  # not valid text: no record (a restart), not an error
        (FP.encode() + b"\n\x80", None),
    ],
)
def test_read_recorded(tmp_path, content, recorded):
    path = tmp_path / "clients-fingerprint"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    assert kivrantel.read_recorded(path) == recorded
    assert kivrantel.read_recorded(path=str(path)) == recorded


def test_read_recorded_without_a_readable_file(tmp_path):
    assert kivrantel.read_recorded(tmp_path / "missing") is None
    assert kivrantel.read_recorded(tmp_path) is None  # a directory
    assert kivrantel.STATE_FILE == Path("/var/lib/quorvane/clients-fingerprint")


def test_record_makes_the_directory_and_a_private_file(tmp_path):
    path = tmp_path / "new" / "dir" / "clients-fingerprint"
    assert kivrantel.record(FP, path) is True
    assert path.read_bytes() == (FP + "\n").encode()
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert os.listdir(path.parent) == ["clients-fingerprint"]
    assert kivrantel.read_recorded(path) == FP
    # Replacing a world-readable record also gives 0600, and the content is the new one.
    os.chmod(path, 0o644)
    other = "f" * 64
    assert kivrantel.record(fingerprint=other, path=str(path)) is True
    assert (path.read_text(), stat.S_IMODE(path.stat().st_mode)) == (other + "\n", 0o600)


def test_record_failures_keep_the_previous_record(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    assert kivrantel.record(FP, blocker / "sub" / "clients-fingerprint") is False
    path = tmp_path / "clients-fingerprint"
    assert kivrantel.record(FP, path) is True
    (tmp_path / "clients-fingerprint.tmp").mkdir()  # the temporary file cannot be written
    assert kivrantel.record("f" * 64, path) is False
    assert kivrantel.read_recorded(path) == FP
    with pytest.raises(TypeError):
        kivrantel.record(12, path)
    with pytest.raises(TypeError):
        kivrantel.record(FP, None)


@pytest.mark.parametrize("recorded, current, needed", [(None, FP, True), (None, None, True), (FP, FP, False),
                                                        (FP, "f" * 64, True)])
def test_restart_needed(recorded, current, needed):
    assert kivrantel.restart_needed(recorded, current) is needed
    assert kivrantel.restart_needed(recorded=recorded, current=current) is needed


def can_trace():
    if not shutil.which("strace"):
        return False
    return subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True).returncode == 0


TWO_RECORDS = """
import sys
from apps.radius.kivrantel import record
path, a, b = sys.argv[1:]
assert record(a, path)
record(b, path)
"""


@pytest.mark.parametrize("syscall", ["openat", "write", "fchmod", "close", "rename"])
def test_a_writer_killed_at_each_step_of_a_write_leaves_the_old_record(tmp_path, syscall):
    """strace kills the writer (SIGKILL) as it enters the named system call on the temporary file
    for the second time, that is, in the middle of writing the second record: the first stays
    whole, and the next writer replaces the stale temporary file and completes."""
    if not can_trace():
        missing("needs strace (package strace), allowed to trace its child, to kill the writer at a "
                "chosen system call")
    path, tmp = tmp_path / "clients-fingerprint", tmp_path / "clients-fingerprint.tmp"
    a, b = "a" * 64, "b" * 64
    run = subprocess.run(
        ["strace", "-f", "-qq", "-o", "/dev/null", "-P", str(tmp), "-e", "trace=" + syscall,
         "-e", "inject=%s:signal=SIGKILL:when=2" % syscall, PYTHON, "-c", TWO_RECORDS, str(path), a, b],
        env=dict(os.environ, PYTHONPATH=str(ROOT)), cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert run.returncode == -signal.SIGKILL, run.stderr
    assert path.read_bytes() == (a + "\n").encode()
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert kivrantel.read_recorded(path) == a
    assert kivrantel.record(b, path) is True
    assert kivrantel.read_recorded(path) == b and not tmp.exists()


WRITER = """
import sys
from apps.radius.kivrantel import record
path, a, b = sys.argv[1:]
while True:
    assert record(a, path) and record(b, path)
"""


def test_readers_see_only_whole_records_while_a_writer_runs_and_dies(tmp_path):
    path = tmp_path / "clients-fingerprint"
    a, b = "a" * 64, "b" * 64
    child = subprocess.Popen([PYTHON, "-c", WRITER, str(path), a, b], env=dict(os.environ, PYTHONPATH=str(ROOT)),
                             cwd=ROOT, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while not path.exists():
            assert child.poll() is None, child.stderr.read()
            assert time.monotonic() < deadline, "the writer wrote no first record"
            time.sleep(0.002)
        seen = {kivrantel.read_recorded(path) for _ in range(2000)}
        assert seen <= {a, b} and seen, seen
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stderr.close()
    assert child.returncode == -signal.SIGKILL
    assert path.read_bytes() in ((a + "\n").encode(), (b + "\n").encode())
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
