"""Fixtures that start real programs on 127.0.0.1 (FreeRADIUS, PostgreSQL, SMTP, Chromium, ...).

A fixture whose program is not installed calls `missing(...)`: on a developer's machine the test
is skipped; under CI (`REQUIRE_PEERS=1`, set by `.ci/run`) it fails, so a broken install step can
never read as green.
"""
import os

import pytest


def required():
    """Whether a missing program fails the test instead of skipping it."""
    return os.environ.get("REQUIRE_PEERS", "") not in ("", "0")


def missing(reason):
    if required():
        pytest.fail("missing peer: " + reason, pytrace=False)
    pytest.skip(reason)


# --- tests that only PostgreSQL can run, and the check that no skip hides a test under CI ---

POSTGRES = "needs PostgreSQL"


def needs_postgres(why="tools/with-postgres"):
    """Skips the test unless the database is PostgreSQL.

    Only for tests marked `@pytest.mark.postgres`, which the PostgreSQL run (`make test-pg`)
    runs again; the SQLite run has no PostgreSQL, so there this stays a plain skip."""
    if not _on_postgres():
        pytest.skip("%s (%s)" % (POSTGRES, why))


def _on_postgres():
    try:
        from django.db import connection

        return connection.vendor == "postgresql"
    except Exception:  # Django not set up: no database at all
        return False


def _skip_reason(report):
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    return reason[len("Skipped: "):] if reason.startswith("Skipped: ") else reason


def hidden_by_skip(item, report):
    """Why a skipped test's report must read as a failure, or None when the skip may stand.

    A "needs PostgreSQL" skip on a test without the postgres marker always fails (no run would
    ever run that test). Under REQUIRE_PEERS the only skip left standing is "needs PostgreSQL"
    on a run whose database is not PostgreSQL: a missing program, a skipif on the machine or a
    database test that did not run on PostgreSQL means the install or the run is broken."""
    if not report.skipped or hasattr(report, "wasxfail"):
        return None
    reason = _skip_reason(report)
    for_postgres = reason.startswith(POSTGRES)
    if for_postgres and item.get_closest_marker("postgres") is None:
        return "a test that needs PostgreSQL must be marked postgres, or no run runs it: " + reason
    if not required():
        return None
    if for_postgres and not _on_postgres():
        return None
    return "skipped under REQUIRE_PEERS=1: " + reason


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    why = hidden_by_skip(item, report)
    if why:
        report.outcome, report.longrepr = "failed", why


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    report = (yield).get_result()
    if report.skipped and required():
        report.outcome = "failed"
        report.longrepr = "skipped under REQUIRE_PEERS=1: %s" % (_skip_reason(report),)
