"""Two nodes on one database: a reload requested on one reaches the other through its corventa."""
import pytest

from .conftest import PYTHON, can_set_hostname, needs_postgres, node_env, run_node, script_argv

pytestmark = [pytest.mark.postgres, pytest.mark.django_db(transaction=True)]

REQUEST = script_argv("""
    import socket
    from apps.radius.reload import request_radius_reload
    print(socket.gethostname(), request_radius_reload())
""")
CORVENTA = [PYTHON, "manage.py", "corventa"]
FAILED = "Could not apply the cluster reload on this node; see the warning from apps.radius.reload."


class Node:
    def __init__(self, name, base):
        self.name = name if can_set_hostname() else None
        self.dir = base / name
        self.dir.mkdir()
        self.marker = self.dir / "radius-reload"
        self.applied = self.dir / "radius-reload-applied"
        self.env = node_env(marker=self.marker, applied=self.applied)

    def run(self, argv):
        return run_node(argv, self.env, hostname=self.name)

    def corventa(self):
        done = self.run(CORVENTA)
        assert done.returncode == 0, done.stderr
        return done.stdout

    def mtime(self):
        return self.marker.stat().st_mtime_ns


def test_a_request_on_one_node_reaches_the_other_once(tmp_path):
    needs_postgres()
    a, b = Node("node-a", tmp_path), Node("node-b", tmp_path)

    requested = a.run(REQUEST)
    assert requested.returncode == 0, requested.stderr
    assert requested.stdout.split()[-1] == "True"
    if a.name:
        assert requested.stdout.split()[0] == "node-a"
    assert a.applied.read_text() == "1" and a.marker.exists()
    assert not b.marker.exists()

    assert b.corventa() == "Signalled local FreeRADIUS reload for version 1.\n"
    assert b.applied.read_text() == "1"
    signalled = b.mtime()
    # Each node is signalled once for the version, not twice.
    assert b.corventa() == "No pending reload for this node.\n"
    assert b.mtime() == signalled
    a_signalled = a.mtime()
    assert a.corventa() == "No pending reload for this node.\n"
    assert a.mtime() == a_signalled


def test_a_node_that_cannot_apply_a_pending_reload_fails_until_it_can(tmp_path):
    needs_postgres()
    a, b = Node("node-a", tmp_path), Node("node-b", tmp_path)
    assert a.run(REQUEST).stdout.split()[-1] == "True"
    b.dir.rmdir()  # B's marker directory is gone

    failed = b.run(CORVENTA)
    assert failed.returncode == 1
    assert failed.stdout == ""
    assert FAILED in failed.stderr
    assert "Could not signal FreeRADIUS to reload" in failed.stderr  # the logged warning

    b.dir.mkdir()
    assert b.corventa() == "Signalled local FreeRADIUS reload for version 1.\n"
    assert b.applied.read_text() == "1"
