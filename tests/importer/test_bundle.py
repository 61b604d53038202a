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


# --- what a small file may unpack to ------------------------------------------------------------

def _archive_file(path, members, passphrase=PASSPHRASE):
    """A move file whose archive holds `members`: (name, size, byte) streams of one repeated byte,
    compressed as they are made, so that a small file can hold a great deal."""
    import gzip
    import io
    import secrets
    import struct
    import tarfile

    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    class Repeated(io.RawIOBase):
        def __init__(self, size, byte):
            self.left, self.byte = size, byte

        def readable(self):
            return True

        def readinto(self, buffer):
            n = min(len(buffer), self.left)
            buffer[:n] = self.byte * n
            self.left -= n
            return n

    packed = io.BytesIO()
    with gzip.GzipFile(fileobj=packed, mode="wb", compresslevel=1, mtime=0) as gz, \
            tarfile.open(fileobj=gz, mode="w") as archive:
        for name, size, byte in members:
            info = tarfile.TarInfo(name)
            info.size = size
            archive.addfile(info, io.BufferedReader(Repeated(size, byte), 1 << 20))
    salt, nonce = secrets.token_bytes(16), secrets.token_bytes(12)
    key = bundle._key(passphrase, salt, 10, 8, 1)
    head = struct.pack(">6sB3B16s12s32sQ", bundle.MAGIC, bundle.VERSION, 10, 8, 1, salt, nonce, bundle._check(key),
                       len(packed.getvalue()) + 16)
    with open(path, "wb") as f:
        f.write(head + AESGCM(key[:32]).encrypt(nonce, packed.getvalue(), head))
    return str(path)


def test_a_small_file_of_a_gigabyte_of_zeros_is_refused_in_little_memory(tmp_path):
    import subprocess
    import sys

    path = _archive_file(tmp_path / "bomb.qvmove", [("tables/radcheck.tsv", 1 << 30, b"\0")])
    assert os.path.getsize(path) < 8 << 20
    probe = ("import resource, sys\n"
             "from apps.importer import bundle\n"
             "try:\n"
             "    bundle.read(sys.argv[1], sys.argv[2])\n"
             "except bundle.MoveFileError as e:\n"
             "    print(e)\n"
             "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)\n")
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    done = subprocess.run([sys.executable, "-c", probe, path, PASSPHRASE], cwd=root, capture_output=True, text=True,
                          timeout=120, env={**os.environ, "PYTHONPATH": root})
    message, peak_mib = done.stdout.splitlines()
    assert message == "The file tables/radcheck.tsv in the move file %s is larger than 64 MiB." % path
    assert int(peak_mib) < 200


@pytest.mark.parametrize("limits, members, message", [
    ({"MAX_UNPACKED_BYTES": 3000}, [("tables/a.tsv", 1000, b"a"), ("tables/b.tsv", 1000, b"b"),
                                    ("tables/c.tsv", 1000, b"c")],
     "The move file {p} unpacks to more than 3000 bytes."),
    ({"MAX_UNPACKED_BYTES": 3000}, [("tables/a.tsv", 5000, b"a")], "The move file {p} unpacks to more than 3000 bytes."),
    ({"MAX_MEMBER_BYTES": 2 << 20}, [("tables/a.tsv", 3 << 20, b"a")],
     "The file tables/a.tsv in the move file {p} is larger than 2 MiB."),
    ({}, [("facts.json", 2 << 20, b" ")], "The file facts.json in the move file {p} is larger than 1 MiB."),
    ({"MAX_MEMBERS": 3}, [("x%d" % n, 0, b"") for n in range(4)], "The move file {p} holds more than 3 files."),
    ({"MAX_VALUE_CHARS": 100}, [("tables/a.tsv", 101, b"a")],
     "The table a in the move file holds a value longer than 100 characters."),
    ({}, [("facts.json", 33, b"[")], "The facts.json of the move file {p} nests deeper than 32 levels."),
    ({}, [("facts.json", 100000, b"{")], "The facts.json of the move file {p} nests deeper than 32 levels."),
])
def test_move_files_beyond_the_bounds(tmp_path, monkeypatch, limits, members, message):
    for name, value in limits.items():
        monkeypatch.setattr(bundle, name, value)
    path = _archive_file(tmp_path / "m.qvmove", members)
    with pytest.raises(bundle.MoveFileError) as e:
        bundle.read(path, PASSPHRASE)
    assert str(e.value) == message.format(p=path)


def test_within_the_bounds(tmp_path, monkeypatch):
    monkeypatch.setattr(bundle, "MAX_VALUE_CHARS", 8)
    deep = "[" * 31 + "]" * 31  # in the facts object: 32 levels
    path = write(tmp_path / "m.qvmove", {"radcheck": "username\tvalue\nann\t12345678\n"},
                 facts={"nested": __import__("json").loads(deep), "text": "[[[[" * 40})
    got = bundle.read(path, PASSPHRASE)
    assert got.tables["radcheck"] == [{"username": "ann", "value": "12345678"}]
    assert got.facts["text"] == "[[[[" * 40


def test_a_file_larger_than_the_bound_is_not_read_whole(tmp_path, monkeypatch):
    monkeypatch.setattr(bundle, "MAX_FILE_BYTES", 100)
    path = write(tmp_path / "m.qvmove", {"radcheck": "username\n" + "ann\n" * 1000})
    with pytest.raises(bundle.MoveFileError, match=r"^The move file .* is larger than 100 bytes\.$"):
        bundle.read(path, PASSPHRASE)
