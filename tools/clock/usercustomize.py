"""Loaded by every Python program that tools/test-clock runs (through PYTHONUSERBASE): under
libfaketime with the real monotonic clock, the library turns the absolute monotonic deadline of
Python's time.sleep into a negative time and the sleep fails with EINVAL; a relative wait does
not meet that conversion."""
import os
import select
import time


def _sleep(seconds):
    if seconds < 0:
        raise ValueError("sleep length must be non-negative")
    select.select([], [], [], seconds)  # retried with the time left after a signal


if "faketime" in os.environ.get("LD_PRELOAD", ""):
    time.sleep = _sleep
