"""The tab-separated table format as the host calls it: cells, whole tables, every character
width the interpreter stores text in, and PostgreSQL's own COPY text format as a second opinion."""
import csv
import decimal
import io
import random

import pytest

from apps.importer import tsv
from tests.peers import needs_postgres

SURROGATES = "\ud800x\udbff\udc00"


@pytest.mark.parametrize("value, cell", [
    (None, "\\N"),
    ("", ""),
    ("plain", "plain"),
    ("\\N", "\\\\N"),
    ("a\tb\nc\rd\\e", "a\\tb\\nc\\rd\\\\e"),
    ("\x00\x01\b\f\v\x7f\x85", "\x00\x01\b\f\v\x7f\x85"),   # other control characters as they are
    ("é\t€\n\U0001f600\\", "é\\t€\\n\U0001f600\\\\"),
    (SURROGATES + "\t", SURROGATES + "\\t"),
])
def test_cells_encode_and_decode_back(value, cell):
    assert tsv.encode_cell(value) == cell
    assert tsv.decode_cell(cell) == value


@pytest.mark.parametrize("value, cell", [
    (12, "12"), (True, "True"), (decimal.Decimal("1.50"), "1.50"), (b"a\tb", "b'a\\\\tb'"), (["\t"], "['\\\\t']"),
])
def test_other_values_encode_as_their_str(value, cell):
    assert tsv.encode_cell(value) == cell


@pytest.mark.parametrize("cell, value", [
    ("\\N", None),
    ("a\\N", "aN"),          # the marker inside a longer cell is no null
    ("\\x", "x"),
    ("\\\\n", "\\n"),        # pairs do not overlap
    ("ab\\", "ab\\"),        # a lone final backslash stays
    ("\\", "\\"),
    ("\\b\\f", "bf"),
    ("\r", "\r"),
    ("\\\U0001f600\\é", "\U0001f600é"),
])
def test_cells_as_a_hand_made_file_may_hold_them(cell, value):
    assert tsv.decode_cell(cell) == value


def test_strings_come_back_as_plain_equal_strings():
    class Name(str):
        pass

    for got in (tsv.encode_cell(Name("ab")), tsv.decode_cell(Name("ab"))):
        assert type(got) is str and got == "ab"


@pytest.mark.parametrize("text, header, rows", [
    ("", [], []),
    ("\n", [], []),
    ("a\tb\n", ["a", "b"], []),
    ("a\tb\nx\ty", ["a", "b"], [{"a": "x", "b": "y"}]),
    ("a\tb\r\nx\ty\r\n", ["a", "b\r"], [{"a": "x", "b\r": "y\r"}]),     # only LF ends a line
    ("a\tb\nx\ty\n\nz\tw\n", ["a", "b"], [{"a": "x", "b": "y"}, {"a": "", "b": None}, {"a": "z", "b": "w"}]),
    ("a\nx\n\n\n", ["a"], [{"a": "x"}, {"a": ""}, {"a": ""}]),          # trailing empty rows stay rows
    ("\n\n\n", [""], [{"": ""}, {"": ""}]),
    ("a\tb\nx\nx\ty\tz\tw\n", ["a", "b"], [{"a": "x", "b": None}, {"a": "x", "b": "y", 2: "z", 3: "w"}]),
    ("a\tb\ta\n1\t2\t3\n", ["a", "b", "a"], [{"a": "3", "b": "2"}]),    # a repeated name: the later value
    ("\\N\ta\\tb\n\\N\t\\N\n", ["\\N", "a\\tb"], [{"\\N": None, "a\\tb": None}]),  # names verbatim
])
def test_load(text, header, rows):
    got = tsv.load(text)
    assert type(got) is tuple and got == (header, rows)
    assert [list(r) for r in got[1]] == [list(r) for r in rows]  # key order: header order, then positions


def test_dump():
    assert tsv.dump([], []) == "\n"
    assert tsv.dump(("a", "b"), iter([])) == "a\tb\n"
    rows = ([1, None], (), iter(["x\ty", True]), "ab")
    assert tsv.dump(["a", "b"], rows) == "a\tb\n1\t\\N\n\nx\\ty\tTrue\na\tb\n"
    assert tsv.dump(["\\N", "c\r", "é"], []) == "\\N\tc\r\té\n"


@pytest.mark.parametrize("header", [["a\tb"], ["ok", "a\nb"]])
def test_dump_refuses_a_name_that_would_shift_the_columns(header):
    with pytest.raises(ValueError, match="^a column name cannot hold a tab or a line feed$"):
        tsv.dump(header, [])


