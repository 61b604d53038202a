"""The glue layer's failure modes that would otherwise be silent: a transaction left open or
not rolled back, a method that does not bind self, a class in the wrong module, a lookup cached
at load so that patching is not seen."""
import contextlib

import pytest
from django.contrib.auth import get_user_model
from django.db import connection

from tests.glue import glue_probe as probe


def make_user(name):
    return lambda: get_user_model().objects.create(username=name)


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("how, exc", [
    ("value_error", ValueError),
    ("runtime_error", RuntimeError),
    ("python", probe.ProbeError),
])
def test_atomic_rolls_back_on_every_kind_of_error(how, exc):
    with pytest.raises(exc, match="planted"):
        probe.atomic_then(make_user("u-" + how), how)
    assert not get_user_model().objects.filter(username="u-" + how).exists()
    assert not connection.in_atomic_block and not connection.needs_rollback


@pytest.mark.django_db(transaction=True)
def test_atomic_commits_on_success():
    probe.atomic_then(make_user("kept"), "none")
    assert get_user_model().objects.filter(username="kept").exists()
    assert not connection.in_atomic_block


def test_with_passes_the_live_exception_and_honours_suppression():
    seen = []

    class CM:
        def __init__(self, suppress):
            self.suppress = suppress

        def __enter__(self):
            return "entered"

        def __exit__(self, et, ev, tb):
            seen.append((et, str(ev) if ev else None))
            return self.suppress

    assert probe.with_body(CM(False), lambda e: e + "!") == "entered!"
    assert probe.with_body(CM(True), lambda e: 1 / 0) is None
    with pytest.raises(ZeroDivisionError):
        probe.with_body(CM(False), lambda e: 1 / 0)
    assert seen == [(None, None), (ZeroDivisionError, "division by zero"),
                    (ZeroDivisionError, "division by zero")]


def test_with_runs_exit_once_when_exit_itself_fails():
    calls = []

    @contextlib.contextmanager
    def failing_commit():
        yield None
        calls.append("exit")
        raise OSError("commit failed")

    with pytest.raises(OSError, match="commit failed"):
        probe.with_body(failing_commit(), lambda e: 1)
    assert calls == ["exit"]


def test_class_built_through_metaclass_binds_self_and_super():
    form = probe.NameForm({"name": "bob"}, prefix_text="x-")
    assert form.is_valid(), form.errors
    assert form.cleaned_data["name"] == "x-bob"
    assert probe.NameForm.__module__ == "tests.glue.glue_probe"
    assert probe.NameForm.__qualname__ == "NameForm"
    assert list(probe.NameForm.base_fields) == ["name"]

    bad = probe.NameForm({"name": "`id`"})
    assert not bad.is_valid()
    assert bad.errors.as_data()["name"][0].code == "quote"

    class Sub(probe.NameForm):  # a Python subclass still reaches the C++ methods via super()
        def clean_name(self):
            return super().clean_name().upper()

    sub = Sub({"name": "amy"}, prefix_text="p-")
    assert sub.is_valid() and sub.cleaned_data["name"] == "P-AMY"


def test_exception_class_has_the_module_and_base():
    assert probe.ProbeError.__bases__ == (Exception,)
    assert probe.ProbeError.__module__ == "tests.glue.glue_probe"


def test_late_and_here_see_patches(monkeypatch):
    import tests.glue.patchme as patchme
    assert probe.call_late(1) == ("original", 1)
    monkeypatch.setattr(patchme, "target", lambda x: ("patched", x))
    assert probe.call_late(1) == ("patched", 1)
    monkeypatch.setattr(probe, "_helper", lambda x: x * 2)
    assert probe.call_here(21) == 42


def test_late_takes_the_module_sys_modules_holds_at_each_use(monkeypatch):
    import sys
    import types
    import tests.glue.patchme as patchme
    assert probe.call_late(1) == ("original", 1) and probe.late_module() is patchme
    replacement = types.ModuleType("tests.glue.patchme")
    replacement.target = lambda x: ("replacement", x)
    monkeypatch.setitem(sys.modules, "tests.glue.patchme", replacement)
    assert probe.call_late(1) == ("replacement", 1) and probe.late_module() is replacement
    # gone from sys.modules: imported again, as a function-level import does
    monkeypatch.setattr(sys.modules["tests.glue"], "patchme", patchme)  # the import rebinds it
    monkeypatch.delitem(sys.modules, "tests.glue.patchme")
    assert probe.call_late(1) == ("original", 1)
    fresh = sys.modules["tests.glue.patchme"]
    assert fresh is not patchme and probe.late_module() is fresh
    monkeypatch.setitem(sys.modules, "tests.glue.patchme", None)
    with pytest.raises(ModuleNotFoundError, match="None in sys.modules"):
        probe.call_late(1)
    monkeypatch.undo()
    assert probe.late_module() is patchme


