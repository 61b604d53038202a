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

A move file is outside input, and a small one can unpack to a great deal: the reader bounds the
file (MAX_FILE_BYTES), what it unpacks to (MAX_UNPACKED_BYTES, counted as the archive is read,
never trusting what it says), each member (MAX_MEMBER_BYTES; facts.json MAX_FACTS_BYTES), the
number of members, each value of a table (MAX_VALUE_CHARS) and how deeply facts.json nests
(MAX_DEPTH), and refuses a file past any of them with a sentence. Tables are read one at a
time, each turned into rows before the next is unpacked.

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
# What a move file may hold (read at each call, so a host can change them).
MAX_FILE_BYTES = 128 << 20
MAX_UNPACKED_BYTES = 256 << 20
MAX_MEMBER_BYTES = 64 << 20
MAX_FACTS_BYTES = 1 << 20
MAX_MEMBERS = 1000
MAX_VALUE_CHARS = 65536
MAX_DEPTH = 32
_CHUNK = 1 << 20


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
    del data
    header, rows = tsv.load(text)
    # A table written with CR LF line ends would keep the CR in its last column's name (and that
    # column would silently go missing under its real name).
    if header and header[-1].endswith("\r"):
        raise MoveFileError("The table %s in the move file ends its lines with CR LF; "
                            "tables must end their lines with LF alone." % name)
    longest = max((len(v) for row in rows for v in row.values() if v), default=0)
    if longest > MAX_VALUE_CHARS or max(map(len, header), default=0) > MAX_VALUE_CHARS:
        raise MoveFileError("The table %s in the move file holds a value longer than %d characters."
                            % (name, MAX_VALUE_CHARS))
    return rows


def _depth_problem(data):
    """Whether JSON text nests arrays and objects deeper than MAX_DEPTH (strings skipped)."""
    depth, in_string, escaped = 0, False, False
    for byte in data:
        if in_string:
            if escaped:
                escaped = False
            elif byte == 0x5C:  # backslash
                escaped = True
            elif byte == 0x22:
                in_string = False
        elif byte == 0x22:
            in_string = True
        elif byte in (0x5B, 0x7B):  # [ {
            depth += 1
            if depth > MAX_DEPTH:
                return True
        elif byte in (0x5D, 0x7D):
            depth -= 1
    return False


class _TooBig(Exception):
    pass


def _amount(size):
    return "%d MiB" % (size >> 20) if size and size % (1 << 20) == 0 else "%d bytes" % size


def _members(payload, path):
    """(name, content) of the archive's regular files, one at a time, within the bounds."""
    unpacked = 0
    with tarfile.open(fileobj=io.BytesIO(payload), mode="r|gz") as archive:
        for count, member in enumerate(archive, 1):
            if count > MAX_MEMBERS:
                raise MoveFileError("The move file %s holds more than %d files." % (path, MAX_MEMBERS))
            limit = MAX_FACTS_BYTES if member.name == "facts.json" else MAX_MEMBER_BYTES
            if member.isfile() and member.size > limit:
                raise MoveFileError("The file %s in the move file %s is larger than %s."
                                    % (member.name, path, _amount(limit)))
            # What the archive has unpacked so far, headers and skipped members included.
            if member.offset_data + member.size > MAX_UNPACKED_BYTES:
                raise _TooBig
            if not member.isfile():
                continue
            source, parts, read = archive.extractfile(member), [], 0
            while read < member.size:
                part = source.read(min(_CHUNK, member.size - read))
                if not part:
                    break
                read += len(part)
                parts.append(part)
            unpacked += read
            if unpacked > MAX_UNPACKED_BYTES:
                raise _TooBig
            yield member.name, b"".join(parts)


def read(path, passphrase):
    """Open the move file at `path` with `passphrase`; a Bundle, or MoveFileError."""
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_FILE_BYTES + 1)
    except FileNotFoundError:
        raise MoveFileError("There is no move file at %s." % path) from None
    except OSError as e:
        raise MoveFileError("Cannot read the move file %s: %s." % (path, e.strerror or e)) from None
    if not data or not (data.startswith(MAGIC) or MAGIC.startswith(data)):
        raise MoveFileError("%s is not a move file." % path)
    if len(data) > MAX_FILE_BYTES:
        raise MoveFileError("The move file %s is larger than %s." % (path, _amount(MAX_FILE_BYTES)))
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
    except InvalidTag:
        raise MoveFileError("The move file %s is damaged." % path) from None
    del data, payload
    bundle = Bundle()
    try:
        for name, content in _members(archive, path):
            if name == "facts.json":
                if _depth_problem(content):
                    raise MoveFileError("The facts.json of the move file %s nests deeper than %d levels."
                                        % (path, MAX_DEPTH))
                bundle.facts = json.loads(content.decode("utf-8"))
                if not isinstance(bundle.facts, dict):
                    raise ValueError("facts.json is no object")
            elif name == "clients.tsv":
                bundle.clients = _rows("clients", content)
            elif name.startswith("tables/") and name.endswith(".tsv"):
                table = name[len("tables/"):-len(".tsv")]
                if _TABLE_NAME.match(table):
                    bundle.tables[table] = _rows(table, content)
    except _TooBig:
        raise MoveFileError("The move file %s unpacks to more than %s." % (path, _amount(MAX_UNPACKED_BYTES))) \
            from None
    except (tarfile.TarError, zlib.error, OSError, EOFError, ValueError):
        raise MoveFileError("The move file %s is damaged." % path) from None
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
    a TSV text or a (header, rows) pair; `clients` is one such table or None; `facts` a dict (or
    the bytes of facts.json, taken as they are). `cost` is log2 of scrypt's n. The file
    gets mode 0600: it holds passwords and router secrets, if enciphered."""
    buffer = io.BytesIO()
    with gzip.GzipFile(fileobj=buffer, mode="wb", mtime=0) as gz, tarfile.open(fileobj=gz, mode="w") as archive:
        facts_bytes = facts if isinstance(facts, bytes) else json.dumps(facts or {}, indent=2).encode()
        members = [("facts.json", facts_bytes)]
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
