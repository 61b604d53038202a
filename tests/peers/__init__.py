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
