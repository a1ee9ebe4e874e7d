"""Shared helpers of the qennrt tests: bit-exact comparison and small networks."""
import os

import numpy as np
import pytest

import qennrt


def bits(a):
    """The IEEE bit patterns of a float64 array (so -0.0 differs from 0.0)."""
    return np.ascontiguousarray(np.asarray(a, dtype=np.float64)).view(np.uint64)


def assert_bits(actual, expected):
    actual = np.asarray(actual, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    assert actual.shape == expected.shape
    assert np.array_equal(bits(actual), bits(expected)), (actual, expected)


def mlp(sizes=(3, 5, 2), hidden=qennrt.TanhLayer, depth=6, seed=1):
    """Identity input, one hidden layer, identity output; weights from a seeded generator."""
    rng = np.random.default_rng(seed)
    net = qennrt.Network()
    net.append(qennrt.Layer(sizes[0]))
    for n in sizes[1:-1]:
        net.append(hidden(n))
    net.append(qennrt.Layer(sizes[-1]))
    for k in range(1, len(sizes)):
        net.connect(k, k - 1, depth=depth)
        net.set_weights(k, k - 1, rng.uniform(-1, 1, (sizes[k], sizes[k - 1])))
    return net


def lag(w=0.5, feed=1.0):
    """Input -> one-PE identity layer that feeds itself with weight w: y(t) = feed u + w y(t-1)."""
    net = qennrt.Network()
    net.append(qennrt.Layer(1))
    net.append(qennrt.Layer(1))
    net.connect(1, 0)
    net.connect(1, 1)
    net.set_weights(1, 0, [[feed]])
    net.set_weights(1, 1, [[w]])
    return net


@pytest.fixture
def vectors_dir():
    # The expected results are part of the repository: a missing folder is a
    # failure, never a skip.
    path = os.environ.get("QENN_VECTORS_DIR") or os.path.join(
        os.path.dirname(__file__), "..", "..", "tests", "data")
    assert os.path.isdir(path), f"no expected results at {path}"
    return path
