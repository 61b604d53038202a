"""One mapping of C++ failures to Python errors: each failure reaches Python as the same error
through every kind of entry point the glue makes."""
import io
import types

import pytest
from django.core.management.base import CommandError

from tests.glue import glue_probe as probe

# how the C++ code fails -> the Python error it becomes, and its text
FAILURES = [
    ("python", probe.ProbeError, "planted"),
    ("value_error", ValueError, "planted"),
    ("type_error", TypeError, "planted"),
    ("key_error", KeyError, "'planted'"),
    ("import_error", ImportError, "planted"),
    ("invalid_argument", ValueError, "planted"),
    ("domain_error", ValueError, "planted"),
    ("length_error", ValueError, "planted"),
    ("range_error", ValueError, "planted"),
    ("out_of_range", IndexError, "planted"),
    ("overflow_error", OverflowError, "planted"),
    ("bad_alloc", MemoryError, "std::bad_alloc"),
    ("runtime_error", RuntimeError, "planted"),
    ("logic_error", RuntimeError, "planted"),
    ("other", RuntimeError, "Caught an unknown exception!"),
]


class Recorder:
    """A context manager that shows what its __exit__ was given, and a logger's warning()."""

    def __init__(self):
        self.seen = []

    def __enter__(self):
        return self

    def __exit__(self, et, ev, tb):
        self.seen.append(ev)
        return False

    def warning(self, fmt, *args, exc_info=None):
        self.seen.append((fmt % args, exc_info))


def caught(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


def through_plain(how):
    return caught(lambda: probe.fail_plain(how))


def through_fast(how):
    return caught(lambda: probe.fast_raise(how))


def through_with(how):
    cm = Recorder()
    raised = caught(lambda: probe.fail_in_with(cm, how))
    # __exit__ is shown the error the caller then gets
    [shown] = cm.seen
    assert type(shown) is type(raised) and str(shown) == str(raised)
    return raised


def through_turn(how):
    log = Recorder()
    command = types.SimpleNamespace(stdout=io.StringIO())
    org = types.SimpleNamespace(name="Northwind Net")
    with pytest.raises(CommandError, match=r"^Probe run failed for 1 organization\(s\); see the log\.$"):
        probe.fail_in_turn(command, [org], log, how)
    [(line, error)] = log.seen
    assert line == "Probe run failed for Northwind Net: %s: %s" % (type(error).__name__, error)
    return error


@pytest.mark.django_db
@pytest.mark.parametrize("entry", [through_plain, through_fast, through_with, through_turn],
                         ids=["def", "fast", "with", "turn"])
def test_each_cpp_failure_is_one_python_error_at_every_entry_point(entry):
    got = [(how, type(e), str(e)) for how, e in ((how, entry(how)) for how, _, _ in FAILURES)]
    assert got == [(how, error, text) for how, error, text in FAILURES]
