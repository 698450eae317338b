#!/usr/bin/env python3
"""Writes fold_fixture.txt: the fold numbers of pairfit's seeded shuffle,
computed here independently of the C++ code (Python integers, no library
generator) for a few seeds, fold counts and target kinds.

Run from this folder: python3 make_fold_fixture.py > fold_fixture.txt
"""

MASK = (1 << 64) - 1


def splitmix64(state):
    """Yields the outputs of splitmix64 started from `state`."""
    while True:
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        yield z ^ (z >> 31)


def draw_below(outputs, bound):
    """The top bits of an output, as many as bound - 1 needs; again while >= bound."""
    if bound <= 1:
        return 0
    bits = (bound - 1).bit_length()
    while True:
        value = next(outputs) >> (64 - bits)
        if value < bound:
            return value


def shuffle(outputs, items):
    for i in range(len(items) - 1, 0, -1):
        j = draw_below(outputs, i + 1)
        items[i], items[j] = items[j], items[i]


def folds(targets, k, seed):
    outputs = splitmix64(seed)
    n = len(targets)
    if all(t in (1.0, -1.0) for t in targets):
        order = []
        for sign in (1.0, -1.0):
            part = [i for i in range(n) if targets[i] == sign]
            shuffle(outputs, part)
            order += part
    else:
        order = list(range(n))
        shuffle(outputs, order)
    fold_of = [0] * n
    for position, index in enumerate(order):
        fold_of[index] = position % k + 1
    return fold_of


def fmt(t):
    return repr(float(t))


cases = [
    (7, 4, [0.25 * i - 1.5 for i in range(23)]),
    (12345678901, 3, [1.0 if (i * 7) % 5 < 2 else -1.0 for i in range(17)]),
    (0, 5, [1.0 if i % 4 == 0 else -1.0 for i in range(31)]),
    (18446744073709551615, 2, [float((i * 3) % 7) for i in range(9)]),
]
print("# Folds of pairfit's seeded shuffle (make_fold_fixture.py).  Each case is")
print("# three lines: seed and fold count; the targets; the fold numbers.")
first = splitmix64(0)
print("# splitmix64 from seed 0 starts " + ", ".join("0x%016x" % next(first) for _ in range(3)))
for seed, k, targets in cases:
    print(seed, k)
    print(" ".join(fmt(t) for t in targets))
    print(" ".join(str(f) for f in folds(targets, k, seed)))
