"""Evaluation of single samples and of sample matrices, static and dynamic."""
import numpy as np
import pytest

import qennrt
from conftest import assert_bits, lag, mlp


def scaled_mlp():
    net = mlp((3, 6, 2), hidden=qennrt.SigmoidLayer, seed=3)
    net.set_input_scaling([2.0, -0.5, 1.25], [0.1, 0.0, -3.0])
    net.set_output_scaling([4.0, 0.125], [1.0, -2.0])
    return net


def test_evaluate_gives_the_single_calls_row_by_row():
    net = scaled_mlp()
    X = np.random.default_rng(5).normal(size=(50, 3))
    Y = net.evaluate(X)
    assert Y.shape == (50, 2)
    assert_bits(Y, np.array([net(x) for x in X]))
    assert_bits(net.output(), Y[-1])


def test_dynamic_network_advances_one_sample_per_row():
    u = np.array([[1.0], [1.0], [1.0], [0.0], [2.0]])
    Y = lag(w=0.5).evaluate(u)
    one_by_one = lag(w=0.5)
    assert_bits(Y, np.array([one_by_one(x) for x in u]))
    y, expected = 0.0, []
    for (x,) in u:
        y = x + 0.5 * y
        expected.append([y])
    assert_bits(Y, expected)  # exact here: halves and small integers


@pytest.mark.parametrize("convert", [
    lambda X: X.tolist(),
    lambda X: np.asfortranarray(X),
    lambda X: np.repeat(X, 2, axis=0)[::2],  # strided rows
    lambda X: X.astype(np.float32).astype(np.float64),
])
def test_evaluate_takes_any_layout_of_the_same_values(convert):
    net = scaled_mlp()
    X = np.random.default_rng(6).normal(size=(7, 3)).astype(np.float32).astype(np.float64)
    assert_bits(scaled_mlp().evaluate(convert(X)), net.evaluate(X))


def test_evaluate_without_rows_and_results_are_fresh_arrays():
    net = scaled_mlp()
    assert net.evaluate(np.empty((0, 3))).shape == (0, 2)
    y = net([1.0, 2.0, 3.0])
    y[:] = 99.0
    assert not np.array_equal(net.output(), y)


def test_constant_layer_keeps_its_net_input():
    net = mlp((2, 3, 1))
    net[1].constant = True
    net[1].net_input[:] = [0.5, -1.0, 2.0]
    a = net([1.0, 2.0])
    b = net([-7.0, 3.0])
    assert_bits(a, b)
    assert_bits(net[1].net_input, [0.5, -1.0, 2.0])
