def target(x):
    return ("original", x)
