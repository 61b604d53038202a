"""IPv6 prefix rules: reading, canonical text, overlaps and delegation-pool arithmetic."""
import ipaddress
import random

import pytest

from apps.subscribers import ipv6

NEEDS_LENGTH = "an IPv6 prefix needs a length, e.g. 2001:db8::/56"


def platform_error(text, strict):
    try:
        ipaddress.IPv6Network(text, strict=strict)
    except ValueError as e:
        return str(e)
    return None


def test_constant_and_load():
    assert ipv6.DEFAULT_DELEGATION == 56
    assert type(ipv6.DEFAULT_DELEGATION) is int


@pytest.mark.parametrize("value, expected", [
    ("  2001:DB8:0:0::/56 \t", "2001:db8::/56"),
    ("2001:0DB8:0000:0000:0001:0000:0000:0000/80", "2001:db8:0:0:1::/80"),
    ("2001:db8::/056", "2001:db8::/56"),
    ("::/0", "::/0"),
    ("1:0:0:2:0:0:3:4/128", "1::2:0:0:3:4/128"),
    ("::ffff:1.2.3.4/128", "::ffff:102:304/128"),  # IPv4 tail: read by the platform
    ("\u20032001:db8::/48\u3000", "2001:db8::/48"),  # Unicode blanks are stripped too
    (None, ""), ("", ""), ("   ", ""),
])
def test_normalise_cidr(value, expected):
    assert ipv6.normalise_cidr(value) == expected
    assert ipv6.normalise_cidr(value=value) == expected
    assert ipv6.is_valid_cidr(value) is True


@pytest.mark.parametrize("value", [
    "2001:db8::1/56", "10.0.0.0/8", "2001:db8::/129", "2001:db8::/ 56", "2001:db8::/5/6", "/56",
    "zz::/56", "2001:db8:::/56", "2001:db8::/0x38", "fe80::1%eth0/64",
])
def test_normalise_cidr_refusals_carry_the_platform_explanation(value):
    with pytest.raises(ValueError) as err:
        ipv6.normalise_cidr(value)
    assert type(err.value) is ValueError  # a new plain ValueError, not the parser's subclass
    assert str(err.value) == platform_error(value, strict=True)
    assert ipv6.is_valid_cidr(value) is False
    assert ipv6.prefix_length(value) is None


def test_normalise_cidr_needs_a_length():
    for value in ("2001:db8::", " ::1 "):
        with pytest.raises(ValueError, match="^an IPv6 prefix needs a length, e.g. 2001:db8::/56$"):
            ipv6.normalise_cidr(value)
        assert ipv6.is_valid_cidr(value) is False


def test_normalise_cidr_of_a_non_text_value_is_a_type_error_not_a_refusal():
    with pytest.raises(AttributeError):
        ipv6.normalise_cidr(56)
    with pytest.raises(AttributeError):
        ipv6.is_valid_cidr(56)


@pytest.mark.parametrize("value, expected", [
    ("2001:db8::/48", 48), (" 2001:db8::/0048 ", 48), ("::/0", 0),
    ("", None), (None, None), ("2001:db8::", None), ("2001:db8::1/48", None),
])
def test_prefix_length(value, expected):
    assert ipv6.prefix_length(value) == expected


# Written forms around every rule of the platform's reader; the module must agree with it on
# each, both ways of reading.
TRICKY = [
    "::", "::/128", ":::", "1::", "::1", "1::2", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
    "1::2:3:4:5:6:7:8", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", ":1:2:3:4:5:6:7", "1:2:3:4:5:6:7:", "1::2::3",
    ":1::2", "1::2:", "12345::", "0001::/16", "00001::", "g::", "::g", "1:2", "1", "", "/", "::/", "::/-0",
    "::/+1", "::/1.5", "::/٥", "٥::", "::/00000000000000000000000000128", "::/129", "::ffff:1.2.3.4",
    "::1.2.3.4/120", "::ffff:01.2.3.4", "::1.2.3", "1.2.3.4", "fe80::%eth0", "fe80::%", "fe80::1%eth0/64",
    "2001:db8::/56/", "2001:DB8::/32", "FFFF::/1", "8000::/1", "2001:db8::1/56", "::1/127", "::2/127",
    " ::/0", "::/0 ", "2001:db8::\n/48", "2001:db8::\x00/48", "None",
]


def canonical(network):
    return "%s/%d" % (ipaddress.IPv6Address(int(network.network_address)), network.prefixlen)


