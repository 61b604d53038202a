"""Two nodes on one PostgreSQL database, each running the schedule under its own host name with
its own reload markers, /var/lib and FreeRADIUS: every tick each leased command runs on one node
only, and a reload requested on node A reaches node B's FreeRADIUS configuration through B's
corventa and B's reaction to its marker."""
import json
import os
import shutil
import tempfile
from pathlib import Path

import pytest

from apps.accounts.models import LdapAuthConfig, Organization
from apps.cluster.management.commands.run_schedule import RELOAD_REACTION
from apps.radius.models import Nas
from apps.subscribers.models import Plan, Subscriber
from tests.cluster.conftest import node_env, run_node, script_argv
from tests.peers.radius_ldap import RadiusLdap, radius_ldap  # noqa: F401 (fixture)
from tests.peers.slapd import slapd  # noqa: F401 (fixture)
from tests.peers.systemctl import daemon_pid, install_fake_systemctl, stop_daemon

from .conftest import Runner, private_node

pytestmark = [pytest.mark.postgres, pytest.mark.django_db(transaction=True)]

TICKS = 3
LEASE = 1.5
SECRET = "router-of-two-nodes"
REQUEST = script_argv("""
    from apps.radius.reload import request_radius_reload
    print(request_radius_reload())
""")
HELD = "%s: another node holds the lease this tick; skipping."


class Node:
    def __init__(self, name, base, radius):
        from django.db import connection

        self.name, self.radius = name, radius
        self.dir = base / name
        self.dir.mkdir()
        self.state = self.dir / "var-lib"
        bin_dir = install_fake_systemctl(self.dir / "bin", radius.raddb, radius.run_dir)
        self.env = node_env(marker=self.dir / "radius-reload", applied=self.dir / "radius-reload-applied",
                            PATH="%s:%s" % (bin_dir, os.environ["PATH"]), QUORVANE_RADDB_DIR=str(radius.raddb),
                            QUORVANE_FR_BIN="freeradius", QUORVANE_FR_GROUP="freerad",
                            QUORVANE_FR_SERVICE="test-radius", QUORVANE_BACKUP_REQUEST=str(self.dir / "backup-request"),
                            # a lease shorter than the ticks of two seconds, as 55 seconds is to a minute
                            QUORVANE_TEST_JOB_LEASE_SECONDS=str(LEASE))
        self.env.pop("LDAPTLS_REQCERT", None)
        assert self.env["QUORVANE_DB_NAME"] == connection.settings_dict["NAME"]

    def start(self):
        self.runner = Runner(self.env, "--interval", 2, "--ticks", TICKS, prefix=private_node(self.state, self.name))
        return self.runner

    def module(self, org):
        path = self.radius.raddb / "mods-enabled" / ("ldap_org%d" % org.pk)
        return path.read_text() if path.exists() else None

    def status(self):
        return json.loads((self.state / "quorvane" / "ldap-status.json").read_text())


@pytest.fixture
def directory_org(tenants, slapd):  # noqa: F811
    org = Organization.objects.create(name="Two Node Net", slug="two-node", auth_backend=Organization.AuthBackend.LDAP)
    # Plain LDAP: the directory's certificate names this machine, not the nodes' own host names.
    LdapAuthConfig.objects.create(organization=org, server_host="127.0.0.1", port=slapd.ldap_port, security="none",
                                  verify_certificate=False, bind_dn=slapd.search_dn,
                                  bind_password=slapd.search_password, search_base=slapd.people)
    Nas.objects.create(nasname="127.0.0.1", shortname="two-node-gw", secret=SECRET, organization=org)
    plan = Plan.objects.create(organization=org, name="Home", download_mbps=50, upload_mbps=10)
    Subscriber.objects.create(organization=org, plan=plan, username="alice").sync_to_radius()
    return org


@pytest.fixture
def second_radius(radius_ldap):  # noqa: F811
    """Node A's FreeRADIUS, set up as radius_ldap sets up node B's (outside pytest's private
    temporary directory, which FreeRADIUS cannot read once it has given up root)."""
    from django.db import connection

    directory = tempfile.mkdtemp(prefix="radius-ldap-")
    os.chmod(directory, 0o755)
    radius = RadiusLdap(Path(directory) / "raddb", dict(connection.settings_dict))
    yield radius
    radius.server.stop()
    shutil.rmtree(directory, ignore_errors=True)


def test_both_runners_tick_and_a_reload_on_a_reaches_b(tmp_path, radius_ldap, second_radius, directory_org,  # noqa: F811
                                                       slapd):  # noqa: F811
    a, b = Node("node-a", tmp_path, second_radius), Node("node-b", tmp_path, radius_ldap)
    try:
        runners = [a.start(), b.start()]
        for runner in runners:
            runner.wait_for("mornivet: ")
        assert b.module(directory_org) is None

        requested = run_node(REQUEST, a.env, hostname=a.name)
        assert (requested.returncode, requested.stdout) == (0, "True\n"), requested.stderr
        b.runner.wait_for(RELOAD_REACTION + ": ")
        for runner in runners:
            runner.finish()

        # The leased commands ran at every tick, on one node at a time (a node whose command starts
        # more than a lease after the other's, as behind a reload reaction, runs after it has
        # finished); corventa ran on both.
        for command, done in (("quillon", "Allowance check done: 0 change(s)."),
                              ("mornivet", "Voucher check done: 0 change(s).")):
            seen = a.runner.of(command) + b.runner.of(command)
            assert len(seen) == 2 * TICKS and set(seen) <= {done, HELD % command}, seen
            assert seen.count(done) >= TICKS, seen
        assert b.runner.of("corventa").count("Signalled local FreeRADIUS reload for version 1.") == 1
        assert set(a.runner.of("corventa")) == {"No pending reload for this node."}

        # B's reaction installed the Organization's module and restarted B's FreeRADIUS with it.
        reaction = b.runner.of(RELOAD_REACTION)
        assert "Installed, and FreeRADIUS restarted normally." in reaction, "\n".join(reaction)
        assert "    password = '%s'\n" % slapd.search_password in b.module(directory_org)
        assert b.status()["install"]["ok"] is True
        assert daemon_pid(radius_ldap.run_dir)
        assert radius_ldap.radtest("alice", slapd.passwords["alice"], SECRET).code == "Access-Accept"
        # A applied the reload it requested on its own configuration.
        assert "Installed, and FreeRADIUS restarted normally." in a.runner.of(RELOAD_REACTION), "\n".join(a.runner.lines)
        assert a.module(directory_org) == b.module(directory_org)
    finally:
        for node in (a, b):
            stop_daemon(node.radius.run_dir)
