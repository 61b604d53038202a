"""Fast-call functions bind their arguments exactly as Python binds them for a `def` with the same
signature: the same values, the same TypeError texts, the same inspect.signature. Each case runs
against the probe's C++ function and against the Python function below of the same name."""
import inspect
import re
import types

import pytest

from tests.glue import glue_probe as probe


def fast_mix(a, b, c=3, d=None, *, e, f=6, **rest):
    return (a, b, c, d, e, f, rest)


def fast_pos(a, b=2):
    return (a, b)


def fast_one(x):
    return x


def fast_none():
    return "none"


def fast_kw(a, *, key):
    return (a, key)


def fast_rest(**rest):
    return rest


def fast_req(a, b, c, *, d, e, f):
    return (a, b, c, d, e, f)


REFERENCE = {f.__name__: f for f in (fast_mix, fast_pos, fast_one, fast_none, fast_kw, fast_rest, fast_req)}


def outcome(fn, args, kwargs):
    try:
        return fn(*args, **kwargs)
    except TypeError as e:
        return TypeError, str(e)


@pytest.mark.parametrize("name, args, kwargs", [
    ("fast_mix", (1, 2), {"e": 5}),
    ("fast_mix", (1, 2, 3, 4), {"e": 5, "f": 7, "z": 8, "y": 9}),
    ("fast_mix", (), {"b": 2, "a": 1, "e": 5, "d": 4}),
    ("fast_mix", (), {}),
    ("fast_mix", (1,), {}),
    ("fast_mix", (1, 2), {}),
    ("fast_mix", (1, 2, 3, 4, 5), {}),
    ("fast_mix", (1, 2, 3, 4, 5), {"e": 1}),
    ("fast_mix", (1, 2, 3, 4, 5, 6), {"e": 1, "f": 2}),
    ("fast_mix", (1, 2), {"a": 1, "e": 5}),
    ("fast_mix", (1, 2, 3, 4, 5), {"a": 1}),  # a repeated argument is reported before the extra ones
    ("fast_pos", (1,), {}),
    ("fast_pos", (), {}),
    ("fast_pos", (1, 2, 3), {}),
    ("fast_pos", (1,), {"c": 2}),
    ("fast_pos", (1,), {"b": 3}),
    ("fast_one", (), {}),
    ("fast_one", (1, 2), {}),
    ("fast_one", (), {"y": 1}),
    ("fast_one", (), {"".join(["x"]): 7}),  # a keyword that is not the interned name
    ("fast_none", (), {}),
    ("fast_none", (1,), {}),
    ("fast_none", (), {"x": 1}),
    ("fast_kw", (1,), {"key": 2}),
    ("fast_kw", (1, 2), {}),
    ("fast_kw", (1, 2), {"key": 3}),
    ("fast_kw", (1,), {}),
    ("fast_rest", (), {"a": 1, "b": 2}),
    ("fast_rest", (1,), {}),
    ("fast_req", (), {}),  # missing names listed as Python lists them: one, two, three or more
    ("fast_req", (1,), {}),
    ("fast_req", (1, 2), {"d": 4}),
    ("fast_req", (1, 2, 3), {}),
    ("fast_req", (1, 2, 3), {"d": 4}),
    ("fast_req", (1, 2, 3), {"d": 4, "f": 6}),
    ("fast_req", (1, 2, 3, 4), {"d": 4, "e": 5}),
    ("fast_req", (1, 2, 3), {"d": 4, "e": 5, "f": 6}),
])
def test_binding_is_pythons(name, args, kwargs):
    assert outcome(getattr(probe, name), args, kwargs) == outcome(REFERENCE[name], args, kwargs)


@pytest.mark.parametrize("name", sorted(REFERENCE))
def test_signature_is_the_declarations(name):
    assert str(inspect.signature(getattr(probe, name))) == str(inspect.signature(REFERENCE[name]))


def test_function_attributes():
    assert probe.fast_mix.__doc__ == "Every kind of parameter."
    assert (probe.fast_mix.__name__, probe.fast_mix.__qualname__) == ("fast_mix", "fast_mix")
    assert probe.fast_mix.__module__ == "tests.glue.glue_probe"


