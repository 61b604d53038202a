"""Verifying a typed six-digit code that does not match, with one step of tolerance either
side (three codes computed each time): apps.accounts.totp against pyotp, side by side.

    /usr/bin/python3 bench/totp_bench.py [--seconds S]

Prints each one's rate and the ratio (target: at least 20x pyotp's rate).
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def rate(fn, seconds):
    """Calls per second of fn(), over about `seconds` after a short warm-up (best of 5 rounds)."""
    for _ in range(2000):
        fn()
    best = 0.0
    for _ in range(5):
        n, start = 0, time.perf_counter()
        deadline = start + seconds / 5
        while True:
            for _ in range(1000):
                fn()
            n += 1000
            now = time.perf_counter()
            if now >= deadline:
                break
        best = max(best, n / (now - start))
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=5.0, help="time spent on each side")
    args = parser.parse_args()

    import pyotp

    from apps.accounts import totp

    secret = totp.generate_secret()
    # A code that none of the three steps gives, so every call computes all three.
    wrong = next(c for c in ("000000", "111111", "222222", "333333")
                 if not any(pyotp.TOTP(secret).at(time.time(), k) == c for k in (-1, 0, 1)))
    reference = pyotp.TOTP(secret)
    assert totp.verify_totp_code(secret, reference.now()) and not totp.verify_totp_code(secret, wrong)

    ours = rate(lambda: totp.verify_totp_code(secret, wrong), args.seconds)
    theirs = rate(lambda: reference.verify(wrong, valid_window=1), args.seconds)
    print("verify a wrong 6-digit code, window 1 (3 codes):")
    print("  apps.accounts.totp  %12.0f /s  (%.2f us each)" % (ours, 1e6 / ours))
    print("  pyotp               %12.0f /s  (%.2f us each)" % (theirs, 1e6 / theirs))
    print("  ratio               %12.1fx  (target >= 20x)" % (ours / theirs))


if __name__ == "__main__":
    main()
