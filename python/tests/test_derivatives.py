"""Weight gradients and their sums, diagonal second derivatives, input
sensitivities, sweeps, the static network and the steady state."""
import numpy as np
import pytest

import qennrt
from conftest import assert_bits, lag, mlp


def scaled_mlp(hidden=qennrt.TanhLayer):
    net = mlp((3, 5, 2), hidden=hidden, seed=11)
    net.set_input_scaling([2.0, -0.5, 1.25], [0.1, 0.0, -3.0])
    net.set_output_scaling([4.0, 0.125], [1.0, -2.0])
    return net


def numeric_jacobian(net, x, h=1e-6):
    x = np.asarray(x, dtype=float)
    cols = []
    for p in range(x.size):
        d = np.zeros_like(x)
        d[p] = h
        cols.append((net.copy(share=False)(x + d) - net.copy(share=False)(x - d)) / (2 * h))
    return np.array(cols).T


def test_jacobian_is_every_sensitivity_in_engineering_units():
    net = scaled_mlp()
    x = np.array([0.4, -1.1, 2.0])
    J = net.jacobian(x)
    assert J.shape == (2, 3)
    for k in range(2):
        assert_bits(J[k], net.sensitivity(k))
        for m in range(3):
            assert_bits(net.derivative(x, m, k), J[k, m])
    np.testing.assert_allclose(J, numeric_jacobian(net, x), rtol=1e-6, atol=1e-9)
    # Unscaled: the network's own units, the multipliers left out.
    net(x)
    mult, inv = net.input_scaling["mult"], net.output_scaling["inv_mult"]
    np.testing.assert_allclose(net.sensitivity(1, scaled=False) * mult * inv[1], J[1],
                               rtol=1e-14)


def test_gradient_is_the_weight_derivative_and_sums_until_cleared():
    net = mlp((2, 3, 1), seed=4)
    samples = [([0.5, -1.0], [0.25]), ([1.5, 0.5], [-1.0]), ([-0.3, 0.8], [2.0])]
    total = {}
    for x, g in samples:
        net(x)
        slot2 = net.gradient(g, accumulate=True)
        assert set(slot2) == {(1, 0), (2, 1)}
        for key, value in slot2.items():
            total[key] = total.get(key, 0.0) + value
    for key, value in net.gradient_accum().items():
        assert_bits(value, total[key])
    # d(g*y)/dw against central differences for the last sample.
    x, g = samples[-1]
    net(x)
    slot2 = net.gradient(g)
    for key in slot2:
        numeric = np.zeros_like(slot2[key])
        for idx in np.ndindex(numeric.shape):
            for sign in (1, -1):
                probe = net.copy(share=False)
                probe.weights(*key)[idx] += sign * 1e-6
                numeric[idx] += sign * float(np.dot(g, probe(x))) / 2e-6
        np.testing.assert_allclose(slot2[key], numeric, rtol=1e-6, atol=1e-10)
    net.clear_gradient_accum()
    assert all(not v.any() for v in net.gradient_accum().values())
    assert net.weights(1, 0, slot=2).any()  # slot 2 is left alone


def test_diag_hessian_is_the_second_derivative_of_the_squared_error():
    net = mlp((2, 3, 2), hidden=qennrt.SigmoidLayer, seed=9)
    x, t = np.array([0.7, -0.4]), np.array([0.2, -0.3])

    def error(n):
        return 0.5 * float(np.sum((n(x) - t) ** 2))

    y = net(x)
    net.gradient(y - t)
    slot4 = net.diag_hessian(np.ones(2), accumulate=True)
    h = 1e-4
    for key, value in slot4.items():
        for idx in np.ndindex(value.shape):
            probe = [net.copy(share=False) for _ in range(3)]
            probe[0].weights(*key)[idx] += h
            probe[2].weights(*key)[idx] -= h
            numeric = (error(probe[0]) - 2 * error(probe[1]) + error(probe[2])) / h**2
            assert value[idx] == pytest.approx(numeric, rel=1e-4, abs=1e-7)
    for key, value in net.diag_hessian_accum().items():
        assert_bits(value, slot4[key])
    net.clear_diag_hessian_accum()
    assert all(not v.any() for v in net.diag_hessian_accum().values())


