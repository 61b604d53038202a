"""IPv6 prefix arithmetic: the C++ module side by side with Python's ipaddress, in one run.

    /usr/bin/python3 bench/ipv6_bench.py

1. The next free /56 of a /40 pool (65,536 delegations) with 60,000 taken, in random order.
   The Python figure is the plain approach: read the taken texts into a set of networks, then
   walk the /56 subnets in order until one is not taken. The module's figure is one call of
   next_free_delegation with the same list of texts; it is split into reading the 60,000 texts
   (measured with the same list against a pool that none of them falls in, so nothing is left to
   search) and the search itself (each taken prefix sets the bit of its subnet, and the first
   clear bit is the answer; wider prefixes are ranges that the search jumps past).
2. Reading and normalising one prefix: normalise_cidr against str(ipaddress.IPv6Network(...)),
   for a few written forms.
Figures are the best of several runs (min), in microseconds. The next free delegation has a
target of at most 1,500 us; its line prints the figure against it.
"""
import ipaddress
import os
import random
import sys
import timeit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from apps.subscribers import ipv6  # noqa: E402  (a pure module: no Django set-up needed)


TARGET_US = 1500.0  # next free /56 of a /40 with 60,000 taken


def best_us(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e6


def python_next_free(base, n, allocated):
    network = ipaddress.IPv6Network(base)
    taken = set()
    for text in allocated:
        try:
            taken.add(ipaddress.IPv6Network(text.strip(), strict=False))
        except ValueError:
            pass
    for subnet in network.subnets(new_prefix=n):
        if subnet not in taken:
            return str(subnet)
    return None


def python_normalise(value):
    value = (value or "").strip()
    if not value:
        return ""
    if "/" not in value:
        raise ValueError("an IPv6 prefix needs a length, e.g. 2001:db8::/56")
    return str(ipaddress.IPv6Network(value, strict=True))


def main():
    random.seed(1)
    base = "2001:db8:ab00::/40"
    subnets = list(ipaddress.IPv6Network(base).subnets(new_prefix=56))
    taken = subnets[:60000]
    random.shuffle(taken)
    # Texts made in list order, as a database fetch makes them.
    allocated = [str(s) for s in taken]

    expected = python_next_free(base, 56, allocated)
    assert ipv6.next_free_delegation(base, 56, allocated) == expected == str(subnets[60000])

    print("next free /56 in a /40 pool with 60,000 taken (random order)")
    py_us = best_us(lambda: python_next_free(base, 56, allocated), number=1, repeat=3)
    cpp_us = best_us(lambda: ipv6.next_free_delegation(base, 56, allocated), number=5, repeat=15)
    read_us = best_us(lambda: ipv6.next_free_delegation("2001:db9::/40", 56, allocated), number=5, repeat=15)
    in_order = [str(s) for s in subnets[:60000]]
    ordered_us = best_us(lambda: ipv6.next_free_delegation(base, 56, in_order), number=5)
    print("  python ipaddress, set + walk   %12.1f us" % py_us)
    print("  ipv6.next_free_delegation      %12.1f us   (%.0fx faster)   target <= %.0f us: %.2f of it, %s"
          % (cpp_us, py_us / cpp_us, TARGET_US, cpp_us / TARGET_US, "met" if cpp_us <= TARGET_US else "NOT met"))
    print("    of which reading 60,000 texts %11.1f us   (%.3f us per text)" % (read_us, read_us / 60000))
    print("    of which search              %12.1f us" % max(cpp_us - read_us, 0.0))
    print("  same, taken list already sorted %11.1f us" % ordered_us)

    print("\nnormalise one prefix")
    for text in ("2001:db8:ab00::/56", "  2001:0DB8:0000:0000:0001:0000:0000:0000/80 ", "::/0",
                 "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00/120"):
        assert ipv6.normalise_cidr(text) == python_normalise(text)
        py_us = best_us(lambda: python_normalise(text), number=20000)
        cpp_us = best_us(lambda: ipv6.normalise_cidr(text), number=20000)
        print("  %-48r python %6.2f us   module %6.3f us   %5.1fx" % (text, py_us, cpp_us, py_us / cpp_us))
    text = "2001:db8::1/56"  # refused: the module asks ipaddress for its explanation
    py_us = best_us(lambda: _refused(python_normalise, text), number=20000)
    cpp_us = best_us(lambda: _refused(ipv6.normalise_cidr, text), number=20000)
    print("  %-48r python %6.2f us   module %6.3f us   %5.1fx  (error path)" % (text, py_us, cpp_us, py_us / cpp_us))

    print("\noverlap test against 1,000 stored prefixes (no overlap found)")
    others = [str(s) for s in subnets[1:1001]]
    probe = str(subnets[5000])
    py_net = lambda: next((o for o in (ipaddress.IPv6Network(x, strict=False) for x in others)
                          if o.overlaps(ipaddress.IPv6Network(probe, strict=False))), None)
    py_us = best_us(py_net, number=5)
    cpp_us = best_us(lambda: ipv6.first_overlap(probe, others), number=50)
    print("  python %10.1f us   first_overlap %8.1f us   %5.0fx" % (py_us, cpp_us, py_us / cpp_us))


def _refused(fn, text):
    try:
        fn(text)
    except ValueError:
        pass


if __name__ == "__main__":
    main()
