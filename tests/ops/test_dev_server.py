"""The development server that `make run` starts, on a SQLite file, with debug off: concurrent
requests that write all succeed while another connection reads the file, and a server error is
written to standard error with its path and traceback, never with the request's body or key."""
import json
import sqlite3
import threading
import urllib.error
import urllib.parse
import urllib.request
from concurrent.futures import ThreadPoolExecutor, wait

from .conftest import PYTHON, run, sqlite_env

SETUP = """
from apps.accounts.models import Organization
from apps.api import manage
from apps.subscribers.models import Plan
org = Organization.objects.create(name="Busy Net", slug="busy")
Plan.objects.create(organization=org, name="Home", download_mbps=50, upload_mbps=10)
print(manage.create(None, org, "writer", "write"), manage.create(None, org, "reader", "read"))
"""
CREATES, READS, CLIENTS = 20, 30, 10


def call(url, key, body=None, timeout=30):
    """The HTTP status of a GET, or of a POST of `body` as JSON, with the API key `key`; the
    error's name when there was no answer."""
    request = urllib.request.Request(url, headers={"Authorization": "Bearer " + key})
    if body is not None:
        request.data = json.dumps(body).encode()
        request.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return response.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError as e:  # no answer at all
        return type(e).__name__


def test_concurrent_writes_while_the_file_is_read(sqlite_app, dev_server):
    made = run([PYTHON, "manage.py", "shell", "-c", SETUP], sqlite_env(sqlite_app))
    assert made.returncode == 0, made.stderr
    writer, reader = made.stdout.split()
    server = dev_server(sqlite_app)
    # Subscriber creates (each reads, then writes, in one transaction) and plan lists (each
    # counts itself against its key's minute), CLIENTS at a time: no more than the development
    # server's queue of connections waiting to be accepted holds.
    jobs = [(server.url + "/api/v1/subscribers/", writer, {"username": "amy%d" % i, "plan": "Home"})
            for i in range(CREATES)] + [(server.url + "/api/v1/plans/", reader, None)] * READS
    start = threading.Barrier(CLIENTS)

    def job(index, url, key, body):
        if index < CLIENTS:  # the first ones all at once
            start.wait(10)
        return call(url, key, body)

    # A long read meanwhile, as the backup's online copy or a report makes.
    reading = sqlite3.connect(sqlite_app, isolation_level=None)
    reading.execute("BEGIN")
    reading.execute("SELECT count(*) FROM subscribers_subscriber").fetchone()
    pool = ThreadPoolExecutor(CLIENTS)
    try:
        futures = [pool.submit(job, i, *j) for i, j in enumerate(jobs)]
        _, pending = wait(futures, timeout=20)
    finally:
        reading.close()
        pool.shutdown(wait=True)
    assert len(pending) == 0, "requests waited for the reader"
    assert sorted(map(str, (f.result() for f in futures))) == ["200"] * READS + ["201"] * CREATES, server.errors()[-3000:]
    with sqlite3.connect(sqlite_app) as db:
        assert db.execute("SELECT count(*) FROM subscribers_subscriber").fetchone() == (CREATES,)


def test_a_server_error_goes_to_standard_error_without_the_body(tmp_path, dev_server):
    # A database file without tables: the sign-in's count of failed attempts fails, a real server
    # error, on a request whose body holds a password. (The API words a database fault as its
    # own JSON answer.)
    server = dev_server(tmp_path / "empty.sqlite3")
    cookies = urllib.request.HTTPCookieProcessor()
    browser = urllib.request.build_opener(cookies)
    login = server.url + "/accounts/login/"
    with browser.open(login, timeout=30) as page:
        assert page.status == 200
    token = next(c.value for c in cookies.cookiejar if c.name == "csrftoken")
    body = urllib.parse.urlencode({"csrfmiddlewaretoken": token, "username": "amy", "password": "B0dy-secret"})
    try:
        browser.open(urllib.request.Request(login, data=body.encode(), headers={"Referer": login}), timeout=30)
        status = 200
    except urllib.error.HTTPError as e:
        status = e.code
    assert status == 500
    errors = server.errors()
    assert " ERROR django.request: Internal Server Error: /accounts/login/\nTraceback (most recent call last):\n" \
        in errors
    assert "django.db.utils.OperationalError: no such table:" in errors
    assert "B0dy-secret" not in errors and token not in errors
