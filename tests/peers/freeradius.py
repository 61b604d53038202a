"""Debian's FreeRADIUS 3.2, started on 127.0.0.1 from a private configuration directory.

`write_config` writes a minimal radiusd.conf with one client (127.0.0.1 and a known secret)
and whatever listen/server sections the caller passes; `FreeRadius` runs the daemon in the
foreground with debug output into a log file and waits until it is ready. `coa_sections`
gives a dynamic-authorization listener (what a router's CoA port is) with a small policy:

- User-Name "nak<N>"   -> NAK with Error-Cause N
- User-Name "ma<N>"    -> NAK with Error-Cause N when the request has a Message-Authenticator,
                          ACK when it has none
- a Mikrotik-Rate-Limit that is not "<number>[kMG]/<number>[kMG]" -> NAK with Error-Cause 407
- anything else        -> ACK

Reused by other tests for an authentication and SQL server: pass their own sections and
module blocks to `write_config`.
"""
import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

from tests.peers import missing

FREERADIUS = shutil.which("freeradius", path="/usr/sbin:/usr/bin") or "/usr/sbin/freeradius"
DICTDIR = "/usr/share/freeradius"


def free_udp_port():
    """A UDP port on 127.0.0.1 that nothing is bound to right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(directory, sections, secret, modules="", policy="", extra_clients="", client_address="127.0.0.1"):
    """Writes radiusd.conf into `directory` and returns its path.

    `sections`: text of listen and server blocks; `modules`: module instances for the
    modules { } block; `policy`: unlang policies; `secret`: the secret of the one client, at
    `client_address` (move it off 127.0.0.1 when the clients come from the nas table).
    """
    d = Path(directory)
    for sub in ("log", "run", "mods-config"):
        (d / sub).mkdir(parents=True, exist_ok=True)
    (d / "dictionary").write_text("")  # the server reads the local dictionary if present
    conf = f"""
prefix = /usr
exec_prefix = /usr
sysconfdir = /etc
localstatedir = /var
sbindir = /usr/sbin
raddbdir = {d}
confdir = {d}
modconfdir = {d}/mods-config
dictdir = {DICTDIR}
logdir = {d}/log
run_dir = {d}/run
db_dir = {d}
libdir = /usr/lib/freeradius
pidfile = {d}/run/radiusd.pid
name = freeradius
max_request_time = 5
cleanup_delay = 1
max_requests = 1024
hostname_lookups = no

log {{
    destination = stdout
    colourise = no
    stripped_names = no
    auth = no
}}

security {{
    allow_core_dumps = no
    max_attributes = 200
    reject_delay = 0
    status_server = no
}}

thread pool {{
    start_servers = 2
    max_servers = 4
    min_spare_servers = 1
    max_spare_servers = 2
    max_requests_per_server = 0
}}

client local {{
    ipaddr = {client_address}
    secret = "{secret}"
    require_message_authenticator = no
}}
{extra_clients}

modules {{
{modules}
}}

policy {{
{policy}
}}

instantiate {{
}}

{sections}
"""
    path = d / "radiusd.conf"
    path.write_text(conf)
    return path


COA_POLICY = r"""
recv-coa {
    if (&User-Name && &User-Name =~ /^nak([0-9]+)$/) {
        update reply {
            &Error-Cause := "%{1}"
        }
        reject
    }
    if (&User-Name && &User-Name =~ /^ma([0-9]+)$/ && &Message-Authenticator) {
        update reply {
            &Error-Cause := "%{1}"
        }
        reject
    }
    if (&Mikrotik-Rate-Limit && &Mikrotik-Rate-Limit !~ /^[0-9]+[kMG]?\/[0-9]+[kMG]?$/) {
        update reply {
            &Error-Cause := Invalid-Attribute-Value
        }
        reject
    }
    ok
}
send-coa {
    ok
}
"""


# The return codes the policy ends with, as instances of the built-in "always" module.
COA_MODULES = """
always reject {
    rcode = reject
}
always ok {
    rcode = ok
}
"""


def coa_sections(port, policy=COA_POLICY):
    """A dynamic-authorization listener on 127.0.0.1:port and its virtual server."""
    return f"""
listen {{
    type = coa
    ipaddr = 127.0.0.1
    port = {port}
    virtual_server = router
}}

server router {{
{policy}
}}
"""


class FreeRadius:
    """One daemon: start() waits for "Ready to process requests", stop() ends it.

    `debug` (the default) runs it with -X: every request's debug text in the log, one request at
    a time. Without it the daemon runs in the foreground with its thread pool and logs only its
    messages, as a server does: what a test of many requests at once needs."""

    def __init__(self, directory, debug=True):
        self.directory = Path(directory)
        self.log_path = self.directory / "radiusd.log"
        self.process = None
        self.debug = debug

    def check(self):
        """Runs the configuration check; raises with the output when it fails."""
        self.require_installed()
        r = subprocess.run([FREERADIUS, "-XC", "-d", str(self.directory)], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("FreeRADIUS refuses the configuration:\n" + r.stdout[-4000:] + r.stderr[-2000:])

    @staticmethod
    def require_installed():
        if not os.access(FREERADIUS, os.X_OK):
            missing("needs freeradius (package freeradius)")

    def start(self, timeout=15.0):
        self.require_installed()
        log = open(self.log_path, "wb")
        mode = ["-X"] if self.debug else ["-f", "-l", "stdout"]
        self.process = subprocess.Popen([FREERADIUS, *mode, "-d", str(self.directory)], stdout=log,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if "Ready to process requests" in self.log():
                return self
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("FreeRADIUS did not start:\n" + self.log()[-4000:])

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def start_coa_router(directory, secret):
    """A started FreeRadius acting as a router's CoA port; `.port` is its UDP port."""
    os.makedirs(directory, exist_ok=True)
    port = free_udp_port()
    write_config(directory, coa_sections(port), secret, modules=COA_MODULES)
    server = FreeRadius(directory)
    server.port = port
    return server.start()
