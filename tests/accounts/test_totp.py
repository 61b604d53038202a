"""TOTP secrets, codes, verification, the enrolment URI and recovery codes, checked against the
RFC vectors, oathtool, pyotp, Python's own base32 decoder and openssl."""
import base64
import random
import re
import shutil
import subprocess
import time

import pytest

from apps.accounts import totp
from tests.peers import missing

pytestmark = pytest.mark.clock

RFC_SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"  # b"12345678901234567890"
ALPHABET = "abcdefghjkmnpqrstuvwxyz23456789"
ARABIC_INDIC = str.maketrans("0123456789", "٠١٢٣٤٥٦٧٨٩")
FULL_WIDTH = str.maketrans("0123456789", "０１２３４５６７８９")


@pytest.fixture
def oathtool():
    path = shutil.which("oathtool")
    if path is None:
        missing("needs oathtool (package oathtool)")

    def run(*args):
        return subprocess.run([path, *args], check=True, capture_output=True, text=True).stdout.split()

    return run


@pytest.fixture
def pyotp():
    try:
        import pyotp
    except ImportError:
        missing("needs pyotp (package python3-pyotp)")
    return pyotp


@pytest.fixture
def clock(clock):
    """The test's clock (tests/clock.py), which the module reads through time.time() at each call."""
    clock.set(1_700_000_000.25)
    return clock


def test_module_constants():
    assert totp.RECOVERY_CODE_COUNT == 10
    assert totp._RECOVERY_ALPHABET == ALPHABET


def test_rfc4226_hotp_values():
    expected = ["755224", "287082", "359152", "969429", "338314", "254676", "287922", "162583", "399871", "520489"]
    assert [totp._hotp(RFC_SECRET, n) for n in range(10)] == expected
    assert [totp._hotp(secret=RFC_SECRET, counter=n, digits=6) for n in range(10)] == expected


@pytest.mark.parametrize("moment, code", [
    (59, "94287082"), (1111111109, "07081804"), (1111111111, "14050471"),
    (1234567890, "89005924"), (2000000000, "69279037"), (20000000000, "65353130"),
])
def test_rfc6238_sha1_values(moment, code, clock):
    assert totp.get_totp_code(RFC_SECRET, moment, 30, 8) == code
    # and through verification at that instant, with 8 digits
    clock.set(moment)
    assert totp.verify_totp_code(RFC_SECRET, code, digits=8) is True


def test_oathtool_agrees_on_hotp_and_totp(oathtool):
    rng = random.Random(20)
    secrets = [RFC_SECRET] + [totp.generate_secret(rng.choice([10, 16, 20, 32])) for _ in range(4)]
    for secret in secrets:
        start = rng.randrange(0, 2**40)
        for digits in (6, 8):
            want = oathtool("--hotp", "-b", "-d", str(digits), "-c", str(start), "-w", "9", secret)
            assert [totp._hotp(secret, start + i, digits) for i in range(10)] == want, secret
    times = [59, 1111111109, 20000000000] + [rng.uniform(0, 4e9) for _ in range(200)]
    for i, moment in enumerate(times):
        secret = secrets[i % len(secrets)]
        digits = 8 if i % 2 else 6
        [want] = oathtool("--totp", "-b", "-d", str(digits), "-N", "@%r" % moment, secret)
        assert totp.get_totp_code(secret, moment, 30, digits) == want, (secret, moment)


def test_pyotp_code_of_this_instant_is_accepted(pyotp, clock):
    rng = random.Random(5)
    for _ in range(20):
        secret = totp.generate_secret()
        clock.set(rng.uniform(0, 4e9))
        # pyotp reads the clock through its own path, so pin it by the instant
        code = pyotp.TOTP(secret).at(int(clock.time()))
        assert totp.verify_totp_code(secret, code) is True
        assert totp.get_totp_code(secret) == code


@pytest.mark.parametrize("for_time, counter", [
    (59, 1), (60, 2), (29.9, 0), (0, 0), (30, 1), (59.999, 1), (2**40 * 30 + 1, 2**40),
])
def test_time_to_counter(for_time, counter):
    assert totp.get_totp_code(RFC_SECRET, for_time) == totp._hotp(RFC_SECRET, counter)


