"""A clock the test sets, so that no test passes or fails by the hour, the day, the month or the
machine's time zone.

The `clock` fixture (tests/conftest.py) installs one for the test: the code under test reads it
wherever it reads the time in this process:
- the framework's `django.utils.timezone.now`, and so `localtime()`, `localdate()` and the
  `auto_now`/`auto_now_add` fields;
- the defaults of fields declared with `default=timezone.now` (the field holds the function it
  was given, so the fixture replaces that default too);
- `time.time`, which the modules and the host's sign-in pages read at each call.

It stands still at its moment until the test moves it (`set`, `advance`), so the test and the
code read the same instant; `running=True` lets it run on from the moment, for tests whose code
waits for time to pass.

Programs outside the process keep their own clock. A test that drives one takes the times it
sends from this clock (a RADIUS Event-Timestamp, a file's modification time). Under
tools/test-clock the other programs run at faketime's moment as the tests do, except those
that keep a clock of their own apart from the C library's (Chromium, chromedriver), which run
on the real one.
"""
import datetime as dt
import os
import time

from django.utils import timezone

# An ordinary moment: mid-month, mid-day, mid-week, far from any daylight-saving change.
DEFAULT = dt.datetime(2026, 6, 17, 12, 0, 0, tzinfo=dt.timezone.utc)

_REAL_NOW = timezone.now
_REAL_TIME = time.time
_MONOTONIC = time.monotonic


def _seconds(moment):
    """Seconds since the epoch of `moment`: a number as it is, an aware datetime, a naive one in
    the server's time zone, or ISO text."""
    if isinstance(moment, (int, float)):
        return moment
    if isinstance(moment, str):
        moment = dt.datetime.fromisoformat(moment)
    if timezone.is_naive(moment):
        moment = timezone.make_aware(moment)  # in the server's time zone, as the code reads it
    return moment.timestamp()


class Clock:
    def __init__(self, moment=DEFAULT, running=False):
        self.set(moment, running=running)

    def set(self, moment, running=None):
        """Moves the clock to `moment`: seconds since the epoch (kept exactly as given, for code
        that reads time.time), an aware datetime, a naive one in the server's time zone, or ISO
        text."""
        self._seconds = _seconds(moment)
        if running is not None:
            self._running = running
        self._since = _MONOTONIC()

    def advance(self, **delta):
        self.set(self.time() + dt.timedelta(**delta).total_seconds())

    def time(self):
        if self._running:
            return self._seconds + (_MONOTONIC() - self._since)
        return self._seconds

    def now(self):
        return dt.datetime.fromtimestamp(self.time(), dt.timezone.utc)

    def ago(self, **delta):
        return self.now() - dt.timedelta(**delta)

    def later(self, **delta):
        return self.now() + dt.timedelta(**delta)

    def today(self):
        """The date in the server's time zone, as `timezone.localdate()` gives it."""
        return timezone.localtime(self.now()).date()

    def install(self, monkeypatch):
        from django.apps import apps

        monkeypatch.setattr(timezone, "now", self.now)
        monkeypatch.setattr(time, "time", self.time)
        for model in apps.get_models():
            for field in model._meta.concrete_fields:
                if field.default is _REAL_NOW:
                    # The field caches the callable it calls for its default: replaced first, so
                    # that what is put back afterwards is the one made from the real default.
                    monkeypatch.setattr(field, "_get_default", self.now)
                    monkeypatch.setattr(field, "default", self.now)
        return self


def real_time():
    """The real clock's seconds, also in a run that libfaketime shifts (tools/test-clock), whose
    offset is taken back off: for programs given a clock of their own (tests/cluster's nodes)."""
    now = _REAL_TIME()
    if "faketime" in os.environ.get("LD_PRELOAD", ""):
        now -= float(os.environ.get("FAKETIME") or 0)
    return now


def real_clock_env(env=None):
    """The environment for a program that keeps a clock of its own (Chromium, chromedriver): the
    run at a chosen moment (tools/test-clock) preloads libfaketime, which such a program does not
    survive; it runs on the real clock, without the library and its settings."""
    env = dict(os.environ if env is None else env)
    preload = [lib for lib in env.get("LD_PRELOAD", "").replace(":", " ").split() if "faketime" not in lib]
    if preload:
        env["LD_PRELOAD"] = " ".join(preload)
    else:
        env.pop("LD_PRELOAD", None)
    for name in [name for name in env if name.startswith("FAKETIME") or name == "NO_FAKE_STAT"]:
        del env[name]
    return env
