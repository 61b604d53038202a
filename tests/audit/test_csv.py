"""Audit CSV rows: the header, the formula guard on every cell and the detail text."""
import csv
import datetime
import decimal
import io

import pytest

from apps.audit import changes as C


def test_header():
    assert C.CSV_HEADER == ["When", "Who", "Kind", "What", "Item", "What changed", "From"]


@pytest.mark.parametrize("value, cell", [
    (None, ""),
    ("", ""),
    ("=SUM(A1)", "'=SUM(A1)"),
    ("+44 20 7946 0000", "'+44 20 7946 0000"),
    ("-5", "'-5"),
    (-5, "'-5"),
    (decimal.Decimal("-1.50"), "'-1.50"),
    ("@SUM(A1)", "'@SUM(A1)"),
    ("\t=1", "'\t=1"),
    ("\r1", "'\r1"),
    ("\n1", "\n1"),
    # Where a spreadsheet whose list separator is ";" starts a cell: after ";" and line breaks.
    ("x;=1+2", "x;'=1+2"),
    ("Name: x;=1+2; Note: y", "Name: x;'=1+2; Note: y"),
    ("a;+1;@A1", "a;'+1;'@A1"),
    ('x;"=1"', 'x;\'"=1"'),
    ("two\n=1", "two\n'=1"),
    ("\n=1", "\n'=1"),
    ("\r=1", "'\r'=1"),
    ("a; b;c", "a; b;c"),
    (" =1", " =1"),
    ("a=b", "a=b"),
    ("x-1", "x-1"),
    (5, "5"),
    (True, "True"),
    (datetime.date(2026, 1, 2), "2026-01-02"),
    ("é=", "é="),
])
def test_csv_cell(value, cell):
    assert C.csv_cell(value) == cell
    assert C.csv_cell(value=value) == cell


@pytest.mark.parametrize("rows, detail", [
    ([["Download speed", 10, 20], ["Upload speed", "", 5]], "Download speed: 10 -> 20; Upload speed: 5"),
    ([["SMTP password", "", "(changed)"]], "SMTP password: (changed)"),
    ([["Cap", 0, 5], ["Slow", False, True], ["Left", None, "x"]], "Cap: 5; Slow: True; Left: x"),
    ([["Enabled", True, False]], "Enabled: True -> False"),
    ([["Note", "", None]], "Note: None"),
    ([[None, "a", None]], "None: a -> None"),
    ([("Tuple row", 1, 2)], "Tuple row: 1 -> 2"),
    ([["=Label", "", "x"]], "'=Label: x"),          # the detail cell is guarded like the others
    ([], ""),
    (None, ""),
])
def test_detail_cell(rows, detail):
    assert C.csv_row("w", "who", "plan", "s", "t", rows, "192.0.2.1")[5] == detail


def test_row_cells_are_guarded_and_empty_values_give_empty_cells():
    when = datetime.datetime(2026, 12, 27, 13, 0, tzinfo=datetime.timezone.utc)
    assert C.csv_row(when, "olivia", "subscriber", "+Suspended", "+4917012345", [["Status", "Active", "x"]],
                     "-1") == [
        "2026-12-27 13:00:00+00:00", "olivia", "subscriber", "'+Suspended", "'+4917012345",
        "Status: Active -> x", "'-1"]
    assert C.csv_row(None, None, None, None, None, None, None) == [""] * 7
    assert C.csv_row(when="", who="", kind="", summary="", target="", changes=[], address="") == [""] * 7


def test_row_uses_the_modules_csv_cell(monkeypatch):
    monkeypatch.setattr(C, "csv_cell", lambda value: "<%s>" % value)
    assert C.csv_row(1, 2, 3, 4, 5, None, None) == ["<1>", "<2>", "<3>", "<4>", "<5>", "<>", "<>"]


@pytest.mark.parametrize("rows", [[["Plan", "Basic"]], [["Plan", 1, 2, 3]], [["ok", 1, 2], ["Plan"]]])
def test_row_refuses_change_rows_of_another_length(rows):
    with pytest.raises(ValueError):
        C.csv_row("w", "who", "plan", "s", "t", rows, None)


def test_secrets_never_reach_the_csv():
    before = {"bind_password": "hunter2", "server": "ldap1"}
    after = {"bind_password": "=cmd|' /C calc'!A0", "server": "ldap2"}
    rows = C.diff(before, after, {"bind_password": "Search account password"})
    cells = C.csv_row("now", "olivia", "settings", C.summary("settings", "LDAP", rows), "LDAP", rows, None)
    assert cells[5] == "Search account password: (changed); Server: ldap1 -> ldap2"
    text = "".join(cells)
    assert "hunter2" not in text and "calc" not in text


def test_rows_survive_the_csv_module():
    rows = [
        C.CSV_HEADER,
        C.csv_row("2026-12-27", "API key Billing", "plan", 'Changed plan "Gold, Plus": name', "=HYPERLINK(\"x\")",
                  [["Name", "Gold", "Gold, Plus"], ["Note", "", "two\nlines"]], "::1"),
    ]
    buffer = io.StringIO()
    csv.writer(buffer).writerows(rows)
    read = list(csv.reader(io.StringIO(buffer.getvalue())))
    assert read == rows
    assert read[1][4] == "'=HYPERLINK(\"x\")"
