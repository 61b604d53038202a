"""Under REQUIRE_PEERS=1 (CI) no skip can hide a test: a run that skipped anything but the
PostgreSQL-only tests on SQLite ends red. Each case runs pytest on a small test file in a child
process, with the project's settings and the check loaded as they are for the real suite."""
import os
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

PROBES = '''
import pytest
from tests.peers import missing, needs_postgres


@pytest.fixture
def peer():
    missing("needs a program")


def test_missing_program(peer):
    pass


@pytest.mark.skipif(True, reason="needs a tool")
def test_skipif_on_the_machine():
    pass


def test_plain_skip():
    pytest.skip("not today")


@pytest.mark.postgres
def test_postgres_only():
    needs_postgres()


@pytest.mark.postgres
def test_postgres_skip_on_any_database():
    pytest.skip("needs PostgreSQL (but skipped even there)")


def test_postgres_only_without_the_marker():
    needs_postgres()


@pytest.mark.xfail(reason="known fault", strict=True)
def test_expected_failure():
    assert False


def test_passes():
    pass
'''

NAMES = ["test_missing_program", "test_skipif_on_the_machine", "test_plain_skip", "test_postgres_only",
         "test_postgres_skip_on_any_database", "test_postgres_only_without_the_marker", "test_expected_failure",
         "test_passes"]
S, F, P, X = "skipped", "failed", "passed", "xfailed"


@pytest.mark.parametrize("require, database, outcomes", [
    # A developer's machine: what is missing is skipped. A PostgreSQL-only test without the
    # marker fails where it would skip: the PostgreSQL run, which selects the marker, would
    # never run it.
    ("", "sqlite", [S, S, S, S, S, F, X, P]),
    ("0", "postgres", [S, S, S, P, S, P, X, P]),
    # CI: on SQLite only the PostgreSQL-only tests may skip; on PostgreSQL nothing may.
    ("1", "sqlite", [F, F, F, S, S, F, X, P]),
    ("1", "postgres", [F, F, F, P, F, P, X, P]),
])
def test_what_a_run_may_skip(tmp_path, require, database, outcomes):
    run, report = run_probes(tmp_path, PROBES, require, database)
    assert run.returncode == (1 if F in outcomes else 0), run.stdout + run.stderr
    assert dict(zip(NAMES, outcomes)) == outcomes_of(report), run.stdout


@pytest.mark.parametrize("require, status", [("", 5), ("1", 2)])  # 5: nothing ran; 2: collection failed
def test_a_module_skipped_whole(tmp_path, require, status):
    run, _ = run_probes(tmp_path, 'import pytest\npytest.importorskip("no_such_module_anywhere")\n', require,
                        "sqlite")
    assert run.returncode == status, run.stdout + run.stderr
    assert ("skipped under REQUIRE_PEERS=1: could not import 'no_such_module_anywhere'" in run.stdout) == bool(require)


def run_probes(tmp_path, text, require, database):
    probes = tmp_path / "test_probes.py"
    probes.write_text(text)
    report = tmp_path / "report.xml"
    # QUORVANE_DB=postgres only chooses the engine: no probe opens a connection.
    env = dict(os.environ, REQUIRE_PEERS=require, QUORVANE_DB=database, PYTHONPATH=str(ROOT))
    run = subprocess.run(
        ["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "tests.peers",
         "-c", str(ROOT / "pytest.ini"), "--rootdir", str(ROOT), "--junitxml", str(report), str(probes)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    return run, report


def outcomes_of(report):
    found = {}
    for case in ET.parse(report).getroot().iter("testcase"):
        tags = {child.tag: child for child in case}
        if "failure" in tags or "error" in tags:
            outcome = F
        elif "skipped" in tags:
            outcome = X if tags["skipped"].get("type") == "pytest.xfail" else S
        else:
            outcome = P
        found[case.get("name")] = outcome
    return found
