"""Helpers for the cluster tests: child processes that act as other nodes.

A node is a separate `/usr/bin/python3` process on the same database (on PostgreSQL, the test
database pytest-django made), optionally under its own host name (`unshare --uts`) and with its
own reload marker paths (tests.cluster.node_settings reads them from the environment).
"""
import os
import select
import shutil
import subprocess
import textwrap
import time
from pathlib import Path

import pytest
from django.db import connection

from tests.clock import real_time
from tests.peers import missing, needs_postgres  # noqa: F401 (needs_postgres: used by the tests)

ROOT = Path(__file__).resolve().parents[2]
PYTHON = "/usr/bin/python3"

# Prologue of every node script: set Django up on the shared database.
SETUP = "import django; django.setup()\n"


def node_env(marker=None, applied=None, **extra):
    env = dict(os.environ)
    env["DJANGO_SETTINGS_MODULE"] = "tests.cluster.node_settings"
    env["PYTHONPATH"] = str(ROOT)
    if connection.vendor == "postgresql":
        env["QUORVANE_DB"] = "postgres"
        env["QUORVANE_DB_NAME"] = connection.settings_dict["NAME"]
    if marker is not None:
        env["QUORVANE_TEST_RELOAD_MARKER"] = str(marker)
    if applied is not None:
        env["QUORVANE_TEST_RELOAD_APPLIED"] = str(applied)
    env.update(extra)
    return env


FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def clock_env(moment):
    """Environment for a node whose clock reads `moment` (an aware datetime) now and runs on from
    there (Debian's libfaketime, as an offset: nodes started at different times stay in step)."""
    if not os.path.exists(FAKETIME_LIB):
        missing("needs libfaketime (package faketime)")
    offset = int(real_time() - moment.timestamp())
    return {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME": "%+d" % -offset, "FAKETIME_DONT_FAKE_MONOTONIC": "1"}


def can_set_hostname():
    if not shutil.which("unshare") or os.geteuid() != 0:
        return False
    probe = subprocess.run(["unshare", "--uts", "hostname", "probe-node"], capture_output=True)
    return probe.returncode == 0


def node_argv(argv, hostname=None):
    """argv run as a node; under its own UTS namespace and host name when one is given."""
    if hostname is None:
        return list(argv)
    # hostname and exec in one shell so the name applies to the node process only.
    return ["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', hostname] + list(argv)


def script_argv(code):
    return [PYTHON, "-c", SETUP + textwrap.dedent(code)]


def run_node(argv, env, hostname=None, timeout=60):
    return subprocess.run(node_argv(argv, hostname), env=env, cwd=ROOT, capture_output=True, text=True,
                          timeout=timeout)


def start_node(argv, env, hostname=None, pass_fds=()):
    return subprocess.Popen(node_argv(argv, hostname), env=env, cwd=ROOT, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, pass_fds=pass_fds)


# Prologue of a node script run by run_in_rounds: `meet(r)` returns once every node is ready for
# round r. The node says it is ready with one byte on the shared pipe, then reads round r's own
# pipe, which returns (at its end) when the test closes that pipe's write end: one close wakes
# every waiting node at once.
MEET = """
import os, sys
_ready, *_rounds = (int(fd) for fd in sys.argv.pop(1).split(","))
def meet(r):
    os.write(_ready, b".")
    os.read(_rounds[r], 1)
"""


def run_in_rounds(code, node_args, rounds, env, timeout=300):
    """Runs one node per entry of node_args (its arguments after the script), with a barrier
    per round: every node calls meet(r) before it acts in round r, and round r is opened only
    once all of them are waiting in it, so their actions reach the database together. A node
    starts round r+1 only after its own round r, so every node has finished round r-1 when
    round r opens. Returns each node's (stdout, stderr); fails when a node fails or a round
    cannot be reached within `timeout` seconds in all."""
    ready_r, ready_w = os.pipe()
    gates = [os.pipe() for _ in range(rounds)]
    child_fds = [ready_w] + [r for r, _ in gates]
    argv = script_argv(MEET + textwrap.dedent(code)) + [",".join(map(str, child_fds))]
    procs = []
    try:
        for args in node_args:
            procs.append(start_node(argv + list(args), env, pass_fds=child_fds))
        for fd in child_fds:  # the nodes hold their ends; the test only reads and closes
            os.close(fd)
        child_fds = []
        deadline = time.monotonic() + timeout
        for r in range(rounds):
            waiting = 0
            while waiting < len(procs):
                ended = [p for p in procs if p.poll() is not None]
                assert not ended, "a node ended before round %d: %s" % (r, ended[0].communicate()[1])
                assert time.monotonic() < deadline, "round %d: %d of %d nodes ready" % (r, waiting, len(procs))
                if select.select([ready_r], [], [], 0.2)[0]:
                    waiting += len(os.read(ready_r, len(procs) - waiting))
            os.close(gates[r][1])
            gates[r] = (gates[r][0], None)
        outputs = []
        for p in procs:
            out, err = p.communicate(timeout=max(1.0, deadline - time.monotonic()))
            assert p.returncode == 0, err
            outputs.append((out, err))
        return outputs
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.communicate()
        for fd in child_fds + [ready_r] + [w for _, w in gates if w is not None]:
            os.close(fd)


@pytest.fixture
def hostnames():
    if not can_set_hostname():
        missing("needs root and unshare --uts (package util-linux) to give nodes their own host names")