@pytest.mark.parametrize("text", TRICKY)
def test_reading_agrees_with_the_platform(text):
    stripped = text.strip()
    try:
        lenient = canonical(ipaddress.IPv6Network(stripped, strict=False)) if stripped else None
    except ValueError:
        lenient = None
    assert ipv6.overlaps_any("::/0", [text]) == lenient
    if "/" in stripped:
        try:
            strict = canonical(ipaddress.IPv6Network(stripped, strict=True))
        except ValueError as e:
            with pytest.raises(ValueError) as err:
                ipv6.normalise_cidr(text)
            assert str(err.value) == str(e)
        else:
            assert ipv6.normalise_cidr(text) == strict


def test_reading_agrees_with_the_platform_on_random_texts():
    rng = random.Random(5)
    alphabet = "0123456789abcdefABCDEF:::::/..%g 1"
    for _ in range(3000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 24)))
        try:
            ipaddress.IPv6Network(text.strip(), strict=False)
            readable = True
        except ValueError:
            readable = False
        assert (ipv6.overlaps_any(text, ["::/0"]) is not None) == (readable and bool(text.strip())), text


@pytest.mark.parametrize("base, n, expected", [
    ("2001:db8::/48", 56, 56), ("2001:db8::/48", "56", 56), ("2001:db8::/48", " 56 ", 56),
    ("2001:db8::/48", 128, 128), (" 2001:DB8::/48 ", 49, 49),
])
def test_pool_bounds(base, n, expected):
    network, length = ipv6._pool_bounds(base, n)
    assert network == ipaddress.IPv6Network("2001:db8::/48")
    assert isinstance(network, ipaddress.IPv6Network)
    assert length == expected and type(length) is int


@pytest.mark.parametrize("base, n, error, text", [
    ("2001:db8::/48", 48, ValueError, "delegation length must be longer than the pool prefix (/48) and at most 128"),
    ("2001:db8::/48", 129, ValueError, "delegation length must be longer than the pool prefix (/48) and at most 128"),
    ("::/0", 0, ValueError, "delegation length must be longer than the pool prefix (/0) and at most 128"),
    ("", 56, ValueError, "a pool needs a base prefix"),
    (None, 56, ValueError, "a pool needs a base prefix"),
    ("2001:db8::", 56, ValueError, NEEDS_LENGTH),
    ("2001:db8::1/48", 56, ValueError, "2001:db8::1/48 has host bits set"),
    ("2001:db8::/48", "fifty", ValueError, "invalid literal for int() with base 10: 'fifty'"),
    ("2001:db8::/48", None, TypeError, None),
])
def test_bad_pools(base, n, error, text):
    for call in (lambda: ipv6._pool_bounds(base, n), lambda: ipv6.next_free_delegation(base, n, [])):
        with pytest.raises(error) as err:
            call()
        if text is not None:
            assert str(err.value) == text
    if error is ValueError:
        assert ipv6.pool_capacity(base, n) == 0
    else:
        with pytest.raises(TypeError):
            ipv6.pool_capacity(base, n)


@pytest.mark.parametrize("allocated, expected", [
    (["2001:db8::/56", "", "not a prefix", None, "2001:db8:0:100::/56"], "2001:db8:0:200::/56"),
    (["2001:db8::1"], "2001:db8:0:100::/56"),
    (["2001:db8::/52"], "2001:db8:0:1000::/56"),
    (["2001:db8::/49"], "2001:db8:0:8000::/56"),
    (["2001:db8::/47"], None),
    (None, "2001:db8::/56"),
    ([], "2001:db8::/56"),
    ([" 2001:DB8::/56 ", "2001:db8:0:100::1/56", "2001:db9::/56", "10.0.0.0/8"], "2001:db8:0:200::/56"),
    (("2001:db8:0:%x00::/56" % i for i in range(256)), None),  # any iterable; all 256 taken
])
def test_next_free_delegation(allocated, expected):
    assert ipv6.next_free_delegation("2001:db8::/48", 56, allocated) == expected


def test_next_free_delegation_jumps_instead_of_walking():
    # 2**127 subnets covered by one taken prefix: a walk would never end.
    assert ipv6.next_free_delegation("::/0", 128, ["::/1"]) == "8000::/128"
    assert ipv6.next_free_delegation("::/0", 128, ["::/0"]) is None
    assert ipv6.next_free_delegation("::/0", 1, ["::/1", "8000::/1"]) is None


