"""The foreground runner of `make run`: every periodic command at each tick, and the backup
script as soon as the settings page has written a backup request."""
from apps.cluster.management.commands.run_schedule import RELOAD_REACTION

from .conftest import Runner, app_env


def test_each_tick_runs_every_periodic_command_and_a_request_runs_the_backup(sqlite_app, tmp_path):
    request = tmp_path / "backup-request"
    env = app_env(QUORVANE_TEST_SQLITE=sqlite_app, QUORVANE_TEST_RELOAD_MARKER=tmp_path / "radius-reload",
                  QUORVANE_TEST_RELOAD_APPLIED=tmp_path / "radius-reload-applied",
                  QUORVANE_BACKUP_REQUEST=request, QUORVANE_BACKUP_DIR=tmp_path / "backups")
    runner = Runner(env, "--interval", 1, "--ticks", 3)
    runner.wait_for("quillon: ")
    assert not runner.of("backup")  # nothing requested yet
    request.write_text("1718000000.25\n")
    runner.finish()

    assert runner.of("corventa") == ["No pending reload for this node."] * 3
    assert runner.of("quillon") == ["Allowance check done: 0 change(s)."] * 3
    assert runner.of("mornivet") == ["Voucher check done: 0 change(s)."] * 3
    (backed_up,) = runner.of("backup")
    assert backed_up.startswith("Backed up ") and str(tmp_path / "backups") in backed_up
    assert not runner.of(RELOAD_REACTION)  # the marker never changed