def test_time_divides_as_python_divides():
    rng = random.Random(11)
    times = [59.99999999999999, 60.0, 1e15 + 0.5, 2.0**60, 2.0**63 * 30, -0.0, 0.1 + 0.2, 89.99999999999999,
             1_700_000_000.999999, 2**53 + 1, 10**30, True]
    times += [rng.uniform(0, 4e9) for _ in range(300)] + [rng.uniform(0, 1e19) for _ in range(50)]
    steps = [30, 1, 7, 30.0, 0.1, 1.5, 86400, 2**53 + 1]
    for t in times:
        for step in steps:
            counter = int(t // step)
            if 0 <= counter < 2**64:
                assert totp.get_totp_code(RFC_SECRET, t, step) == totp._hotp(RFC_SECRET, counter), (t, step)
            else:
                with pytest.raises(ValueError):
                    totp.get_totp_code(RFC_SECRET, t, step)


@pytest.mark.parametrize("for_time, step, error", [
    (-1e-300, 30, ValueError), (float("inf"), 30, ValueError), (2.0**70, 1, ValueError), (float("nan"), 30, ValueError),
    (59, 0, ZeroDivisionError), (59.0, 0.0, ZeroDivisionError), ("59", 30, TypeError), (59, -30, ValueError),
])
def test_times_python_cannot_turn_into_a_counter(for_time, step, error):
    with pytest.raises(error):
        totp.get_totp_code(RFC_SECRET, for_time, step)


def test_verification_window_divides_as_python_divides(clock):
    rng = random.Random(3)
    for _ in range(300):
        now, step = rng.uniform(0, 4e9), rng.choice([30, 30, 60, 1, 7])
        clock.set(now)
        for k, expected in ((-2, False), (-1, True), (0, True), (1, True), (2, False)):
            code = totp._hotp(SECRET, int((now + k * step) // step))
            if expected or code not in {totp._hotp(SECRET, int((now + j * step) // step)) for j in (-1, 0, 1)}:
                assert totp.verify_totp_code(SECRET, code, step) is expected, (now, step, k)


def test_time_none_reads_the_clock_at_each_call(clock):
    clock.set(59)
    assert totp.get_totp_code(RFC_SECRET) == totp._hotp(RFC_SECRET, 1)
    clock.set(61)
    assert totp.get_totp_code(RFC_SECRET, None) == totp._hotp(RFC_SECRET, 2)


@pytest.mark.parametrize("for_time, step, digits, counter", [(119, 60, 6, 1), (59, 10, 8, 5), (59.5, 0.5, 6, 119)])
def test_step_and_digits(for_time, step, digits, counter):
    assert totp.get_totp_code(RFC_SECRET, for_time, step, digits) == totp._hotp(RFC_SECRET, counter, digits)


@pytest.mark.parametrize("counter", [-1, 2**64, -(2**70)])
def test_counter_outside_64_bits_is_refused(counter):
    with pytest.raises((ValueError, OverflowError)):
        totp._hotp(RFC_SECRET, counter)
    assert len(totp._hotp(RFC_SECRET, 2**64 - 1)) == 6


def test_negative_time_is_refused():
    with pytest.raises((ValueError, OverflowError)):
        totp.get_totp_code(RFC_SECRET, -1)


@pytest.mark.parametrize("digits, length", [(1, 1), (9, 9), (10, 10), (12, 12)])
def test_code_lengths(digits, length):
    code = totp._hotp(RFC_SECRET, 0, digits)
    assert len(code) == length and code.isdigit()
    # from 10 digits on the code is the whole 31-bit value, zero-filled
    if digits >= 10:
        assert int(code) == 1284755224


# ---- secrets ----------------------------------------------------------------------------------

def test_generated_secrets():
    secret = totp.generate_secret()
    assert re.fullmatch(r"[A-Z2-7]{32}", secret)
    assert re.fullmatch(r"[A-Z2-7]{26}", totp.generate_secret(16))
    assert re.fullmatch(r"[A-Z2-7]{26}", totp.generate_secret(length=16))
    assert totp.generate_secret(0) == ""
    assert len({totp.generate_secret() for _ in range(50)}) == 50
    assert len(base64.b32decode(totp.generate_secret(7) + "=" * 4)) == 7
    with pytest.raises(ValueError):
        totp.generate_secret(-1)


@pytest.mark.parametrize("secret", [
    RFC_SECRET, RFC_SECRET.lower(), "GEZDGNBVGY3TQOJQ", "gezdgnbvgy3tqojq", "GEZDGNBVGY3TQOJQGEZA",
    "GEZDGNBVGY3TQOJQGEZA====", "gezdgnbvgy3tqojqgeza==", "MZXW6YQ=", "MZXW6YQ",
])
def test_secret_spellings_give_the_same_codes(secret, pyotp):
    canonical = secret.upper().rstrip("=")
    assert totp._hotp(secret, 3) == totp._hotp(canonical, 3)
    assert totp._hotp(secret, 3) == pyotp.HOTP(secret).at(3)


def _python_decode(secret):
    """What Python's decoder makes of the secret after the fill: bytes, or the error raised."""
    try:
        return base64.b32decode(secret + "=" * ((8 - len(secret) % 8) % 8), casefold=True)
    except ValueError as exc:
        return exc


@pytest.mark.parametrize("secret", [
    "GEZDGNBVG",                # 1 over modulo 8
    "GEZDGNBVGY3",              # 3 over
    "GEZDGNBVGY3TQO",           # 6 over
    "GEZDGNBVGY3TQOJ1",         # a digit outside the alphabet
    "GEZDGNBVGY3TQOJ0", "GEZDGNBVGY3TQOJ8",
    "GEZD GNBV", "GEZD-GNBV",  # separators
    "GEZD=NBV",                 # padding inside
    "GEZDGNBV=",                # eight "=" after the fill
    "========",
    "GEZDGNBVÉ", "ＧＥＺＤＧＮＢＶ",  # non-ASCII
    "GEZDGNBV\n",
])
def test_undecodable_secrets_fail_as_python_decoder_does(secret):
    expected = _python_decode(secret)
    assert isinstance(expected, ValueError)
    with pytest.raises(ValueError) as raised:
        totp._hotp(secret, 0)
    assert type(raised.value) is type(expected) and str(raised.value) == str(expected)
    with pytest.raises(ValueError):
        totp.get_totp_code(secret, 0)
    # verification reaches the secret only for a code that passed the text checks
    assert totp.verify_totp_code(secret, "12345a") is False
    with pytest.raises(ValueError):
        totp.verify_totp_code(secret, "123456")


def test_random_secrets_decode_as_python_decoder_does():
    rng = random.Random(7)
    chars = "ABCXYZ27abz=018 é"
    for _ in range(3000):
        secret = "".join(rng.choice(chars) for _ in range(rng.randrange(0, 18)))
        expected = _python_decode(secret)
        if isinstance(expected, ValueError):
            with pytest.raises(ValueError) as raised:
                totp._hotp(secret, 1)
            assert (type(raised.value), str(raised.value)) == (type(expected), str(expected)), secret
        elif expected:
            assert totp._hotp(secret, 1) == totp._hotp(base64.b32encode(expected).decode(), 1), secret


def test_a_secret_without_bytes_is_refused():
    # anyone could compute its codes from the time alone
    with pytest.raises(ValueError, match="^a totp secret is needed$"):
        totp._hotp("", 0)
    with pytest.raises(ValueError, match="^a totp secret is needed$"):
        totp.get_totp_code(totp.generate_secret(0), 59)
    with pytest.raises(ValueError, match="^a totp secret is needed$"):
        totp.verify_totp_code("", "328482")


@pytest.mark.parametrize("secret", [None, b"GEZDGNBV", 12345678])
def test_a_secret_that_is_not_text_is_a_type_error(secret):
    with pytest.raises(TypeError):
        totp._hotp(secret, 0)


# ---- verification -----------------------------------------------------------------------------

SECRET = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
NOW = 1_700_000_010.5


def _code(offset_steps=0, digits=6):
    return totp.get_totp_code(SECRET, NOW + 30 * offset_steps, 30, digits)


@pytest.mark.parametrize("typed, accepted", [
    (lambda c: c, True),
    (lambda c: " %s " % c, True),
    (lambda c: "\n%s\r\n" % c, True),
    (lambda c: "\t%s" % c, True),
    (lambda c: "\u00a0%s\u3000" % c, True),          # other Unicode white space around it
    (lambda c: "\u2003%s\u2028" % c, True),
    (lambda c: c[:3] + " " + c[3:], False),           # inner blank
    (lambda c: c[:3] + "\u00a0" + c[3:], False),
    (lambda c: c.translate(ARABIC_INDIC), False),     # digits, but not these digits
    (lambda c: c.translate(FULL_WIDTH), False),
    (lambda c: c[:5], False),                         # 5 digits
    (lambda c: c + "0", False),                       # 7 digits
    (lambda c: "", False),
    (lambda c: None, False),
    (lambda c: "      ", False),
    (lambda c: "\u3000", False),
    (lambda c: c[:5] + "a", False),                   # a letter
    (lambda c: "abcdef", False),
    (lambda c: "+" + c[1:], False),
    (lambda c: "-" + c[1:], False),
    (lambda c: "²" + c[1:], False),                    # a digit to isdigit, but not a decimal one
])
def test_typed_codes(typed, accepted, clock):
    clock.set(NOW)
    assert totp.verify_totp_code(SECRET, typed(_code())) is accepted
    assert totp.verify_totp_code(secret=SECRET, code=typed(_code()), step=30, digits=6, window=1) is accepted


def test_text_checks_come_before_the_secret(clock):
    clock.set(NOW)
    for code in ("", None, "   ", "12 345", "12345a"):
        assert totp.verify_totp_code("not base32!", code) is False
    # other scripts' digits pass the text checks, so the bad secret is reached
    with pytest.raises(ValueError):
        totp.verify_totp_code("not base32!", "١٢٣٤٥٦")


def test_window_of_steps(clock):
    clock.set(NOW)
    assert [totp.verify_totp_code(SECRET, _code(k)) for k in (-2, -1, 0, 1, 2)] == [False, True, True, True, False]
    assert [totp.verify_totp_code(SECRET, _code(k), window=0) for k in (-1, 0, 1)] == [False, True, False]
    assert [totp.verify_totp_code(SECRET, _code(k), window=2) for k in (-3, -2, 2, 3)] == [False, True, True, False]
    assert totp.verify_totp_code(SECRET, _code(), window=-1) is False
    assert totp.verify_totp_code(SECRET, _code(digits=8), digits=8) is True
    assert totp.verify_totp_code(SECRET, _code(digits=8)) is False


def test_leading_zero_counts(clock):
    # a moment whose code starts with 0
    moment = next(NOW + 30 * k for k in range(1000) if totp.get_totp_code(SECRET, NOW + 30 * k).startswith("0"))
    clock.set(moment)
    code = totp.get_totp_code(SECRET)
    assert totp.verify_totp_code(SECRET, code) is True
    assert totp.verify_totp_code(SECRET, code[1:]) is False
    assert totp.verify_totp_code(SECRET, str(int(code))) is False


@pytest.mark.parametrize("code", [123456, b"123456", ["123456"]])
def test_a_code_that_is_not_text_is_a_type_error(code):
    with pytest.raises(TypeError):
        totp.verify_totp_code(SECRET, code)


def test_verification_reads_the_clock_once_per_call(clock, monkeypatch):
    reads = []

    def tick():
        reads.append(1)
        return NOW

    monkeypatch.setattr(time, "time", tick)
    assert totp.verify_totp_code(SECRET, "000000") in (True, False)
    assert len(reads) == 1


# ---- enrolment URI ----------------------------------------------------------------------------

@pytest.mark.parametrize("username, issuer, uri", [
    ("admin", None, "otpauth://totp/Quorvane%3Aadmin?secret=%s&issuer=Quorvane&algorithm=SHA1&digits=6&period=30"),
    ("ann b@x", "My Co/ISP",
     "otpauth://totp/My%20Co/ISP%3Aann%20b%40x?secret=%s&issuer=My+Co%2FISP&algorithm=SHA1&digits=6&period=30"),
    ("zoë", "Netz:Süd",
     "otpauth://totp/Netz%3AS%C3%BCd%3Azo%C3%AB?secret=%s&issuer=Netz%3AS%C3%BCd&algorithm=SHA1&digits=6&period=30"),
    ("a_b.c-d~e", "x+y&z=1",
     "otpauth://totp/x%2By%26z%3D1%3Aa_b.c-d~e?secret=%s&issuer=x%2By%26z%3D1&algorithm=SHA1&digits=6&period=30"),
])
def test_provisioning_uri(username, issuer, uri):
    secret = totp.generate_secret()
    made = totp.provisioning_uri(secret, username) if issuer is None else totp.provisioning_uri(secret, username, issuer)
    assert made == uri.replace("%s", secret, 1)
    assert totp.provisioning_uri(secret=secret, username=username, issuer=issuer or "Quorvane") == made


def test_provisioning_uri_takes_the_text_form_of_values():
    assert totp.provisioning_uri("ABC", 42, 7) == "otpauth://totp/7%3A42?secret=ABC&issuer=7&algorithm=SHA1&digits=6&period=30"
    with pytest.raises(UnicodeEncodeError):
        totp.provisioning_uri("ABC", "\ud800")


@pytest.mark.parametrize("username, issuer", [("admin", "Quorvane"), ("ann b@x", "My Co/ISP"), ("zoë", "Süd Netz")])
def test_pyotp_reads_the_uri_back(username, issuer, pyotp):
    secret = totp.generate_secret()
    parsed = pyotp.parse_uri(totp.provisioning_uri(secret, username, issuer))
    assert (parsed.secret, parsed.name, parsed.issuer, parsed.digits, parsed.interval) == (secret, username, issuer, 6, 30)
    assert totp.verify_totp_code(secret, parsed.now())


# ---- recovery codes ---------------------------------------------------------------------------

def test_recovery_codes():
    codes = totp.generate_recovery_codes()
    assert isinstance(codes, list) and len(codes) == 10 == len(set(codes))
    pattern = re.compile("[%s]{5}-[%s]{5}" % (ALPHABET, ALPHABET))
    assert all(pattern.fullmatch(c) for c in codes), codes
    assert totp.generate_recovery_codes(0) == [] == totp.generate_recovery_codes(-3)
    assert len(totp.generate_recovery_codes(3)) == 3 == len(totp.generate_recovery_codes(count=3))
    assert len(set(totp.generate_recovery_codes(2000))) == 2000


@pytest.mark.parametrize("typed, normal", [
    ("abcde-fghjk", "abcdefghjk"),
    ("  ABCDE FGHJK \n", "abcdefghjk"),
    ("ABCDEFGHJK", "abcdefghjk"),
    ("abcde_fghjk", "abcdefghjk"),
    ("a.b,c;d/e:f", "abcdef"),
    ("ÄBC-déf", "äbcdéf"),
    ("ＡＢＣ-２３", "ａｂｃ２３"),         # full-width letters and digits count
    ("٢٣-ab", "٢٣ab"),                   # digits of other scripts count
    ("İx", "ix"),                         # Unicode lower-casing: "i" and a combining dot, which is dropped
    ("---", ""),
    ("", ""),
    (None, ""),
    ("  \t", ""),
])
def test_normalise_recovery_code(typed, normal):
    assert totp.normalise_recovery_code(typed) == normal
    assert totp.normalise_recovery_code(code=typed) == normal


@pytest.fixture
def openssl_hmac():
    path = shutil.which("openssl")
    if path is None:
        missing("needs openssl (package openssl)")

    def run(key, message):
        out = subprocess.run([path, "dgst", "-sha256", "-hmac", key], input=message.encode(), check=True,
                             capture_output=True).stdout.decode()
        return out.rsplit("= ", 1)[1].strip()

    return run


def test_hash_recovery_code(openssl_hmac):
    expected = "6660f65c5c204323ed960f33c81255757c9e020b88244935762c51f88c3fa3c0"
    assert openssl_hmac("k", "abcdefghjk") == expected
    for typed in ("abcde-fghjk", "ABCDE-FGHJK", "abcdefghjk", " abcde fghjk "):
        assert totp.hash_recovery_code(typed, "k") == expected
        assert totp.hash_recovery_code(code=typed, secret_key="k") == expected
    assert totp.hash_recovery_code("abcde-fghjk", "other key") != expected
    for code in totp.generate_recovery_codes(3):
        for key in ("k", "ключ mit Ümlaut", "x" * 100):
            assert totp.hash_recovery_code(code, key) == openssl_hmac(key, code.replace("-", ""))


@pytest.mark.parametrize("code", ["-", "", None, " - ", "!!!"])
def test_hash_of_a_code_without_letters_or_digits_is_empty(code):
    assert totp.hash_recovery_code(code, "k") == ""


def test_hash_needs_text():
    with pytest.raises(TypeError):
        totp.hash_recovery_code("abcde-fghjk", b"k")
    with pytest.raises(TypeError):
        totp.hash_recovery_code(b"abcde-fghjk", "k")
    with pytest.raises(TypeError):
        totp.normalise_recovery_code(12345)