@pytest.mark.parametrize("declaration, error, text", [
    ("fast_pair(a)", RuntimeError, "the declaration and the C++ function's parameters differ"),
    ("fast_pair(a, b, **rest)", RuntimeError, "the declaration and the C++ function's parameters differ"),
    ("fast_pair(a, *b)", RuntimeError, "positional-only parameters and *args are not supported"),
    ("fast_pair(a, /, b)", RuntimeError, "positional-only parameters and *args are not supported"),
    ("fast_pair", RuntimeError, "a declaration reads name(parameters)"),
    ("fast_pair(a, b=MISSING)", NameError, "name 'MISSING' is not defined"),
    ("fast_pair(a=1, b)", SyntaxError, "non-default argument follows default argument"),
])
def test_declarations_that_do_not_fit_fail_at_load(declaration, error, text):
    scratch = types.ModuleType("scratch")
    with pytest.raises(error, match=re.escape(text)):
        probe.declare_pair(scratch, declaration)
    assert not hasattr(scratch, "fast_pair")


def test_a_declaration_reads_defaults_in_the_module(monkeypatch):
    scratch = types.ModuleType("scratch")
    scratch.PORT = 3799
    fn = probe.declare_pair(scratch, "fast_pair(a, b=PORT)")
    assert scratch.fast_pair is fn and fn(1) == (1, 3799) and fn.__module__ == "scratch"
    assert str(inspect.signature(fn)) == "(a, b=3799)" and not hasattr(scratch, "__builtins__")


def test_defaults_are_the_values_at_load_and_constants_are_read_at_each_call(monkeypatch):
    monkeypatch.setattr(probe, "LOADED", 9)
    assert probe.fast_loaded() == 1.5
    assert probe.fast_constant() == 9
    monkeypatch.delattr(probe, "LOADED")
    with pytest.raises(NameError, match="name 'LOADED' is not defined"):
        probe.fast_constant()
    assert str(inspect.signature(probe.fast_loaded)) == "(x=1.5)"


@pytest.mark.parametrize("how, error", [
    ("value_error", ValueError),
    ("type_error", TypeError),
    ("runtime_error", RuntimeError),
    ("python", probe.ProbeError),
])
def test_errors_reach_python_as_everywhere_in_the_glue(how, error):
    with pytest.raises(error, match="^planted$"):
        probe.fast_raise(how)
    assert probe.fast_raise("nothing") is None


def test_siblings_are_looked_up_at_call_time(monkeypatch):
    assert probe.fast_sibling(3) == ("direct", 3)
    monkeypatch.setattr(probe, "fast_one", lambda x: x * 2)
    assert probe.fast_sibling(3) == ("replaced", 6)
    monkeypatch.delattr(probe, "fast_one")
    with pytest.raises(NameError, match="name 'fast_one' is not defined"):
        probe.fast_sibling(3)
    monkeypatch.undo()
    assert probe.fast_sibling(3) == ("direct", 3)


def test_calls_out_pass_positionals_and_keywords_as_python_does():
    def f(a, b=None, *, key=None, other=None):
        return (a, b, key, other)

    assert probe.fast_outward(f, 1, "k", "o") == (1, None, "k", "o")
    assert probe.fast_positional(f, 1, 2) == (1, 2, None, None)
    with pytest.raises(TypeError, match=re.escape("<lambda>() got an unexpected keyword argument 'other'")):
        probe.fast_outward(lambda a, key: None, 1, 2, 3)
    with pytest.raises(ZeroDivisionError):
        probe.fast_positional(lambda a, b: a / b, 1, 0)
    items = []
    assert probe.fast_method(items, 5) is None and items == [5]
    with pytest.raises(AttributeError, match="'tuple' object has no attribute 'append'"):
        probe.fast_method((), 5)
    assert probe.fast_value(types.SimpleNamespace(value=3)) == 3
    with pytest.raises(AttributeError, match="has no attribute 'value'"):
        probe.fast_value(object())


def test_a_decorated_function_is_the_decorators_result_and_siblings_call_it():
    assert probe.fast_decorated(4) == ("traced", 4)
    assert probe.fast_decorated.__doc__ == "Returns x." and probe.fast_decorated.__name__ == "fast_decorated"
    assert str(inspect.signature(probe.fast_decorated)) == "(x)"
    assert probe.fast_decorated_sibling(4) == ("traced", 4)
