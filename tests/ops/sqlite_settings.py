"""Settings of a child process of the operations tests: the host's, on the SQLite file that
QUORVANE_TEST_SQLITE names, opened as the host opens its own (the backup script needs a
database file of its own)."""
import os

from host.settings import *  # noqa: F401,F403
from host.settings import sqlite_database

DATABASES = {"default": dict(sqlite_database(os.environ["QUORVANE_TEST_SQLITE"]), ATOMIC_REQUESTS=False)}

if "QUORVANE_TEST_RELOAD_MARKER" in os.environ:
    RADIUS_RELOAD_MARKER = os.environ["QUORVANE_TEST_RELOAD_MARKER"]
if "QUORVANE_TEST_RELOAD_APPLIED" in os.environ:
    RADIUS_RELOAD_APPLIED_MARKER = os.environ["QUORVANE_TEST_RELOAD_APPLIED"]
if "QUORVANE_TEST_JOB_LEASE_SECONDS" in os.environ:  # a lease shorter than the test's ticks
    JOB_LEASE_SECONDS = float(os.environ["QUORVANE_TEST_JOB_LEASE_SECONDS"])
