"""Move files: the enciphered export of another server that the importer brings in.

A move file holds, enciphered under a passphrase, a small archive of these files:

    facts.json          what the exporting server says about itself ({"server": "radius1", ...})
    clients.tsv         its RADIUS clients (routers) from its own configuration files
    tables/<name>.tsv   its database tables: radcheck, radreply, radusergroup, radgroupcheck,
                        radgroupreply, nas, customers, ...

each table in the tab-separated format of `apps.importer.tsv`, UTF-8 encoded. The file itself
(integers big-endian):

    magic     6 bytes   b"QVMOVE"
    version   1 byte    1
    cost      3 bytes   the scrypt parameters: log2 of n, r, p
    salt     16 bytes
    nonce    12 bytes
    check    32 bytes   HMAC-SHA-256 of CHECK_LABEL under the second half of the derived key
    length    8 bytes   the number of bytes that follow
    payload             AES-256-GCM, under the first half of the derived key, of the archive
                        (a gzip-compressed tar file), with every byte before it as associated data

The key is 64 bytes of scrypt over the passphrase (its UTF-8 bytes, exactly as given). The check
value tells a wrong passphrase from a damaged file and says no more than the cipher's own tag.

`read(path, passphrase)` gives a `Bundle` or raises `MoveFileError` with a sentence for the
operator; `write(...)` makes a move file (for fixtures and for trying the importer out).
"""
import gzip
import hashlib
import hmac
import io
import json
import os
import re
import secrets
import struct
import tarfile
import zlib
from dataclasses import dataclass, field

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"QVMOVE"
VERSION = 1
CHECK_LABEL = b"quorvane move file passphrase check"
_HEAD = struct.Struct(">6sB3B16s12s32sQ")
# Cost limits for reading: a file may ask for at most 256 MiB of scrypt memory.
_MAX_LOG2_N, _MAX_R, _MAX_P = 18, 8, 4
_TABLE_NAME = re.compile(r"[A-Za-z0-9_]+\Z")


class MoveFileError(Exception):
    """A move file that cannot be opened; the text is meant for the operator."""


@dataclass
class Bundle:
    """An opened move file: `tables` maps a table name to its rows (dicts by column name),
    `clients` is the list of client rows, `facts` the exporting server's facts."""

    tables: dict = field(default_factory=dict)
    clients: list = field(default_factory=list)
    facts: dict = field(default_factory=dict)


def _key(passphrase, salt, log2_n, r, p):
    n = 1 << log2_n
    return hashlib.scrypt(passphrase.encode("utf-8", "surrogateescape"), salt=salt, n=n, r=r, p=p,
                          maxmem=129 * r * n * p + (1 << 20), dklen=64)


def _check(key):
    return hmac.new(key[32:], CHECK_LABEL, hashlib.sha256).digest()


def _rows(name, data):
    from apps.importer import tsv

    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise MoveFileError("The table %s in the move file is not UTF-8 text." % name) from None
    header, rows = tsv.load(text)
    # A table written with CR LF line ends would keep the CR in its last column's name (and that
    # column would silently go missing under its real name).
    if header and header[-1].endswith("\r"):
        raise MoveFileError("The table %s in the move file ends its lines with CR LF; "
                            "tables must end their lines with LF alone." % name)
    return rows


def _open_archive(payload):
    """The archive's files by name (regular files only; nothing is written to disk)."""
    files = {}
    with tarfile.open(fileobj=io.BytesIO(payload), mode="r:gz") as archive:
        for member in archive:
            if member.isfile():
                files[member.name] = archive.extractfile(member).read()
    return files


