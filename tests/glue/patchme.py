import functools


def target(x):
    return ("original", x)


class Holder:
    value = 1


def traced(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return ("traced", fn(*args, **kwargs))
    return wrapper
