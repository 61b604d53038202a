"""Building a CoA-Request and verifying a CoA-ACK: apps.radius.coa next to pyrad (Debian's
python3-pyrad), in one run.

    /usr/bin/python3 bench/coa_bench.py [--seconds 2.0]

The CoA-Request names a user, a session id, the session's and the router's addresses and a
rate limit, and carries a Message-Authenticator. pyrad has no Message-Authenticator support,
so its side adds one the way a pyrad user must: a zero placeholder, HMAC-MD5 over the packet
with a zero authenticator, and the Request Authenticator again. Both sides must produce the
same bytes, which the run checks before timing anything.

Targets: building at least 30x pyrad, verifying at least 10x. The build is bounded by its two
digests: the Request Authenticator covers the Message-Authenticator (an HMAC), so four MD5
blocks run one after another (the first shared by both digests), about 420 ns here whatever
the MD5 code (OpenSSL's assembler takes as long per block).
"""
import argparse
import hashlib
import hmac
import os
import struct
import sys
import tempfile
import timeit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from pyrad.dictionary import Dictionary  # noqa: E402
from pyrad.packet import CoAPacket  # noqa: E402

from apps.radius import coa  # noqa: E402

SECRET = b"s3cret-test"
SESSION = dict(user_name="alice", session_id="81a00001", framed_ip="10.0.0.5", nas_ip="192.0.2.1")
RATE = "10M/20M"
IDENTIFIER = 200

DICTIONARY = """\
ATTRIBUTE	User-Name		1	string
ATTRIBUTE	NAS-IP-Address		4	ipaddr
ATTRIBUTE	Framed-IP-Address	8	ipaddr
ATTRIBUTE	Acct-Session-Id		44	string
ATTRIBUTE	Message-Authenticator	80	octets
ATTRIBUTE	Error-Cause		101	integer
VENDOR		Mikrotik		14988
BEGIN-VENDOR	Mikrotik
ATTRIBUTE	Mikrotik-Rate-Limit	8	string
END-VENDOR	Mikrotik
"""


def pyrad_dictionary():
    with tempfile.NamedTemporaryFile("w", suffix=".dict", delete=False) as f:
        f.write(DICTIONARY)
    try:
        return Dictionary(f.name)
    finally:
        os.unlink(f.name)


def pyrad_build(d):
    p = CoAPacket(code=43, id=IDENTIFIER, secret=SECRET, dict=d)
    p["User-Name"] = SESSION["user_name"]
    p["Acct-Session-Id"] = SESSION["session_id"]
    p["Framed-IP-Address"] = SESSION["framed_ip"]
    p["NAS-IP-Address"] = SESSION["nas_ip"]
    p["Mikrotik-Rate-Limit"] = RATE
    p["Message-Authenticator"] = bytes(16)
    raw = p.RequestPacket()
    zeroed = raw[:4] + bytes(16) + raw[20:]
    attrs = zeroed[20:-16] + hmac.new(SECRET, zeroed, hashlib.md5).digest()
    return raw[:4] + hashlib.md5(raw[:4] + bytes(16) + attrs + SECRET).digest() + attrs


def coa_build():
    return coa.build_coa(IDENTIFIER, SECRET, RATE, user_name="alice", session_id="81a00001", framed_ip="10.0.0.5",
                         nas_ip="192.0.2.1")


def calibrate(fn, seconds):
    n, t = 1, 0.0
    while t < 0.02:
        n *= 4
        t = timeit.timeit(fn, number=n)
    return max(1, int(n * seconds / t))


def rates(ours, theirs, seconds, rounds=7):
    """Operations per second of both, the best of `rounds` alternating rounds of about
    `seconds` / `rounds` each (alternating keeps a noisy machine fair to both)."""
    n_ours = calibrate(ours, seconds / rounds)
    n_theirs = calibrate(theirs, seconds / rounds)
    best_ours = best_theirs = float("inf")
    for _ in range(rounds):
        best_ours = min(best_ours, timeit.timeit(ours, number=n_ours) / n_ours)
        best_theirs = min(best_theirs, timeit.timeit(theirs, number=n_theirs) / n_theirs)
    return 1 / best_ours, 1 / best_theirs


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=2.0, help="time for each side of each measurement (default 2.0)")
    args = ap.parse_args()
    d = pyrad_dictionary()

    request = coa_build()
    assert request == pyrad_build(d), "the two builders disagree"

    header = struct.pack("!BBH", 44, IDENTIFIER, 20)
    ack = header + hashlib.md5(header + request[4:20] + SECRET).digest()
    pyrad_request = CoAPacket(code=43, id=IDENTIFIER, secret=SECRET, authenticator=request[4:20], dict=d)

    def pyrad_verify():
        reply = pyrad_request.CreateReply(packet=ack)
        return reply.code, pyrad_request.VerifyReply(reply, ack)

    def coa_verify():
        return coa.parse_reply(ack, request, SECRET)

    assert pyrad_verify() == (44, True) and coa_verify() == (44, None)

    rows = []
    for name, ours, theirs, target in (("build CoA-Request", coa_build, lambda: pyrad_build(d), 30),
                                       ("verify CoA-ACK", coa_verify, pyrad_verify, 10)):
        a, b = rates(ours, theirs, args.seconds)
        rows.append((name, a, b, a / b, target))
    print(f"{'':20} {'coa ops/s':>12} {'pyrad ops/s':>12} {'ratio':>7}  target")
    for name, a, b, ratio, target in rows:
        print(f"{name:20} {a:12,.0f} {b:12,.0f} {ratio:6.1f}x  >= {target}x {'met' if ratio >= target else 'MISSED'}")


if __name__ == "__main__":
    main()
