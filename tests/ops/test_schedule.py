"""The foreground runner of `make run`: every periodic command at each tick, and the backup
script as soon as the settings page has written a backup request."""
import os

from apps.cluster.management.commands.run_schedule import RELOAD_REACTION

from .conftest import Runner, app_env, private_node


def test_each_tick_runs_every_periodic_command_and_a_request_runs_the_backup(sqlite_app, tmp_path):
    request = tmp_path / "backup-request"
    env = app_env(QUORVANE_TEST_SQLITE=sqlite_app, QUORVANE_TEST_RELOAD_MARKER=tmp_path / "radius-reload",
                  QUORVANE_TEST_RELOAD_APPLIED=tmp_path / "radius-reload-applied",
                  QUORVANE_BACKUP_REQUEST=request, QUORVANE_BACKUP_DIR=tmp_path / "backups",
                  QUORVANE_TEST_JOB_LEASE_SECONDS=0.5)  # shorter than a tick, as 55 seconds is to a minute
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



def test_a_changed_reload_marker_runs_the_reaction_once_per_change(sqlite_app, tmp_path):
    from tests.peers.systemctl import install_fake_systemctl

    marker = tmp_path / "radius-reload"
    # An empty FreeRADIUS directory: the reaction's directory configuration reports and fails, on
    # its own /var/lib and with a service manager that only logs what it is asked.
    (tmp_path / "raddb").mkdir()
    bin_dir = install_fake_systemctl(tmp_path / "bin", tmp_path / "raddb", tmp_path)
    env = app_env(QUORVANE_TEST_SQLITE=sqlite_app, QUORVANE_TEST_RELOAD_MARKER=marker,
                  QUORVANE_TEST_RELOAD_APPLIED=tmp_path / "radius-reload-applied",
                  QUORVANE_BACKUP_REQUEST=tmp_path / "backup-request", QUORVANE_RADDB_DIR=tmp_path / "raddb",
                  PATH="%s:%s" % (bin_dir, os.environ["PATH"]))
    runner = Runner(env, "--interval", 1, "--ticks", 4, prefix=private_node(tmp_path / "var-lib"))
    runner.wait_for("quillon: ")
    assert not runner.of(RELOAD_REACTION)
    marker.write_text("1718000000.0\n")
    runner.wait_for(RELOAD_REACTION + ": ended with exit status")
    runner.finish()
    reaction = runner.of(RELOAD_REACTION)
    assert reaction[0] == "No Organization is set to use LDAP."
    assert reaction.count("ended with exit status 1") == 1  # once for the one change
    assert (tmp_path / "var-lib" / "quorvane" / "ldap-status.json").exists()
    assert (tmp_path / "systemctl.log").read_text().startswith("restart ")
