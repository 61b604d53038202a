"""The move-file reader and writer: what goes in comes out, and every way a file can be wrong
ends in MoveFileError with a sentence for the operator."""
import os
import stat

import pytest

from apps.importer import bundle, tsv

PASSPHRASE = "correct horse battery"
SAMPLE = os.path.join(os.path.dirname(__file__), "sample")


def write(path, tables=None, passphrase=PASSPHRASE, **kw):
    tables = {"radcheck": (["username", "attribute", "op", "value"], [["ann", "Cleartext-Password", ":=", "ann-pw"]])} \
        if tables is None else tables
    bundle.write(str(path), passphrase, tables, cost=10, **kw)
    return str(path)


def test_what_is_written_is_read_back(tmp_path):
    customers = (["username", "full_name", "note"], [["ann", "Ann\tOne", None], ["bob", "Bob", "a\\b\nc"]])
    path = write(tmp_path / "m.qvmove",
                 {"customers": customers, "nas": "nasname\tsecret\n10.0.0.1\ts\n"},
                 clients=(["ipaddr", "secret"], [["10.0.0.2", "t"]]),
                 facts={"server": "old-radius", "rows": 3})
    got = bundle.read(path, PASSPHRASE)
    assert got.tables == {
        "customers": [{"username": "ann", "full_name": "Ann\tOne", "note": None},
                      {"username": "bob", "full_name": "Bob", "note": "a\\b\nc"}],
        "nas": [{"nasname": "10.0.0.1", "secret": "s"}],
    }
    assert got.clients == [{"ipaddr": "10.0.0.2", "secret": "t"}]
    assert got.facts == {"server": "old-radius", "rows": 3}
    assert got.tables["nas"][0].get("missing") is None
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    # Enciphered: neither the passwords nor the names show in the file.
    raw = open(path, "rb").read()
    assert b"ann" not in raw and b"old-radius" not in raw


def test_a_file_without_clients_or_facts(tmp_path):
    got = bundle.read(write(tmp_path / "m.qvmove"), PASSPHRASE)
    assert got.clients == [] and got.facts == {}
    assert got.tables["radcheck"][0]["value"] == "ann-pw"


def test_passphrase_is_used_exactly(tmp_path):
    path = write(tmp_path / "m.qvmove", passphrase=" pass phrase\r")
    assert bundle.read(path, " pass phrase\r").tables
    for near in (" pass phrase", "pass phrase\r", " pass phrase\r\n"):
        with pytest.raises(bundle.MoveFileError, match="^Wrong passphrase for the move file "):
            bundle.read(path, near)


def _damage(path, how):
    data = bytearray(open(path, "rb").read())
    data = how(data)
    open(path, "wb").write(bytes(data))


def _flip(at):
    def flip(d):
        d[at] ^= 0x01
        return d
    return flip


@pytest.mark.parametrize("how, message", [
    (lambda d: b"", "{p} is not a move file."),
    (lambda d: b"radcheck\tusername\nann\tx\n", "{p} is not a move file."),
    (lambda d: b"PK\x03\x04" + d[4:], "{p} is not a move file."),
    (lambda d: d[:4], "The move file {p} is truncated."),
    (lambda d: d[:6], "The move file {p} is truncated."),
    (lambda d: d[:40], "The move file {p} is truncated."),
    (lambda d: d[:-1], "The move file {p} is truncated."),
    (lambda d: d + b"\0", "The move file {p} is damaged."),
    (_flip(-1), "The move file {p} is damaged."),
    (_flip(100), "The move file {p} is damaged."),
    (lambda d: d[:6] + b"\x02" + d[7:], "{p} is a move file of a format this server cannot read (version 2)."),
    (lambda d: d[:7] + b"\x1f" + d[8:], "The move file {p} is damaged."),   # scrypt cost out of bounds
    (_flip(40), "Wrong passphrase for the move file {p}."),                 # another check value
])
def test_bad_files(tmp_path, how, message):
    path = write(tmp_path / "m.qvmove")
    _damage(path, how)
    with pytest.raises(bundle.MoveFileError) as e:
        bundle.read(path, PASSPHRASE)
    assert str(e.value) == message.format(p=path)


def test_files_that_cannot_be_opened(tmp_path):
    missing = str(tmp_path / "nothing.qvmove")
    with pytest.raises(bundle.MoveFileError, match="^There is no move file at .*nothing.qvmove.$"):
        bundle.read(missing, PASSPHRASE)
    with pytest.raises(bundle.MoveFileError, match="^Cannot read the move file .*: Is a directory.$"):
        bundle.read(str(tmp_path), PASSPHRASE)


@pytest.mark.parametrize("table, message", [
    ("username\tvalue\r\nann\tx\r\n", "The table radcheck in the move file ends its lines with CR LF; "
                                      "tables must end their lines with LF alone."),
    ("username\nb\xe9a\n".encode("latin-1"), "The table radcheck in the move file is not UTF-8 text."),
])
def test_tables_the_reader_refuses(tmp_path, table, message):
    path = write(tmp_path / "m.qvmove", {"radcheck": table})
    with pytest.raises(bundle.MoveFileError) as e:
        bundle.read(path, PASSPHRASE)
    assert str(e.value) == message


def test_the_sample_packs_and_reads(tmp_path):
    """tools/make-move-file packs the sample directory that the README uses."""
    import subprocess
    import sys

    target = str(tmp_path / "sample.qvmove")
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    r = subprocess.run([sys.executable, os.path.join(root, "tools", "make-move-file"), SAMPLE, target],
                       env={**os.environ, "IMPORT_PASSPHRASE": PASSPHRASE}, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    got = bundle.read(target, PASSPHRASE)
    assert sorted(got.tables) == ["customers", "nas", "radcheck", "radgroupcheck", "radgroupreply",
                                  "radreply", "radusergroup"]
    assert got.facts["server"] == "radius-old.example.net"
    assert got.clients == [{"shortname": "backup-router", "ipaddr": "192.0.2.2", "secret": "backup-secret",
                            "nastype": "cisco"}]
    with open(os.path.join(SAMPLE, "tables", "radcheck.tsv"), encoding="utf-8") as f:
        assert got.tables["radcheck"] == tsv.load(f.read())[1]
