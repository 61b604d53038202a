"""Timing shared by the benchmarks that set a run against its SQL through a bare cursor."""
import time


def rounds(repeat, *fns):
    """The times of each function over `repeat` rounds, the functions taking turns."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t = time.perf_counter()
            fn()
            times[i].append(time.perf_counter() - t)
    return times


def paired_median(mine, theirs):
    """The median over rounds of one round's ratio: steadier than the ratio of the best times
    when other work on the machine comes and goes."""
    ratios = sorted(a / b for a, b in zip(mine, theirs))
    return ratios[len(ratios) // 2]


def bare_cursor(statements):
    """A function that runs the captured statements through a bare cursor, fetching every row;
    a server-side cursor's statement runs as its plain SELECT."""
    from django.db import connection

    plain = []
    for sql in statements:
        for declare in (" CURSOR WITH HOLD FOR ", " CURSOR WITHOUT HOLD FOR "):
            if sql.startswith("DECLARE") and declare in sql:
                sql = sql.split(declare, 1)[1]
        plain.append(sql)

    def run():
        with connection.cursor() as cur:
            for sql in plain:
                cur.execute(sql)
                if cur.description is not None:
                    cur.fetchall()
    return run


def statement_kinds(statements):
    """Each statement's verb and first table: "SELECT "radacct"", "UPDATE", ..."""
    return [s.split()[0] + " " + s.split(" FROM ")[1].split()[0] if " FROM " in s else s.split()[0]
            for s in statements]
