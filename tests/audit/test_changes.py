"""Change rows with secrets masked, and the one-line summary of a change."""
import decimal

import pytest

from apps.audit import changes as C


def test_constants():
    assert C.SECRET_WORDS == ("password", "secret", "key", "token")
    assert C.CHANGED == "(changed)"
    assert C.KINDS == [
        ("subscriber", "Subscribers"), ("plan", "Plans"), ("router", "Routers"), ("staff", "Staff"),
        ("settings", "Settings"), ("security", "Security"), ("session", "Live sessions"),
        ("allowance", "Allowances"), ("alert", "Usage alerts"), ("portal", "Customer portal"),
        ("login", "Staff logins"), ("api", "API keys"),
    ]


@pytest.mark.parametrize("name, secret", [
    ("bind_password", True), ("smtp_password_encrypted", True), ("api_key", True), ("SecretValue", True),
    ("TOKEN", True), ("monkey", True), ("keyboard", True),
    ("name", False), ("username", False), ("pass_word", False), ("", False), ("tokn", False),
])
def test_is_secret(name, secret):
    assert C.is_secret(name) is secret
    assert C.is_secret(name=name) is secret


def test_diff_rows_in_order_of_before_with_values_unconverted_and_secrets_masked():
    before = {
        "name": "Basic",
        "download_kbps": 1000,
        "data_cap_gb": decimal.Decimal("1.5"),
        "enabled": 1,                 # -> True: equal, no row
        "note": "",                   # -> None: not equal, a row
        "code": "1",                  # -> 1: not equal
        "gone_from_after": "x",       # missing from after: unchanged
        "smtp_password": "hunter2",   # changed secret
        "api_key": "same",            # unchanged secret: no row
        "monkey": "banana",           # secret by substring
    }
    after = {
        "name": "Basic", "download_kbps": 2000, "data_cap_gb": decimal.Decimal("2.5"), "enabled": True,
        "note": None, "code": 1, "smtp_password": "s3cret", "api_key": "same", "monkey": "apple",
        "only_in_after": "ignored",
    }
    labels = {"download_kbps": "Download speed", "smtp_password": "SMTP password", "unused": "Never read"}
    rows = C.diff(before, after, labels)
    assert rows == [
        ["Download speed", 1000, 2000],
        ["Data cap gb", decimal.Decimal("1.5"), decimal.Decimal("2.5")],
        ["Note", "", None],
        ["Code", "1", 1],
        ["SMTP password", "", "(changed)"],
        ["Monkey", "", "(changed)"],
    ]
    assert all(type(row) is list for row in rows)
    assert isinstance(rows[1][1], decimal.Decimal)
    flat = repr(rows)
    for secret in ("hunter2", "s3cret", "banana", "apple"):
        assert secret not in flat
    assert C.diff(before=before, after=dict(before), labels={}) == []


@pytest.mark.parametrize("name, label", [("data_cap_gb", "Data cap gb"), ("smtp_host", "Smtp host"),
                                         ("API_key", "Api key"), ("ÉTAT_x", "État x")])
def test_default_label_is_made_like_capitalize(name, label):
    assert C.diff({name: 1}, {name: 2}, {})[0][0] == label


def test_diff_asks_is_secret_through_the_module(monkeypatch):
    monkeypatch.setattr(C, "is_secret", lambda name: name == "colour")
    assert C.diff({"colour": "red", "monkey": 1}, {"colour": "blue", "monkey": 2}, {}) == [
        ["Colour", "", "(changed)"], ["Monkey", 1, 2]]


@pytest.mark.parametrize("before, after, labels, error", [
    (None, {}, {}, AttributeError),
    ([("a", 1)], {}, {}, AttributeError),
    ({"a": 1}, None, {}, AttributeError),
    ({"a": 1}, {"a": 2}, None, AttributeError),
    ({1: "x"}, {1: "y"}, {1: "One"}, AttributeError),   # field names must be texts
])
def test_diff_needs_mappings_and_text_names(before, after, labels, error):
    with pytest.raises(error):
        C.diff(before, after, labels)


@pytest.mark.parametrize("kind, name, rows, flags, text", [
    # The worked examples.
    ("subscriber", "alice", [["Status", "Active", "Suspended"], ["Plan", "Basic", "Gold"]], {},
     "Suspended subscriber alice and changed plan"),
    ("subscriber", "alice", [["Plan", "Basic", "Gold"], ["Status", "Suspended", "Active"]], {},
     "Reactivated subscriber alice and changed plan"),
    ("subscriber", "alice", [["Status", "Active", "Cancelled"]], {}, "Cancelled subscriber alice"),
    ("plan", "Gold", [["Download speed", 10, 20], ["Upload speed", 5, 10]], {},
     "Changed plan Gold: download speed, upload speed"),
    ("plan", "Gold", [], {}, "Saved plan Gold (nothing changed)"),
    # Flags win over rows; created wins over deleted; any true value counts.
    ("plan", "Gold", [["Name", "", "Gold"]], {"created": True}, "Added plan Gold"),
    ("plan", "Gold", [], {"created": 1, "deleted": True}, "Added plan Gold"),
    ("plan", "Gold", [["Name", "Gold", ""]], {"deleted": "yes"}, "Removed plan Gold"),
    ("plan", "Gold", [], {"created": 0, "deleted": ""}, "Saved plan Gold (nothing changed)"),
    # Status rows that select no verb: stored lower-case status, unknown status, unchanged.
    ("subscriber", "bob", [["Status", "active", "suspended"]], {}, "Changed subscriber bob: status"),
    ("subscriber", "bob", [["Status", "Active", "Gone"], ["Plan", 1, 2]], {}, "Changed subscriber bob: status, plan"),
    ("subscriber", "bob", [["Status", "Active", "Active"]], {}, "Changed subscriber bob: status"),
    # A later Status row can still select; every Status row is left out of the other labels.
    ("subscriber", "bob", [["Status", "x", "Gone"], ["Plan", 1, 2], ["Status", "Active", "Suspended"]], {},
     "Suspended subscriber bob and changed plan"),
    # lower_first lowers only the first character; kind and name are written as they are.
    ("IPv6 pool", "Core", [["IPv6 pool", "a", "b"], ["API keys", 1, 2], ["", 1, 2]], {},
     "Changed IPv6 pool Core: iPv6 pool, aPI keys, "),
    ("plan", 42, [["Name", 1, 2]], {}, "Changed plan 42: name"),
])
def test_summary(kind, name, rows, flags, text):
    assert C.summary(kind, name, rows, **flags) == text


def test_summary_by_name_and_a_tuple_kind():
    assert C.summary(kind=("a", "b"), name=None, changes=[], created=False, deleted=False) == \
        "Saved ('a', 'b') None (nothing changed)"


@pytest.mark.parametrize("rows, error", [
    ([["Plan", "Basic"]], ValueError),
    ([["Plan", 1, 2, 3]], ValueError),
    ([["Status", "Active", "Suspended"], [5, 1, 2]], TypeError),   # a label to be written is not text
    ([[None, 1, 2]], TypeError),
    (None, TypeError),
])
def test_summary_refuses_malformed_rows(rows, error):
    with pytest.raises(error):
        C.summary("plan", "Gold", rows)
