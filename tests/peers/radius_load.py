"""Many logins at once: subscribers made in bulk with the rows the records write, and radclient
sending Access-Requests with a given number in flight, each answer checked.

    from tests.peers.radius_load import Login, make_subscribers, send_logins

    subs = make_subscribers(org, plans, 3000)               # [(username, status, plan)]
    logins = [Login(u, "pw-" + u, "Access-Accept", (("Mikrotik-Rate-Limit", plan.rate()),)), ...]
    result = send_logins(site.auth_port, secret, logins, in_flight=32, directory=tmp_path)
    assert result.wrong == 0, result.counts

radclient's time grows with the square of the requests in one input file, so the logins go in
chunks of a few hundred to several radclient processes at once, each keeping its share of the
requests in flight. Each request carries its expected answer in radclient's filter file (the
answer's code and attributes), so every answer is checked by radclient itself; radclient counts
the answers that did not match (it names none of them in its quiet mode).
"""
import re
import shutil
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

from tests.peers.radius_sql import RADCLIENT, _quote as radclient_text

CHUNK = 250


@dataclass(frozen=True)
class Login:
    username: str
    password: str
    code: str                # the answer it must get: "Access-Accept" or "Access-Reject"
    attributes: tuple = ()   # ((name, value), ...) the answer must carry
    source: str = "127.0.0.1"  # the router it comes through


@dataclass
class Result:
    seconds: float
    counts: dict = field(default_factory=dict)  # radclient's summary, added up

    def count(self, name):
        return self.counts.get(name, 0)

    @property
    def accepted(self):
        return self.count("Accepted")

    @property
    def lost(self):
        return self.count("Lost")

    @property
    def failed(self):
        return self.count("Failed filter")

    @property
    def wrong(self):
        """Answers that were not the expected one, or none at all."""
        return self.failed + self.lost

    def rate(self):
        """Access-Accepts a second."""
        return self.accepted / self.seconds


def make_subscribers(org, plans, count, prefix="u", statuses=("active",) * 8 + ("suspended", "cancelled")):
    """`count` subscribers of `org`, named prefix + a six-digit number, spread over `plans` and
    `statuses` in turn, each with the password "pw-" + its name. The RADIUS rows of the first
    subscriber of each plan and status are written by its own sync_to_radius; every other one gets
    a copy of those rows under its name, written in bulk. Returns [(username, status, plan)]."""
    from django.db import connection, transaction

    from apps.radius.models import RadCheck, RadReply
    from apps.subscribers.models import PASSWORD_ATTRIBUTE, Subscriber, UsernameOwner

    made = [("%s%06d" % (prefix, i), statuses[i % len(statuses)], plans[i % len(plans)]) for i in range(count)]
    with transaction.atomic():
        Subscriber.objects.bulk_create(
            [Subscriber(organization=org, plan=plan, username=name, status=status) for name, status, plan in made],
            batch_size=2000)
        UsernameOwner.objects.bulk_create([UsernameOwner(username=name, organization=org) for name, _, _ in made],
                                          batch_size=2000)
        rows = {}
        for sub in Subscriber.objects.filter(organization=org, username__in=[m[0] for m in made]).select_related(
                "organization", "plan"):
            key = (sub.plan_id, sub.status)
            if key not in rows:
                sub.sync_to_radius()
                rows[key] = sub.username
        checks, replies = [], []
        for model, out in ((RadCheck, checks), (RadReply, replies)):
            templates = {}
            for row in model.objects.filter(username__in=list(rows.values())):
                templates.setdefault(row.username, []).append(row)
            for name, status, plan in made:
                for row in templates.get(rows[(plan.id, status)], []):
                    if row.username != name:
                        out.append(model(username=name, attribute=row.attribute, op=row.op, value=row.value))
        checks += [RadCheck(username=name, attribute=PASSWORD_ATTRIBUTE, op=":=", value="pw-" + name)
                   for name, _, _ in made]
        RadCheck.objects.bulk_create(checks, batch_size=5000)
        RadReply.objects.bulk_create(replies, batch_size=5000)
    with connection.cursor() as cur:
        cur.execute("ANALYZE subscribers_subscriber, radcheck, radreply")
    return made


def _chunk_files(logins, directory):
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    files = []
    for n, start in enumerate(range(0, len(logins), CHUNK)):
        requests, filters = [], []
        for login in logins[start:start + CHUNK]:
            requests.append("User-Name = %s\nUser-Password = %s\nNAS-IP-Address = %s\nPacket-Src-IP-Address = %s\n" % (
                radclient_text(login.username), radclient_text(login.password), login.source, login.source))
            filters.append("".join(["Response-Packet-Type == %s\n" % login.code] + [
                "%s == %s\n" % (name, radclient_text(value)) for name, value in login.attributes]))
        req, flt = directory / ("requests-%04d" % n), directory / ("filter-%04d" % n)
        req.write_text("\n".join(requests))
        flt.write_text("\n".join(filters))
        files.append((req, flt))
    return files


def send_logins(port, secret, logins, in_flight, directory, processes=8, timeout=5):
    """Sends every login to 127.0.0.1:`port`, `in_flight` at a time (spread over `processes`
    radclient processes), and returns the Result. A login that gets no answer within `timeout`
    seconds is sent once more, then counted as lost."""
    if in_flight % processes:
        raise ValueError("in_flight must be a multiple of processes")
    files = _chunk_files(logins, directory)

    def run(pair):
        r = subprocess.run([RADCLIENT, "-q", "-s", "-f", "%s:%s" % pair, "-p", str(in_flight // processes), "-r", "1",
                            "-t", str(timeout), "127.0.0.1:%d" % port, "auth", secret],
                           capture_output=True, text=True, timeout=CHUNK * 2 * timeout + 30)
        out = r.stdout + r.stderr
        counts = {k: int(v) for k, v in re.findall(r"^\s*(Accepted|Rejected|Lost|Passed filter|Failed filter)\s*: (\d+)",
                                                   out, re.M)}
        if not counts:
            raise RuntimeError("radclient gave no summary:\n" + out[-2000:])
        return counts

    start = time.perf_counter()
    with ThreadPoolExecutor(processes) as pool:
        parts = list(pool.map(run, files))
    result = Result(time.perf_counter() - start)
    for counts in parts:
        for k, v in counts.items():
            result.counts[k] = result.counts.get(k, 0) + v
    return result
