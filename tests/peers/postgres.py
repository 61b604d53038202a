"""A private PostgreSQL 15 cluster of a test's own (as tools/with-postgres makes one), for what the
session's shared test database must not undergo: a restart.

    with PrivateCluster() as cluster:           # initdb, start; stopped and removed afterwards
        env = cluster.env()                     # QUORVANE_DB* for a program on its database
        cluster.restart()                       # pg_ctl restart -m fast: every connection is cut
        cluster.backends()                      # pids of the application's connections

It lives in a directory of its own outside pytest's private temporary directory (the postgres
user must reach it), listens on 127.0.0.1 at a free port with password logins for the
application's role, and is run as the postgres user when the test runs as root.
"""
import os
import secrets
import shutil
import subprocess
import tempfile
from pathlib import Path

from tests.peers import missing
from tests.peers.gunicorn import free_tcp_port

PGBIN = Path("/usr/lib/postgresql/15/bin")


class PrivateCluster:
    def __init__(self):
        self.directory = Path(tempfile.mkdtemp(prefix="private-postgres-"))
        self.data = self.directory / "data"
        self.port = free_tcp_port()
        self.password = secrets.token_hex(16)
        self.name = self.user = "quorvane"

    def _as_pg(self, *args, **kwargs):
        prefix = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        return subprocess.run(prefix + [str(a) for a in args], capture_output=True, text=True, timeout=60, **kwargs)

    def _ok(self, *args, **kwargs):
        r = self._as_pg(*args, **kwargs)
        if r.returncode != 0:
            raise RuntimeError("%s failed:\n%s%s" % (args[0], r.stdout[-2000:], r.stderr[-2000:]))
        return r

    def start(self):
        if not (PGBIN / "initdb").exists():
            missing("needs PostgreSQL 15 (package postgresql)")
        self.directory.chmod(0o755)
        if os.geteuid() == 0:
            shutil.chown(self.directory, "postgres")
        self._ok(PGBIN / "initdb", "-D", self.data, "-U", "postgres", "--auth-local=trust",
                 "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8")
        self._pg_ctl("start")
        self.sql("CREATE ROLE %s LOGIN CREATEDB PASSWORD '%s'" % (self.user, self.password))
        self.sql("CREATE DATABASE %s OWNER %s" % (self.name, self.user))
        return self

    def _pg_ctl(self, action, *more):
        self._ok(PGBIN / "pg_ctl", "-D", self.data, "-l", self.directory / "server.log", "-w", *more,
                 "-o", "-p %d -k %s -c listen_addresses=127.0.0.1 -c fsync=off" % (self.port, self.directory), action)

    def restart(self):
        """A fast restart: the server ends every session and starts again."""
        self._pg_ctl("restart", "-m", "fast")

    def stop(self):
        if self.data.exists():
            self._as_pg(PGBIN / "pg_ctl", "-D", self.data, "stop", "-m", "immediate")
        shutil.rmtree(self.directory, ignore_errors=True)

    def sql(self, statement, database="postgres"):
        """Runs a statement as the superuser; returns its rows as lines of text."""
        r = self._ok(PGBIN / "psql", "-h", self.directory, "-p", self.port, "-U", "postgres", "-d", database,
                     "-qAtX", "-v", "ON_ERROR_STOP=1", "-c", statement)
        return r.stdout.split()

    def backends(self):
        """The server pids of the application's role's connections, this query's own excepted."""
        return set(self.sql("SELECT pid FROM pg_stat_activity WHERE usename = '%s'" % self.user))

    def settings(self):
        return {"HOST": "127.0.0.1", "PORT": self.port, "NAME": self.name, "USER": self.user,
                "PASSWORD": self.password}

    def env(self):
        return {"QUORVANE_DB": "postgres", "QUORVANE_DB_HOST": "127.0.0.1", "QUORVANE_DB_PORT": str(self.port),
                "QUORVANE_DB_NAME": self.name, "QUORVANE_DB_USER": self.user, "QUORVANE_DB_PASSWORD": self.password}

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()
