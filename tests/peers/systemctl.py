"""A stand-in for systemd's `systemctl` (systemd is not PID 1 here) that drives a real FreeRADIUS
daemon, and a recording `restorecon`.

    bin_dir = install_fake_systemctl(tmp / "bin", raddb=..., run_dir=...)
    env = dict(os.environ, PATH=str(bin_dir) + ":" + os.environ["PATH"])

`systemctl restart <unit>` stops the daemon whose pid is in <run_dir>/freeradius.pid (waiting up
to 5 s for it to go), then starts `freeradius -d <raddb>` (which forks once it is ready) and
appends its output to <run_dir>/start.log; `systemctl is-active --quiet <unit>` exits 0 when that
pid is alive and 3 (as systemd's does for a unit that is not running) when not; `systemctl stop
<unit>` stops it. When <run_dir>/kill-caller-on-restart exists, a restart first removes it and
kills its caller with SIGKILL, then restarts all the same: a crash of the caller in the middle of
the restart. Every call is appended to <run_dir>/systemctl.log.
Anything else prints "fake systemctl: unsupported ..." and exits 2. The unit name is not checked.
The configuration must write its pid file to <run_dir> (run_dir = <run_dir> in radiusd.conf).

`install_fake_restorecon(bin_dir, log)` adds a `restorecon` that appends its arguments to `log`.
`stop_daemon(run_dir)` ends a daemon left running.
"""
import os
import signal
import time
from pathlib import Path

FAKE_SYSTEMCTL = r"""#!/bin/sh
raddb=%(raddb)s
run=%(run)s
echo "$*" >> "$run/systemctl.log"
pidfile="$run/freeradius.pid"
alive() { [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }
stop() {
    if alive; then
        pid=$(cat "$pidfile")
        kill "$pid"
        i=0
        while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
    fi
    rm -f "$pidfile"
}
case "$1" in
    restart)
        if [ -e "$run/kill-caller-on-restart" ]; then
            rm -f "$run/kill-caller-on-restart"
            kill -9 "$PPID"
        fi
        stop
        %(freeradius)s -d "$raddb" >> "$run/start.log" 2>&1
        ;;
    stop)
        stop
        ;;
    is-active)
        alive || exit 3
        ;;
    *)
        echo "fake systemctl: unsupported $*" >&2
        exit 2
        ;;
esac
"""

FAKE_RESTORECON = """#!/bin/sh
echo "$*" >> %(log)s
"""


def _quote(path):
    return "'" + str(path).replace("'", "'\\''") + "'"


def _script(path, text):
    path.write_text(text)
    os.chmod(path, 0o755)


def install_fake_systemctl(bin_dir, raddb, run_dir, freeradius="/usr/sbin/freeradius"):
    bin_dir = Path(bin_dir)
    bin_dir.mkdir(parents=True, exist_ok=True)
    _script(bin_dir / "systemctl", FAKE_SYSTEMCTL % dict(raddb=_quote(raddb), run=_quote(run_dir),
                                                          freeradius=_quote(freeradius)))
    return bin_dir


def install_fake_restorecon(bin_dir, log):
    bin_dir = Path(bin_dir)
    bin_dir.mkdir(parents=True, exist_ok=True)
    _script(bin_dir / "restorecon", FAKE_RESTORECON % dict(log=_quote(log)))
    return bin_dir


def daemon_pid(run_dir):
    try:
        pid = int((Path(run_dir) / "freeradius.pid").read_text().strip())
        os.kill(pid, 0)
        return pid
    except (OSError, ValueError):
        return None


def stop_daemon(run_dir):
    pid = daemon_pid(run_dir)
    if pid is None:
        return
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except OSError:
            return
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
