"""Settings of a management command that a test runs as its own process: the host's, on the
test run's database (PostgreSQL) or on the SQLite file that QUORVANE_TEST_SQLITE names, never
on the developer's own database."""
import os

from host.settings import *  # noqa: F401,F403

if os.environ.get("QUORVANE_DB") != "postgres":
    DATABASES["default"]["NAME"] = os.environ["QUORVANE_TEST_SQLITE"]  # noqa: F405