def test_run_univariate_evaluates_at_running_sum_points():
    net = mlp((2, 4, 1), seed=2)  # no scaling: sweep values are inputs
    x = np.array([0.3, -0.6])
    low, high, points = -1.0, 2.0, 7
    out = net.run_univariate(x, 1, 0, low, high, points)
    expected, values, value, step = [], [], low, (high - low) / (points - 1)
    for _ in range(points):
        values.append(value)
        expected.append(net.copy(share=False)([x[0], value])[0])
        value += step
    assert_bits(out, expected)
    d = net.run_univariate(x, 1, 0, low, high, points, derivative=True)
    assert_bits(d, [net.copy(share=False).derivative([x[0], v], 1, 0) for v in values])
    assert net.run_univariate(x, 0, 0, low, high, 0).size == 0
    assert_bits(net.run_univariate(x, 0, 0, low, high, 1), [net([low, x[1]])[0]])


def sweep_points(start, stop, points):
    """The rule of both front ends: each point computed, the ends exact."""
    if points == 1:
        return [start]
    return [start] + [start + (stop - start) * i / (points - 1)
                      for i in range(1, points - 1)] + [stop]


def test_sweep_is_in_engineering_units_with_exact_ends():
    net = mlp((2, 4, 1), seed=2)
    net.set_input_scaling([0.5, 4.0], [0.25, -1.0])
    net.set_output_scaling([2.0], [1.0])
    x = np.array([0.3, -0.6])
    for start, stop, points in ((0.0, 50.0, 501), (-1.0, 2.0, 7), (0.3, 7.0, 1)):
        xs, ys = net.sweep(x, 1, 0, start=start, stop=stop, points=points)
        assert_bits(xs, sweep_points(start, stop, points))
        assert xs[-1] == (stop if points > 1 else start)
        assert_bits(ys, [net.copy(share=False)([x[0], v])[0] for v in xs])
        xs, ds = net.sweep(x, 1, 0, start=start, stop=stop, points=points, derivative=True)
        assert_bits(ds, [net.copy(share=False).derivative([x[0], v], 1, 0) for v in xs])
    assert repr(net.sweep(x, 1, 0, start=0.0, stop=50.0, points=501)[0][-1]) == "50.0"


def test_sweep_holds_the_other_inputs_at_their_scaling_centres_without_x():
    net = mlp((3, 4, 1), seed=3)
    mult, bias = np.array([0.5, 4.0, 2.0]), np.array([0.25, -1.0, 0.0])
    net.set_input_scaling(mult, bias)
    centres = -bias / mult + 0.0
    held = net.sweep(None, 1, 0, start=-1.0, stop=1.0, points=5)
    at = net.sweep(centres, 1, 0, start=-1.0, stop=1.0, points=5)
    assert_bits(held[0], at[0])
    assert_bits(held[1], at[1])
    # Scaling set from samples: the centres are the samples' means.
    samples = np.array([[1.0, 2.0, 3.0], [3.0, 6.0, 5.0]])
    net.set_input_scaling(samples=samples)
    _, y = net.sweep(None, 0, 0, start=2.0, stop=2.0, points=1)
    assert y[0] == pytest.approx(net(samples.mean(axis=0))[0], rel=1e-6)


def test_static_network_and_steady_state_of_a_lag():
    net = lag(w=0.5)
    assert net.is_dynamic
    s = net.static()
    assert not s.is_dynamic and s.num_layers == 2 and s.connections == [(1, 0)]
    assert s[1].id == "CQeNN" and s[1].weights(1, 0)[0, 0] == 2.0  # 1 / (1 - w)
    assert_bits(s([3.0]), [6.0])
    assert_bits(net.steady_state_gain([3.0]), [[2.0]])
    assert_bits(net.output(), [0.0])  # the gain leaves the network's state alone
    assert_bits(net.initialize_dynamics([3.0]), [6.0])
    assert_bits(net.evaluate([[3.0]] * 3), [[6.0]] * 3)  # and it stays there
    net.weights(1, 0)[0, 0] = 2.0  # shared with the static network's copy
    assert_bits(s([3.0]), [12.0])


def test_steady_state_gain_of_a_static_network_is_its_jacobian():
    net = scaled_mlp(hidden=qennrt.RybLayer)
    x = [0.2, 0.9, -1.4]
    assert net.static()[1] is not net[1]
    assert_bits(net.steady_state_gain(x), net.jacobian(x))


def test_sweep_of_a_dynamic_network_advances_a_sample_a_point():
    net, twin = lag(0.5), lag(0.5)
    xs, ys = net.sweep(None, 0, 0, start=0.0, stop=1.0, points=5)
    assert_bits(ys, [twin([v])[0] for v in xs])
