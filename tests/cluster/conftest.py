"""Helpers for the cluster tests: child processes that act as other nodes.

A node is a separate `/usr/bin/python3` process on the same database (on PostgreSQL, the test
database pytest-django made), optionally under its own host name (`unshare --uts`) and with its
own reload marker paths (tests.cluster.node_settings reads them from the environment).
"""
import os
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest
from django.db import connection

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


def start_node(argv, env, hostname=None):
    return subprocess.Popen(node_argv(argv, hostname), env=env, cwd=ROOT, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.fixture
def hostnames():
    if not can_set_hostname():
        missing("needs root and unshare --uts (package util-linux) to give nodes their own host names")
