"""Reading a big table: tsv.load side by side with Python's csv module, in one run.

    /usr/bin/python3 bench/tsv_bench.py

The table is accounting-like: 200,000 sessions of 5,000 subscribers, 15 columns as a RADIUS
accounting export has them (ids, session ids, times, byte counts, MAC and IP addresses, the
router and its port, the termination cause), about 40 MB of text, with a null marker for the
stop time and length of the sessions still open. Python's figure is csv.DictReader over the
same text (tab delimiter, no quoting), which gives the same dictionaries of strings but does
not decode the format's escapes or null markers, so it does less work.

Runs alternate (csv, tsv, csv, tsv, ...) so that both see the same state of the machine; each
figure is the best run. The rate is rows per second; the ratio is tsv's rate over csv's.
"""
import csv
import datetime as dt
import io
import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from apps.importer import tsv  # noqa: E402  (a pure module: no Django set-up needed)

ROWS = 200_000
SUBSCRIBERS = 5000

# The first 15 columns of the accounting table of FreeRADIUS's SQL schema, in its order.
SCHEMA_COLUMNS = ["radacctid", "acctsessionid", "acctuniqueid", "username", "realm", "nasipaddress", "nasportid",
                  "nasporttype", "acctstarttime", "acctupdatetime", "acctstoptime", "acctinterval", "acctsessiontime",
                  "acctauthentic", "connectinfo_start"]
# The 15 columns a usage report reads: more of them unique to the session.
REPORT_COLUMNS = ["radacctid", "acctsessionid", "acctuniqueid", "username", "nasipaddress", "nasportid",
                  "acctstarttime", "acctstoptime", "acctsessiontime", "acctinputoctets", "acctoutputoctets",
                  "callingstationid", "acctterminatecause", "framedipaddress", "servicetype"]


def accounting_table(columns, rows=ROWS, seed=7):
    """`rows` sessions of SUBSCRIBERS subscribers over a month, as the text of a table with the
    given accounting columns. A subscriber keeps its router, port, MAC and IP address."""
    rnd = random.Random(seed)
    subscribers = []
    for i in range(SUBSCRIBERS):
        subscribers.append({
            "username": "user%05d" % i, "nasipaddress": "10.0.%d.1" % rnd.randrange(8),
            "nasportid": "ether%d" % rnd.randrange(1, 25),
            "nasporttype": "Ethernet" if rnd.random() < 0.9 else "Wireless-802.11",
            "connectinfo_start": rnd.choice(["", "1000BaseT", "100BaseTX"]),
            "callingstationid": ":".join("%02X" % rnd.getrandbits(8) for _ in range(6)),
            "framedipaddress": "100.64.%d.%d" % (i // 250, i % 250 + 1),
        })
    causes = ["User-Request", "Lost-Carrier", "Idle-Timeout", "Session-Timeout", "NAS-Reboot"]
    start_of_month = dt.datetime(2024, 1, 1)
    stamp = "%Y-%m-%d %H:%M:%S+00"
    lines = ["\t".join(columns)]
    for i in range(rows):
        cell = dict(rnd.choice(subscribers))
        start = start_of_month + dt.timedelta(seconds=rnd.randrange(30 * 86400))
        length = rnd.randrange(30, 86400)
        still_open = rnd.random() < 0.05
        cell.update({
            "radacctid": str(i + 1), "acctsessionid": "%08X" % rnd.getrandbits(32),
            "acctuniqueid": "%032x" % rnd.getrandbits(128), "realm": "",
            "acctstarttime": start.strftime(stamp),
            "acctupdatetime": (start + dt.timedelta(seconds=length - length % 300)).strftime(stamp),
            "acctstoptime": "\\N" if still_open else (start + dt.timedelta(seconds=length)).strftime(stamp),
            "acctinterval": "300", "acctsessiontime": "\\N" if still_open else str(length),
            "acctauthentic": "RADIUS", "acctinputoctets": str(rnd.getrandbits(30)),
            "acctoutputoctets": str(rnd.getrandbits(34)), "acctterminatecause": "" if still_open else rnd.choice(causes),
            "servicetype": "Framed-User",
        })
        lines.append("\t".join(cell[c] for c in columns))
    return "\n".join(lines) + "\n"


def with_csv(text):
    return list(csv.DictReader(io.StringIO(text, newline=""), delimiter="\t", quoting=csv.QUOTE_NONE))


def with_tsv(text):
    return tsv.load(text)[1]


def timed(fn, text):
    start = time.perf_counter()
    result = fn(text)
    seconds = time.perf_counter() - start
    del result  # freed outside the timed part, for both
    return seconds


def compare(title, columns):
    text = accounting_table(columns)
    by_csv, by_tsv = with_csv(text), with_tsv(text)
    assert len(by_csv) == len(by_tsv) == ROWS
    # The same cells, except where the format says more than csv reads: null markers.
    assert all(a == {k: ("\\N" if v is None else v) for k, v in b.items()} for a, b in zip(by_csv, by_tsv))
    del by_csv, by_tsv

    csv_runs, tsv_runs = [], []
    for _ in range(5):
        csv_runs.append(timed(with_csv, text))
        tsv_runs.append(timed(with_tsv, text))
    csv_s, tsv_s = min(csv_runs), min(tsv_runs)
    print("%s: %d rows, %d columns, %.1f MB of text" % (title, ROWS, len(columns), len(text) / 1e6))
    print("  csv.DictReader (tab, no quoting)  %8.3f s   %10.0f rows/s" % (csv_s, ROWS / csv_s))
    print("  tsv.load                          %8.3f s   %10.0f rows/s" % (tsv_s, ROWS / tsv_s))
    print("  ratio (tsv rate / csv rate)       %8.2fx" % (csv_s / tsv_s))


def main():
    compare("accounting table, its first 15 columns", SCHEMA_COLUMNS)
    compare("accounting table, the 15 columns of a usage report", REPORT_COLUMNS)


if __name__ == "__main__":
    main()
