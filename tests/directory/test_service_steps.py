"""The FreeRADIUS service steps the command builds for an --apply run: ownership and mode of
installed files as root and as an unprivileged user, restorecon when present, and what the check,
restart and running test run."""
import grp
import os
import shutil
import stat
import subprocess
import tempfile
import textwrap
from pathlib import Path

import pytest

from apps.accounts import dorvanth
from apps.accounts.management.commands import bastrovel
from tests.peers.systemctl import install_fake_restorecon

ROOT = Path(__file__).resolve().parents[2]
as_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")


def steps(raddb="/r", fr_bin="fr", group="freerad", service="svc", restarted=None):
    return bastrovel._service_steps(raddb, fr_bin, group, service, None, [] if restarted is None else restarted)


@pytest.fixture
def restorecon(tmp_path, monkeypatch):
    log = tmp_path / "restorecon.log"
    bin_dir = install_fake_restorecon(tmp_path / "bin", log)
    monkeypatch.setenv("PATH", "%s:%s" % (bin_dir, os.environ["PATH"]))
    return log


@as_root
def test_installed_files_are_root_and_the_freeradius_group(tmp_path, restorecon):
    f = tmp_path / "ldap_org7"
    f.write_text("x")
    os.chown(f, 65534, 65534)
    os.chmod(f, 0o600)
    fix_perms = steps()[0]
    fix_perms(path=str(f))
    st = f.stat()
    assert (st.st_uid, grp.getgrgid(st.st_gid).gr_name, stat.S_IMODE(st.st_mode)) == (0, "freerad", 0o640)
    assert restorecon.read_text() == "%s\n" % f


@as_root
def test_as_root_a_group_that_cannot_be_set_is_an_error(tmp_path, restorecon):
    f = tmp_path / "ldap_org7"
    f.write_text("x")
    os.chmod(f, 0o600)
    with pytest.raises(dorvanth.GroupNotSet) as e:
        steps(group="no-such-group")[0](f)
    assert e.value.group == "no-such-group"
    assert stat.S_IMODE(f.stat().st_mode) == 0o600


@as_root
def test_as_an_unprivileged_user_ownership_failures_are_silent():
    # Outside pytest's temporary directory, which only root may enter.
    directory = Path(tempfile.mkdtemp())
    try:
        os.chmod(directory, 0o777)
        log = directory / "restorecon.log"
        install_fake_restorecon(directory / "bin", log)
        child = textwrap.dedent(f"""
            import os, stat
            from apps.accounts.management.commands import bastrovel
            for group in ("freerad", "no-such-group"):
                p = os.path.join({str(directory)!r}, group)
                os.close(os.open(p, os.O_WRONLY | os.O_CREAT, 0o600))
                bastrovel._service_steps("/r", "fr", group, "svc", None, [])[0](p)
                st = os.stat(p)
                print(group, st.st_uid, oct(stat.S_IMODE(st.st_mode)))
        """)
        env = dict(os.environ, PATH="%s:%s" % (directory / "bin", os.environ["PATH"]))
        r = subprocess.run(["runuser", "-u", "nobody", "--", "/usr/bin/python3", "-B", "-c", child], cwd=ROOT,
                           env=env, capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines() == ["freerad 65534 0o600", "no-such-group 65534 0o600"]
        assert log.read_text().split() == [str(directory / "freerad"), str(directory / "no-such-group")]
    finally:
        shutil.rmtree(directory)


@as_root
def test_without_restorecon_only_owner_and_mode_are_set(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", "/usr/bin:/bin")  # no restorecon there
    f = tmp_path / "f"
    f.write_text("x")
    steps(group="nogroup")[0](f)
    assert (f.stat().st_gid, stat.S_IMODE(f.stat().st_mode)) == (grp.getgrnam("nogroup").gr_gid, 0o640)


def test_check_restart_and_active_test_run_with_argument_lists(tmp_path, monkeypatch):
    log = tmp_path / "calls"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, rc in (("systemctl", "${FAKE_RC:-0}"), ("fr", "0")):
        (bin_dir / name).write_text('#!/bin/sh\necho "%s $*" >> %s\necho noise\nexit %s\n' % (name, log, rc))
        os.chmod(bin_dir / name, 0o755)
    monkeypatch.setenv("PATH", "%s:%s" % (bin_dir, os.environ["PATH"]))
    sleeps = []
    monkeypatch.setattr(bastrovel.time, "sleep", sleeps.append)
    restarted = []
    _, run_check, run_restart, is_active = steps(raddb=tmp_path / "raddb", restarted=restarted)
    assert run_check() is True  # a passing check prints nothing (no command output is given here)
    run_restart()
    monkeypatch.setenv("FAKE_RC", "3")
    run_restart()  # a failing restart is not noticed here
    assert is_active() is False
    monkeypatch.setenv("FAKE_RC", "0")
    assert is_active() is True
    assert restarted == [True, True] and sleeps == [3, 3]
    assert log.read_text().splitlines() == [
        "fr -XC -d %s" % (tmp_path / "raddb"), "systemctl restart svc", "systemctl restart svc",
        "systemctl is-active --quiet svc", "systemctl is-active --quiet svc"]


def test_missing_programs_are_errors(monkeypatch):
    monkeypatch.setenv("PATH", "/nonexistent")
    _, run_check, run_restart, is_active = steps(fr_bin="no-such-freeradius")
    with pytest.raises(FileNotFoundError):
        run_check()
    # A service step that cannot run says so, with the program's own error.
    for step in (run_restart, is_active):
        with pytest.raises(dorvanth.ServiceUnavailable) as e:
            step()
        assert str(e.value) == "systemctl: [Errno 2] No such file or directory: 'systemctl'"


def test_a_service_manager_that_cannot_be_asked_is_no_answer(tmp_path, monkeypatch):
    """systemctl's is-active: 0 running, 3 not running; anything else (1 where systemd is not the
    init system) means the service manager gave no answer, and the restart's own error is kept."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "systemctl").write_text(
        '#!/bin/sh\necho "System has not been booted with systemd as init system (PID 1). Can\'t operate." >&2\n'
        'echo "Failed to connect to bus: Host is down" >&2\nexit ${FAKE_RC:-1}\n')
    os.chmod(bin_dir / "systemctl", 0o755)
    monkeypatch.setenv("PATH", "%s:%s" % (bin_dir, os.environ["PATH"]))
    monkeypatch.setattr(bastrovel.time, "sleep", lambda s: None)
    unavailable = []
    _, _, run_restart, is_active = bastrovel._service_steps("/r", "fr", "freerad", "svc", None, [], unavailable)
    with pytest.raises(dorvanth.ServiceUnavailable) as e:
        is_active()
    assert str(e.value) == ("systemctl is-active svc: System has not been booted with systemd as init system (PID 1). "
                            "Can't operate. Failed to connect to bus: Host is down")
    run_restart()
    with pytest.raises(dorvanth.ServiceUnavailable) as e:
        is_active()
    assert str(e.value).startswith("systemctl restart svc: System has not been booted")
    assert len(unavailable) == 2
    monkeypatch.setenv("FAKE_RC", "3")
    assert is_active() is False