def read(path, passphrase):
    """Open the move file at `path` with `passphrase`; a Bundle, or MoveFileError."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        raise MoveFileError("There is no move file at %s." % path) from None
    except OSError as e:
        raise MoveFileError("Cannot read the move file %s: %s." % (path, e.strerror or e)) from None
    if not data or not (data.startswith(MAGIC) or MAGIC.startswith(data)):
        raise MoveFileError("%s is not a move file." % path)
    if len(data) <= len(MAGIC):
        raise MoveFileError("The move file %s is truncated." % path)
    if data[len(MAGIC)] != VERSION:
        raise MoveFileError("%s is a move file of a format this server cannot read (version %d)."
                            % (path, data[len(MAGIC)]))
    if len(data) < _HEAD.size:
        raise MoveFileError("The move file %s is truncated." % path)
    _, _, log2_n, r, p, salt, nonce, check, length = _HEAD.unpack_from(data)
    if not (10 <= log2_n <= _MAX_LOG2_N and 1 <= r <= _MAX_R and 1 <= p <= _MAX_P):
        raise MoveFileError("The move file %s is damaged." % path)
    payload = data[_HEAD.size:]
    if len(payload) < length:
        raise MoveFileError("The move file %s is truncated." % path)
    if len(payload) > length:
        raise MoveFileError("The move file %s is damaged." % path)
    key = _key(passphrase, salt, log2_n, r, p)
    if not hmac.compare_digest(_check(key), check):
        raise MoveFileError("Wrong passphrase for the move file %s." % path)
    try:
        archive = AESGCM(key[:32]).decrypt(nonce, payload, data[: _HEAD.size])
        files = _open_archive(archive)
        facts = json.loads(files.get("facts.json", b"{}").decode("utf-8"))
    except (InvalidTag, tarfile.TarError, zlib.error, OSError, EOFError, ValueError):
        raise MoveFileError("The move file %s is damaged." % path) from None
    if not isinstance(facts, dict):
        raise MoveFileError("The move file %s is damaged." % path)
    bundle = Bundle(facts=facts)
    for name, content in files.items():
        if name == "clients.tsv":
            bundle.clients = _rows("clients", content)
        elif name.startswith("tables/") and name.endswith(".tsv"):
            table = name[len("tables/"):-len(".tsv")]
            if _TABLE_NAME.match(table):
                bundle.tables[table] = _rows(table, content)
    return bundle


def _table_bytes(table):
    from apps.importer import tsv

    if isinstance(table, bytes):
        return table
    if isinstance(table, str):
        return table.encode("utf-8")
    header, rows = table
    return tsv.dump(header, rows).encode("utf-8")


def write(path, passphrase, tables, clients=None, facts=None, cost=15):
    """Write a move file: `tables` maps a table name to its TSV file (bytes, taken as they are),
    a TSV text or a (header, rows) pair; `clients` is one such table or None; `facts` a dict. `cost` is log2 of scrypt's n. The file
    gets mode 0600: it holds passwords and router secrets, if enciphered."""
    buffer = io.BytesIO()
    with gzip.GzipFile(fileobj=buffer, mode="wb", mtime=0) as gz, tarfile.open(fileobj=gz, mode="w") as archive:
        members = [("facts.json", json.dumps(facts or {}, indent=2).encode())]
        if clients is not None:
            members.append(("clients.tsv", _table_bytes(clients)))
        for name, table in tables.items():
            if not _TABLE_NAME.match(name):
                raise ValueError("a table name is letters, digits and underscores: %r" % name)
            members.append(("tables/%s.tsv" % name, _table_bytes(table)))
        for name, content in members:
            info = tarfile.TarInfo(name)
            info.size = len(content)
            info.mode = 0o600
            archive.addfile(info, io.BytesIO(content))
    salt, nonce, r, p = secrets.token_bytes(16), secrets.token_bytes(12), 8, 1
    key = _key(passphrase, salt, cost, r, p)
    head_without_length = struct.pack(">6sB3B16s12s32s", MAGIC, VERSION, cost, r, p, salt, nonce, _check(key))
    length = len(buffer.getvalue()) + 16  # GCM appends a 16-byte tag
    head = head_without_length + struct.pack(">Q", length)
    payload = AESGCM(key[:32]).encrypt(nonce, buffer.getvalue(), head)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(head + payload)
