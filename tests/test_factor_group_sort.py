"""The factor ranking's order for values that crowd its buckets, on narrow and very wide rows."""

import numpy as np
import pytest
from test_factor_group_core import raw_groups


def kind_rows(kind, n_stocks, rng):
    shape = (3, n_stocks)
    if kind == "one outlier":
        f = rng.normal(size=shape)
        f[:, rng.integers(0, n_stocks)] = 1e12
    elif kind == "log-normal":
        f = np.exp(3.0 * rng.normal(size=shape))
    elif kind == "signed log-normal":  # heavy tails on both sides of zero
        f = np.exp(3.0 * rng.normal(size=shape)) * rng.choice([-1.0, 1.0], shape)
    elif kind == "halvings":  # every level of buckets peels off only a few
        f = 2.0 ** -rng.integers(0, 1000, shape).astype(float)
    elif kind == "ties and signed zeros":
        f = rng.integers(-2, 3, shape).astype(float)
        f[rng.random(shape) < 0.3] = -0.0
        f[:, 0] = 1e300
    else:
        raise ValueError(kind)
    f[rng.random(shape) < 0.05] = np.nan
    f[rng.random(shape) < 0.01] = np.inf
    f[rng.random(shape) < 0.01] = -np.inf
    return f


def expected_groups(f, group_num, ascending):
    out = np.zeros(f.shape, dtype=np.uint8)
    for k, row in enumerate(f):
        member = np.flatnonzero(np.isfinite(row))
        values = row[member] if ascending else -row[member]
        ranked = member[np.argsort(values, kind="stable")]  # ties in column order
        out[k, ranked] = np.arange(len(ranked)) * group_num // len(ranked) + 1
    return out


@pytest.mark.parametrize("n_stocks", [3000, 70_000])
@pytest.mark.parametrize("kind", ["one outlier", "log-normal", "signed log-normal", "halvings",
                                  "ties and signed zeros"])
@pytest.mark.parametrize("ascending", [False, True])
@pytest.mark.parametrize("group_num", [7, 250])
def test_groups_follow_a_stable_sort_whatever_the_values(kind, n_stocks, ascending, group_num):
    rng = np.random.default_rng([n_stocks, len(kind)])
    f = kind_rows(kind, n_stocks, rng)
    out = raw_groups(f, group_num=group_num, ascending=ascending)
    np.testing.assert_array_equal(out["groups"], expected_groups(f, group_num, ascending))