def test_late_reads_a_dotted_path_at_each_use(monkeypatch):
    import tests.glue.patchme as patchme
    assert probe.call_nested() == 1
    monkeypatch.setattr(patchme.Holder, "value", 2)
    assert probe.call_nested() == 2
    monkeypatch.delattr(patchme.Holder, "value")
    with pytest.raises(AttributeError, match="type object 'Holder' has no attribute 'value'"):
        probe.call_nested()
    monkeypatch.delattr(patchme, "Holder")
    with pytest.raises(AttributeError, match="module 'tests.glue.patchme' has no attribute 'Holder'"):
        probe.call_nested()


def test_a_name_is_the_interned_str_and_reads_as_getattr():
    import sys
    assert probe.value_name() is sys.intern("value")
    assert probe.value_of(type("V", (), {"value": 7})()) == 7
    with pytest.raises(AttributeError, match="'_Attrs' object has no attribute 'value'"):
        probe.value_of(_Attrs())


def test_pct_formats_as_python_does():
    from decimal import Decimal
    assert probe.pct((None, True, Decimal("1.50"))) == "None|1|1.50"


def test_decorators_are_applied():
    assert probe.decorated(3) == 3
    assert probe.decorated.cache_info().hits == 0


class _Attrs:
    present = 1

    @property
    def inner_attribute_error(self):
        raise AttributeError("raised inside the property")

    @property
    def broken(self):
        raise KeyError("raised inside the property")


def test_getattr_or_takes_the_default_only_for_attribute_error():
    obj = _Attrs()
    assert probe.getattr_or(obj, "present", "dflt") == 1
    assert probe.getattr_or(obj, "absent", "dflt") == "dflt"
    assert probe.getattr_or(obj, "inner_attribute_error", "dflt") == "dflt"  # as getattr(obj, name, dflt)
    with pytest.raises(KeyError, match="inside the property"):
        probe.getattr_or(obj, "broken", "dflt")


def test_eq_is_python_equality_and_is_post_compares_the_method():
    import types
    nan = float("nan")
    assert (probe.eq(nan, nan), probe.ne(nan, nan)) == (False, True)  # no identity shortcut
    assert probe.eq(1, 1.0) and not probe.ne(1, 1.0)
    assert [probe.is_post(types.SimpleNamespace(method=m)) for m in ("POST", "GET", "post", None)] == [
        True, False, False, False]


class _Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


def test_conversions_read_values_as_python_does():
    assert probe.str_utf8("a\ud800é") == "a\ud800é".encode("utf-8", "surrogatepass")
    assert probe.str_utf8(None) == b"None" and probe.str_utf8(1.5) == b"1.5"
    for value, expected in [(2**63 - 1, 2**63 - 1), (-2**63, -2**63), (2**63, None), (-2**63 - 1, None),
                            (10**40, None), (True, 1), (_Index(7), 7)]:
        assert probe.int64_of(value) == expected, value
    with pytest.raises(TypeError):
        probe.int64_of(1.5)
    assert probe.index_of(_Index(-3)) == -3 and probe.index_of(False) == 0
    with pytest.raises(OverflowError):
        probe.index_of(2**63)
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        probe.index_of(2.0)
    assert (probe.int_of(-2.9), probe.int_of(" 12 "), probe.int_of(True)) == (-2, 12, 1)
    with pytest.raises(ValueError, match="invalid literal for int"):
        probe.int_of("x")
    assert probe.ok_message(0, "m") == (False, "m")


def test_word_characters_are_those_of_pythons_regular_expressions():
    import re
    text = "a_Z9 -\u00b2\u2167\u0663\u00e9\u200d\u3000\U0001d7d8!"
    assert probe.word_chars(text) == "".join(re.findall(r"\w", text))


def test_a_work_dir_is_private_and_removed_however_the_scope_ends():
    import os
    seen = []

    def body(path):
        seen.append(path)
        assert os.stat(path).st_mode & 0o777 == 0o700
        with open(os.path.join(path, "secret"), "w") as f:
            f.write("x")

    path = probe.in_work_dir(body)
    assert path == seen[0] and not os.path.exists(path)

    def failing(path):
        seen.append(path)
        raise KeyError("planted")

    with pytest.raises(KeyError, match="planted"):
        probe.in_work_dir(failing)
    assert not os.path.exists(seen[1])
