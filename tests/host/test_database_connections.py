"""The server's database connections under gunicorn: each worker keeps its connection from one
request to the next, and once the database server has restarted, which cuts every connection, no
request fails."""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from tests.peers import needs_postgres
from tests.peers.gunicorn import GUNICORN, ROOT, _start, _stop
from tests.peers.postgres import PrivateCluster

pytestmark = pytest.mark.postgres

WORKERS = 4

MAKE_KEY = """
from apps.accounts.models import Organization
from apps.api import keys
from apps.api.models import ApiKey
from apps.subscribers.models import Plan
org = Organization.objects.create(name="Restart Net", slug="restart")
Plan.objects.create(organization=org, name="Home", download_mbps=20, upload_mbps=4)
raw = keys.make_key()
ApiKey.objects.create(organization=org, name="probe", scope="read", key_hash=keys.hash_key(raw), prefix=raw[:10])
print(raw)
"""


def manage(env, *args, **kwargs):
    r = subprocess.run([sys.executable, str(ROOT / "manage.py"), *args], env=env, capture_output=True, text=True,
                       timeout=120, **kwargs)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def test_each_worker_keeps_its_connection_and_a_restart_fails_no_request(tmp_path):
    needs_postgres("a private PostgreSQL cluster")
    if not os.path.exists(GUNICORN):
        pytest.skip("needs gunicorn")
    with PrivateCluster() as cluster:
        env = dict(os.environ, DJANGO_SETTINGS_MODULE="host.settings", **cluster.env())
        manage(env, "migrate", "--noinput")
        key = manage(env, "shell", "-c", MAKE_KEY).split()[-1]
        server = _start(tmp_path, cluster.settings(), workers=WORKERS)
        try:
            def statuses(count=32):  # three rounds stay within the key's 120 requests a minute
                def get(_):
                    r = requests.get(server.url + "/api/v1/plans/", headers={"Authorization": "Bearer " + key},
                                     timeout=20)
                    return r.status_code
                with ThreadPoolExecutor(WORKERS) as pool:
                    return list(pool.map(get, range(count)))

            assert set(statuses()) == {200}, server.log()[-3000:]
            kept = cluster.backends()
            assert 1 <= len(kept) <= WORKERS, kept
            assert set(statuses()) == {200}
            assert kept <= cluster.backends()          # the same connections served these too
            cluster.restart()
            assert set(statuses()) == {200}, server.log()[-3000:]
            assert 1 <= len(cluster.backends()) <= WORKERS
        finally:
            _stop(server)
