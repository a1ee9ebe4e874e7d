"""Long calls run without the interpreter lock; a network busy in one thread
refuses calls from another instead of racing."""
import threading

import numpy as np

from conftest import assert_bits, mlp


def test_busy_network_refuses_other_threads_and_others_run_meanwhile():
    net = mlp((10, 50, 5), seed=1)
    X = np.random.default_rng(2).normal(size=(300_000, 10))
    result = {}
    worker = threading.Thread(target=lambda: result.setdefault("Y", net.evaluate(X)))
    refused = other = 0
    worker.start()
    free = mlp((10, 50, 5), seed=1)
    while worker.is_alive():
        try:
            net(X[0])
        except RuntimeError as e:
            assert "in use by another thread" in str(e)
            refused += 1
            free(X[0])  # another network runs while the first one is busy
            other += 1
    worker.join()
    assert refused > 0 and other == refused
    assert_bits(result["Y"][:3], mlp((10, 50, 5), seed=1).evaluate(X[:3]))


def test_networks_in_different_threads_give_the_serial_results():
    X = np.random.default_rng(3).normal(size=(20_000, 10))
    expected = mlp((10, 50, 5), seed=4).evaluate(X)
    nets = [mlp((10, 50, 5), seed=4) for _ in range(4)]
    out = [None] * 4

    def run(k):
        out[k] = nets[k].evaluate(X)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for y in out:
        assert_bits(y, expected)


def test_network_nested_in_a_busy_one_is_busy_too():
    import qennrt
    inner = mlp((10, 20, 5), seed=5)
    outer = qennrt.Network()
    outer.append(qennrt.Layer(10))
    outer.append(inner)
    outer.connect(1, 0)
    outer.set_weights(1, 0, np.eye(10))
    X = np.random.default_rng(6).normal(size=(300_000, 10))
    worker = threading.Thread(target=outer.evaluate, args=(X,))
    refused = 0
    worker.start()
    while worker.is_alive():
        try:
            inner.set_weights(2, 1, inner.weights(2, 1, copy=True))
        except RuntimeError:
            refused += 1
    worker.join()
    assert refused > 0
    inner.set_weights(2, 1, inner.weights(2, 1, copy=True))  # free again
