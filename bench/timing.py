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


def command_against_bare(command, done, queries, repeat, target):
    """Runs the management command `command` (whose one output line is `done` when it changes
    nothing) against `queries` (the same queries through the query layer) and against its
    captured SQL through a bare cursor, taking turns, and prints the times and ratios."""
    import io

    from django.core.management import call_command
    from django.db import connection
    from django.test.utils import CaptureQueriesContext

    out = io.StringIO()
    call_command(command, stdout=out)  # warm-up, and the lease row exists from here on
    assert out.getvalue().strip() == done, out.getvalue()

    with CaptureQueriesContext(connection) as ctx:
        call_command(command, stdout=io.StringIO())
    statements = [q["sql"] for q in ctx.captured_queries]
    print("statements per run: %d" % len(statements))
    for kind in statement_kinds(statements):
        print("   ", kind)

    def run():
        call_command(command, stdout=io.StringIO())

    run_t, orm_t, sql_t = rounds(repeat, run, queries, bare_cursor(statements))
    run_s, orm_s, sql_s = min(run_t), min(orm_t), min(sql_t)
    ratio = run_s / sql_s
    print("best of %d rounds, taking turns" % repeat)
    print("%-35s %.3f s" % (command + " run:", run_s))
    print("same queries, bare (query layer):   %.3f s   ratio %.2fx" % (orm_s, run_s / orm_s))
    print("same SQL, bare cursor (no records): %.3f s   ratio %.2fx (target <= %.1fx: %s);"
          " median of the rounds' ratios %.2fx"
          % (sql_s, ratio, target, "met" if ratio <= target else "NOT met", paired_median(run_t, sql_t)))
