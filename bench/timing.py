"""Timing helpers shared by the benchmarks."""

import timeit


def best(fn, repeat=5, number=1):
    """Best time of one call of fn over `repeat` runs of `number` calls each."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def best_pair(fn, alt, repeat=11, number=1):
    """Best times of one call of fn and of its alternative, measured in
    alternation so that a change of machine load hits both alike."""
    t, t_alt = float("inf"), float("inf")
    for _ in range(repeat):
        t = min(t, timeit.timeit(fn, number=number) / number)
        t_alt = min(t_alt, timeit.timeit(alt, number=number) / number)
    return t, t_alt
