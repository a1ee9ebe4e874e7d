"""Many rows at once: evaluation over threads and derivatives of every row."""
import warnings

import numpy as np
import pytest

import qennrt
from conftest import assert_bits, lag, mlp
from test_persistence import every_kind


@pytest.fixture(scope="module")
def rows():
    return np.random.default_rng(17).normal(size=(1001, 10))


def every_static_kind():
    """Every layer kind without dynamics: a bias unit, corresponding and full
    connections, a polynomial layer, a nested network, scaling on both sides."""
    net = qennrt.Network()
    bias = qennrt.Layer(1)
    for layer in (qennrt.Layer(10), bias, qennrt.TanhLayer(4), qennrt.RybLayer(4, 0.75, -0.5),
                  qennrt.PolyLayer(3, 2, coeffs=[0.1, 1.0, -0.2, 0.05]),
                  mlp((2, 3, 2), hidden=qennrt.SigmoidLayer, seed=21), qennrt.LeakyReluLayer(3, 0.1),
                  qennrt.Layer(5)):
        net.append(layer)
    bias.constant = True
    bias.net_input[:] = 1.0
    rng = np.random.default_rng(8)
    for dest, src, scheme in [(2, 0, "full"), (2, 1, "full"), (3, 2, "corresponding"),
                              (4, 3, "full"), (5, 4, "full"), (6, 5, "full"), (7, 6, "full")]:
        net.connect(dest, src, scheme=scheme)
        net.set_weights(dest, src, rng.uniform(-0.6, 0.6, net.weights(dest, src).shape))
    net.set_input_scaling(samples=rng.normal(size=(20, 10)))
    net.set_output_scaling(rng.uniform(0.5, 2.0, 5), rng.normal(size=5))
    assert not net.is_dynamic
    return net


@pytest.mark.parametrize("make", [lambda: mlp((10, 50, 5)), every_static_kind],
                         ids=["mlp", "every_kind"])
@pytest.mark.parametrize("threads", range(1, 16))
def test_threads_give_the_bits_of_one_thread(rows, make, threads):
    net = make()
    one = net.evaluate(rows)
    assert_bits(net.evaluate(rows, threads=threads), one)
    # The network is left at the last row, as after one sequential pass.
    assert_bits(net.output(), one[-1])


@pytest.mark.parametrize("count", [0, 1, 3])
def test_fewer_rows_than_threads(count):
    net = mlp((10, 50, 5))
    X = np.ones((count, 10))
    assert_bits(net.evaluate(X, threads=8), net.evaluate(X))


def test_threads_must_be_positive(rows):
    with pytest.raises(ValueError, match="threads must be at least 1"):
        mlp((10, 50, 5)).evaluate(rows, threads=0)


def test_dynamic_network_stays_on_one_thread_and_says_so():
    X = np.linspace(-1, 1, 40).reshape(-1, 1)
    with pytest.warns(RuntimeWarning, match="one thread"):
        y = lag(0.8).evaluate(X, threads=4)
    assert_bits(y, lag(0.8).evaluate(X))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        lag(0.8).evaluate(X, threads=1)


@pytest.mark.parametrize("make, width", [(lambda: mlp((3, 5, 2)), 3), (every_kind, 3),
                                         (lag, 1)])
def test_jacobian_of_rows_is_the_row_by_row_jacobian(make, width):
    X = np.random.default_rng(3).normal(size=(7, width))
    batched, single = make(), make()
    J = batched.jacobian(X)
    assert J.shape == (7, single.num_outputs, width)
    for i in range(7):  # a dynamic network advances as evaluate does
        assert_bits(J[i], single.jacobian(X[i]))
    assert_bits(batched.output(), single.output())


@pytest.mark.parametrize("make, width", [(lambda: mlp((3, 5, 2)), 3), (every_kind, 3),
                                         (lag, 1)])
def test_steady_state_gain_of_rows_leaves_the_state_alone(make, width):
    X = np.random.default_rng(4).normal(size=(6, width))
    net = make()
    net.evaluate(X)
    before = net.output()
    G = net.steady_state_gain(X)
    assert G.shape == (6, net.num_outputs, width)
    for i in range(6):
        assert_bits(G[i], net.steady_state_gain(X[i]))
    assert_bits(net.output(), before)


@pytest.mark.parametrize("call", ["jacobian", "steady_state_gain"])
@pytest.mark.parametrize("X", [np.ones((4, 2)), np.ones((2, 3, 3)), np.ones(2)])
def test_wrong_shapes_are_refused(call, X):
    with pytest.raises(ValueError):
        getattr(mlp((3, 5, 2)), call)(X)


def test_empty_batch_gives_an_empty_stack():
    assert mlp((3, 5, 2)).jacobian(np.ones((0, 3))).shape == (0, 2, 3)
