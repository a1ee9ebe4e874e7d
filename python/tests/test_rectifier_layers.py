"""The layer library's rectifiers in Python: built, evaluated, differentiated,
stored and loaded like the built-in layers."""
import numpy as np
import pytest

import qennrt


@pytest.mark.parametrize("layer,slope", [(lambda: qennrt.ReluLayer(3), 0.0),
                                         (lambda: qennrt.LeakyReluLayer(3, 0.125), 0.125)])
def test_rectifier_networks_evaluate_differentiate_and_round_trip(tmp_path, layer, slope):
    net = qennrt.Network()
    for l in (qennrt.Layer(2), layer(), qennrt.Layer(1)):
        net.append(l)
    net.connect(1, 0)
    net.connect(2, 1)
    W1 = np.array([[1.0, -1.0], [0.5, 2.0], [-1.5, 0.25]])
    W2 = np.array([[1.0, -2.0, 0.5]])
    net.set_weights(1, 0, W1)
    net.set_weights(2, 1, W2)
    X = np.array([[1.0, 0.5], [-1.0, 2.0], [0.0, 0.0], [3.0, -1.0]])
    h = X @ W1.T
    act = np.where(h > 0, h, slope * h)
    assert np.array_equal(net.evaluate(X), act @ W2.T)
    # Derivative 1 above the kink, the slope below, 0 on it.
    for x in X:
        g = x @ W1.T
        d = np.where(g > 0, 1.0, np.where(g < 0, slope, 0.0))
        assert np.allclose(net.jacobian(x), (W2 * d) @ W1, rtol=0, atol=1e-15)
    path = tmp_path / "net.qnn"
    net.save(str(path))
    loaded = qennrt.load(str(path))
    assert loaded[1].id == net[1].id
    assert np.array_equal(loaded.evaluate(X), net.evaluate(X))


def test_leaky_slope_is_stored_and_defaults_like_torch():
    assert qennrt.LeakyReluLayer().slope == 0.01
    layer = qennrt.LeakyReluLayer(2, 0.3)
    layer.slope = -0.5
    assert layer.slope == -0.5
    with pytest.raises(ValueError):
        qennrt.ReluLayer(0)