@pytest.mark.parametrize("call", [
    lambda: tsv.load(b"a\n"), lambda: tsv.decode_cell(5), lambda: tsv.dump(["a", 5], []),
    lambda: tsv.dump(["a"], [5]), lambda: tsv.dump(5, []),
])
def test_arguments_of_another_kind_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


# Characters that matter to the format, and one of each width the interpreter stores text in.
ALPHABET = ["a", "N", "t", "n", "\\", "\t", "\n", "\r", " ", "é", "\u0909", "\u095c", "\ud800", "\udfff",
            "\U0001f600", "\U0010ffff"]


def random_text(rnd, n):
    return "".join(rnd.choice(ALPHABET) for _ in range(rnd.randrange(n)))


def test_round_trip_over_generated_strings():
    rnd = random.Random(5)
    for _ in range(3000):
        s = random_text(rnd, 12)
        cell = tsv.encode_cell(s)
        assert not set(cell) & {"\t", "\n", "\r"}
        assert tsv.decode_cell(cell) == s


def test_tables_round_trip_in_every_width():
    rnd = random.Random(6)
    for _ in range(300):
        width = rnd.randrange(1, 5)
        header = list(dict.fromkeys(random_text(rnd, 6).replace("\t", "").replace("\n", "") + str(i)
                                    for i in range(width)))
        rows = [[None if rnd.random() < 0.1 else random_text(rnd, 8) for _ in header] for _ in range(rnd.randrange(6))]
        got_header, got_rows = tsv.load(tsv.dump(header, rows))
        assert got_header == header
        assert got_rows == [dict(zip(header, row)) for row in rows]


def test_a_big_table_agrees_with_the_csv_module():
    """Thousands of rows with columns that repeat (shared strings) and columns that do not, in
    narrow and in wide text: the csv module, an independent reader, must see the same cells."""
    rnd = random.Random(7)
    words = ["ether%d" % i for i in range(40)] + ["Lost-Carrier", "User-Request", "é-wide", "\u0909x", "\U0001f600y"]
    header = ["id", "port", "cause", "user", "note"]
    for extra in ("", "\u20ac", "\U0001f600"):   # the same table stored 1, 2 and 4 bytes wide
        lines = ["\t".join(header)]
        for i in range(6000):
            lines.append("\t".join([str(i), rnd.choice(words[:40]), rnd.choice(words), "user%04d" % rnd.randrange(3000),
                                    extra * (i % 3) + "n%d" % i]))
        text = "\n".join(lines) + "\n"
        expected = list(csv.DictReader(io.StringIO(text, newline=""), delimiter="\t", quoting=csv.QUOTE_NONE))
        got = tsv.load(text)[1]
        assert got == expected
        assert all(type(v) is str for row in got[:50] for v in row.values())


@pytest.mark.postgres
@pytest.mark.django_db
def test_postgresql_copy_text_format_agrees():
    """COPY ... TO STDOUT writes what dump writes, and COPY ... FROM STDIN reads dump's text
    back to the same values, nulls included (values without backspace, form feed or vertical tab,
    which PostgreSQL escapes its own way)."""
    from django.db import connection

    needs_postgres()
    header = ["id", "a", "b"]
    values = [["1", "plain", None], ["2", "tab\there", "line\nbreak\rcr"], ["3", "back\\slash", "\\N"],
              ["4", "", "é € \U0001f600 \x01 \x7f"], ["5", "a\\tb", "trailing\\"]]
    with connection.cursor() as cursor:
        raw = cursor.connection.cursor()
        raw.execute("CREATE TEMP TABLE t (id text, a text, b text)")
        raw.executemany("INSERT INTO t VALUES (%s, %s, %s)", values)
        out = io.BytesIO()
        raw.copy_expert("COPY (SELECT * FROM t ORDER BY id) TO STDOUT (FORMAT text, HEADER true)", out)
        assert out.getvalue().decode("utf-8") == tsv.dump(header, values)

        raw.execute("CREATE TEMP TABLE back (id text, a text, b text)")
        raw.copy_expert("COPY back FROM STDIN (FORMAT text, HEADER true)",
                        io.BytesIO(tsv.dump(header, values).encode("utf-8")))
        raw.execute("SELECT id, a, b FROM back ORDER BY id")
        assert [list(r) for r in raw.fetchall()] == values
        assert tsv.load(out.getvalue().decode("utf-8"))[1] == [dict(zip(header, v)) for v in values]
