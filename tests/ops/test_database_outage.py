"""The periodic work while the database is away: each command says so in one line, no traceback.

- PostgreSQL not there at all (nothing listens on its port): the schedule runner's tick, with the
  reload reaction, gives one line per command;
- PostgreSQL going away in the middle of a run (its connections cut by a relay in front of it,
  the moment the mail server has an alert): the allowance check ends with one line."""
import os

import pytest

from tests.allowance.conftest import GB, acct, local, make_plan, make_sub  # noqa: F401 (fixtures)
from tests.cluster.conftest import PYTHON, clock_env, needs_postgres, node_env, run_node
from tests.peers.smtp import SmtpSink, down_port
from tests.peers.tcp_proxy import TcpProxy

from .conftest import Runner

UNREACHABLE = ("CommandError: %s stopped: the database cannot be reached (OperationalError: connection to server at "
               "\"127.0.0.1\", port %d failed: Connection refused).")


def test_a_tick_without_a_database_gives_one_line_per_command(tmp_path):
    port = down_port()
    marker = tmp_path / "radius-reload"
    marker.write_text("1718000000.0")  # a reload to react to
    (tmp_path / "raddb").mkdir()  # a node with FreeRADIUS, so the reaction runs bastrovel
    env = dict(os.environ, DJANGO_SETTINGS_MODULE="tests.cluster.node_settings", QUORVANE_DB="postgres",
               QUORVANE_DB_HOST="127.0.0.1", QUORVANE_DB_PORT=str(port), QUORVANE_TEST_RELOAD_MARKER=str(marker),
               QUORVANE_TEST_RELOAD_APPLIED=str(tmp_path / "applied"), QUORVANE_RADDB_DIR=str(tmp_path / "raddb"),
               QUORVANE_BACKUP_REQUEST=str(tmp_path / "backup-request"))
    runner = Runner(env, "--interval", 1, "--ticks", 1)
    runner.finish()
    for name, label in [("apply_radius_reload", "Directory configuration"), ("corventa", "Cluster reload check"),
                        ("quillon", "Allowance check"), ("mornivet", "Voucher check")]:
        assert runner.of(name) == [UNREACHABLE % (label, port), "ended with exit status 1"], runner.lines


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_a_database_lost_in_the_middle_of_a_run_ends_it_in_one_line(tenants, make_plan, make_sub, acct):
    import datetime as dt

    from apps.accounts.models import Organization

    needs_postgres()
    Organization.objects.update(usage_alerts_enabled=True)
    plan = make_plan(data_cap_gb=10)
    for name in ("ann", "bob", "cyd"):
        make_sub(name, plan=plan)
        acct(name, local(2024, 3, 2), down=85 * GB // 10)
    db = os.environ.get("QUORVANE_DB_HOST", "127.0.0.1"), os.environ["QUORVANE_DB_PORT"]
    with TcpProxy(*db) as proxy, SmtpSink(accepted=lambda n: proxy.cut()) as sink:
        env = node_env(**clock_env(dt.datetime(2024, 3, 20, 12, 0, tzinfo=dt.timezone.utc)), **sink.env(),
                       QUORVANE_DB_PORT=str(proxy.port))
        done = run_node([PYTHON, "manage.py", "quillon"], env)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "Traceback" not in done.stderr
    errors = [line for line in done.stderr.splitlines() if "Error" in line]
    assert len(errors) == 1, done.stderr
    assert errors[0].startswith("CommandError: Allowance check stopped: the database cannot be reached ("), errors
    assert len(sink.messages) == 1