def test_next_free_delegation_calls_pool_bounds_at_call_time(monkeypatch):
    seen = []

    def bounds(base, n):
        seen.append((base, n))
        return ipaddress.IPv6Network("2001:db8::/62"), 64

    monkeypatch.setattr(ipv6, "_pool_bounds", bounds)
    assert ipv6.next_free_delegation("x", "y", ["2001:db8::/64"]) == "2001:db8:0:1::/64"
    assert ipv6.pool_capacity("x", "y") == 4
    assert seen == [("x", "y"), ("x", "y")]


@pytest.mark.parametrize("base, n, expected", [
    ("2001:db8::/48", 56, 256), ("2001:db8::/48", "64", 65536), ("2001:db8::/48", 48, 0),
    ("not a prefix", 56, 0), ("2001:db8::", 56, 0), ("", 56, 0), ("2001:db8::/48", "x", 0),
    ("::/0", 128, 2 ** 128), ("::/0", 64, 2 ** 64),
])
def test_pool_capacity(base, n, expected):
    got = ipv6.pool_capacity(base, n)
    assert got == expected and type(got) is int


@pytest.mark.parametrize("count, capacity, expected", [
    (5, 0, 0.0), (5, None, 0.0), (0, 256, 0.0), (2, 3, 66.67), (1, 3, 33.33),
    (1, 800, 0.12), (3, 800, 0.38), (300, 256, 117.19), (1, 2 ** 128, 0.0), (256, 256, 100.0),
])
def test_utilisation_percent(count, capacity, expected):
    got = ipv6.utilisation_percent(count, capacity)
    assert got == expected and type(got) is float


@pytest.mark.parametrize("prefix, others, first, any_", [
    ("2001:db8::/56", ["2001:db8::/56", "2001:db8::/48"], "2001:db8::/48", "2001:db8::/56"),
    ("2001:db8::/56", ["2001:db8::1/56"], None, "2001:db8::/56"),
    ("2001:db8::/56", ["2001:db8::1/64"], "2001:db8::/64", "2001:db8::/64"),
    ("2001:db8::", ["2001:db8::/64"], "2001:db8::/64", "2001:db8::/64"),
    (" 2001:DB8::/56 ", ["", None, "junk", "  2001:db8:0:ff::/64  "], "2001:db8:0:ff::/64", "2001:db8:0:ff::/64"),
    ("2001:db8::/56", ["2001:db8:0:100::/56", "2001:db9::/32"], None, None),
    ("junk", ["2001:db8::/64"], None, None),
    ("10.0.0.0/8", ["::/0"], None, None),
    (None, ["::/0"], None, None),
    ("2001:db8::/56", None, None, None),
    ("2001:db8::/56", [], None, None),
])
def test_overlaps(prefix, others, first, any_):
    assert ipv6.first_overlap(prefix, others) == first
    assert ipv6.overlaps_any(prefix=prefix, others=others) == any_


def test_overlaps_stop_at_the_first_and_read_non_text_values():
    class Prefix:
        def __str__(self):
            return " 2001:db8::/48 "

    def others():
        yield "2001:db8::/64"
        raise AssertionError("read past the first overlap")

    assert ipv6.first_overlap(Prefix(), others()) == "2001:db8::/64"
    assert ipv6.overlaps_any("2001:db8::/56", [Prefix()]) == "2001:db8::/48"
    assert ipv6.overlaps_any(ipaddress.IPv6Network("2001:db8::/56"), ["2001:db8::/60"]) == "2001:db8::/60"


def test_prefixes_within():
    items = [" 2001:db8:0:1::/64 ", "2001:db9::/56", "", "junk", "2001:db8::/32", None, "2001:db8::/32"]
    got = ipv6.prefixes_within("2001:db8::/48", items)
    assert got == [" 2001:db8:0:1::/64 ", "2001:db8::/32", "2001:db8::/32"]
    assert got[0] is items[0]
    assert ipv6.prefixes_within("junk", items) == []
    assert ipv6.prefixes_within("2001:db8::/48", None) == []
    assert type(ipv6.prefixes_within("2001:db8::/48", ())) is list


def test_every_argument_is_required():
    for fn, args in [(ipv6.normalise_cidr, 0), (ipv6.first_overlap, 1), (ipv6.next_free_delegation, 2),
                     (ipv6.pool_capacity, 1), (ipv6.utilisation_percent, 1), (ipv6.prefixes_within, 1)]:
        with pytest.raises(TypeError):
            fn(*(["::/0"] * args))
