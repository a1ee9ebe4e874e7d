"""Building networks: layers, sharing of layers and weights, nested networks,
the polynomial plug-in layers, and the text forms."""
import gc

import numpy as np
import pytest

import qennrt
from conftest import assert_bits, mlp

LAYER_CASES = [
    (lambda: qennrt.Layer(3), qennrt.Layer, "CQeLayer", 3),
    (lambda: qennrt.SigmoidLayer(2), qennrt.SigmoidLayer, "CQeSigmoidLayer", 2),
    (lambda: qennrt.TanhLayer(), qennrt.TanhLayer, "CQeTanhLayer", 1),
    (lambda: qennrt.RybLayer(4, 0.5, 2.0), qennrt.RybLayer, "CQeRybLayer", 4),
    (lambda: qennrt.PolyLayer(3, 5), qennrt.PolyLayer, "CQePoly3Layer", 5),
    (lambda: qennrt.PolyLayer(9), qennrt.PolyLayer, "CQePoly9Layer", 1),
]


@pytest.mark.parametrize("make, cls, type_id, pes", LAYER_CASES)
def test_layers_are_the_library_types_with_zeroed_vectors(make, cls, type_id, pes):
    layer = make()
    assert type(layer) is cls and isinstance(layer, qennrt.BaseLayer)
    assert layer.id == type_id
    assert layer.num_pes == layer.sink_dim == layer.source_dim == pes
    for v in (layer.net_input, layer.activation, layer.net_input_derivative,
              layer.activation_derivative):
        assert_bits(v, np.zeros(pes))
    assert not layer.constant and not layer.is_dynamic
    # A network stores and returns the same object, of the same Python type.
    net = qennrt.Network()
    net.append(qennrt.Layer(1))
    net.append(layer)
    net.append(qennrt.Layer(1))
    assert net[1] is layer and type(net.layers[1]) is cls
    assert type(layer.copy()) is cls and layer.copy().id == type_id


def test_transfer_functions_at_zero_net_input():
    # sigmoid(0) = 0.5, tanh(0) = 0, ryb(0) = 0, and a polynomial's c0.
    cases = [(qennrt.SigmoidLayer(1), 0.5), (qennrt.TanhLayer(1), 0.0),
             (qennrt.RybLayer(1), 0.0), (qennrt.PolyLayer(2, coeffs=[0.25, 1.0, 3.0]), 0.25)]
    for layer, expected in cases:
        net = qennrt.Network()
        net.append(layer)
        assert_bits(net([0.0]), [expected])


def test_ryb_and_polynomial_coefficients_read_back():
    ryb = qennrt.RybLayer()
    assert (ryb.a, ryb.b) == (1.1, -1.0)
    ryb.a, ryb.b = 0.25, 3.0
    assert (ryb.a, ryb.b) == (0.25, 3.0)
    poly = qennrt.PolyLayer(3)
    assert poly.degree == 3
    assert_bits(poly.coeffs, [0.0, 1.0, 0.0, 0.0])  # a new layer is the identity
    poly.coeffs = [1.0, -2.0, 0.5, 0.125]
    poly.set_coeff(2, 4.0)
    assert poly.coeff(2) == 4.0 and poly.coeff(3) == 0.125


def test_polynomial_layer_evaluates_its_polynomial():
    net = qennrt.Network()
    net.append(qennrt.Layer(2))
    net.append(qennrt.PolyLayer(3, 2, coeffs=[0.5, -1.0, 0.25, 2.0]))
    net.connect(1, 0, scheme="corresponding")
    net.set_weights(1, 0, [[1.0, 1.0]])
    x = np.array([0.75, -1.5])
    np.testing.assert_allclose(net(x), 0.5 - x + 0.25 * x**2 + 2.0 * x**3, rtol=1e-15)


def test_appended_layer_is_shared_with_the_caller():
    net = mlp((2, 3, 1))
    hidden = net[1]
    net([0.5, -0.25])
    before = hidden.activation.copy()
    assert np.any(before != 0.0)
    net([1.5, 2.0])
    assert not np.array_equal(hidden.activation, before)  # the network's own layer


def test_layer_taken_from_a_network_keeps_it_alive():
    net = mlp((2, 3, 1))
    net([0.5, -0.25])
    hidden = net[1]
    expected = hidden.activation.copy()
    del net
    gc.collect()
    assert_bits(hidden.activation, expected)


def test_weight_view_writes_through_and_copy_does_not():
    net = mlp((2, 3, 1))
    x = [0.5, -0.25]
    y0 = net(x)
    copy = net.weights(2, 1, copy=True)
    copy[:] = 0.0
    assert_bits(net(x), y0)
    view = net.weights(2, 1)
    view[0, 0] += 1.0  # the weight from hidden PE 0 to the output
    assert_bits(net(x), y0 + net[1].activation[0])
    assert_bits(net.weights(2, 1, copy=True), view)


def test_set_weights_gives_the_slot_new_storage_and_old_views_keep_theirs():
    net = mlp((2, 3, 1))
    view = net.weights(1, 0)
    old = view.copy()
    net.set_weights(1, 0, np.full((3, 2), 0.5))
    assert_bits(view, old)  # detached, still valid
    assert_bits(net.weights(1, 0), np.full((3, 2), 0.5))
    del net
    gc.collect()
    assert_bits(view, old)  # the view holds its block, not the network


def test_sharing_copy_follows_weight_writes_and_deep_copy_does_not():
    import copy as copymodule
    net = mlp((2, 3, 1))
    x = [0.5, -0.25]
    shared, separate = net.copy(), copymodule.deepcopy(net)
    net.weights(1, 0)[:] *= 2.0
    assert_bits(shared(x), net(x))
    assert not np.array_equal(separate(x), net(x))
    assert shared[1] is not net[1]  # new layer objects either way


def test_nested_network_evaluates_as_a_layer():
    inner = mlp((3, 4, 2), seed=7)
    outer = qennrt.Network()
    outer.append(qennrt.Layer(3))
    assert outer.append(inner) == 1
    outer.append(qennrt.Layer(2))
    outer.connect(1, 0)
    outer.connect(2, 1)
    outer.set_weights(1, 0, np.eye(3))
    outer.set_weights(2, 1, np.eye(2))
    assert outer[1] is inner and outer[1].sink_dim == 3 and outer[1].source_dim == 2
    x = np.array([0.3, -1.2, 2.5])
    assert_bits(outer(x), inner(x))
    assert "CQeNN, 3 layers, 3 in, 2 out" in str(outer)


def test_summary_and_dump():
    net = mlp((2, 3, 1), hidden=qennrt.SigmoidLayer)
    net.connect(1, 1, scheme="corresponding")
    net[2].constant = True
    net.tags = ["TI-101", "FI-7", "Y"]
    net.period = 30
    net.set_input_scaling([2.0, 0.5])
    assert net.tags == ["TI-101", "FI-7", "Y"] and net.period == 30 and net.is_dynamic
    assert str(net).splitlines() == [
        "Network: 3 layers, 2 inputs, 1 output, dynamic",
        "  layer 0: CQeLayer, 2 PEs",
        "  layer 1: CQeSigmoidLayer, 3 PEs",
        "  layer 2: CQeLayer, 1 PE, constant",
        "  connection 1 <- 0: full, weight depth 6, 3 x 2",
        "  connection 1 <- 1: corresponding, weight depth 6, 1 x 3",
        "  connection 2 <- 1: full, weight depth 6, 1 x 3",
        "  input scaling: set, output scaling: off",
        "  tags: TI-101, FI-7, Y",
        "  period: 30",
    ]
    # The shape leaves constant layers out, as the qenn tool prints it.
    assert repr(net) == "<qennrt.Network 2-3, 1 constant layer, 3 connections>"
    net[2].constant = False
    assert repr(net) == "<qennrt.Network 2-3-1, 3 connections>"
    dump = net.dump()
    assert dump.startswith("*** Start of CQeNN ***") and "Sample Period: 30" in dump
    assert net.connections == [(1, 0), (1, 1), (2, 1)]
    assert (net.scheme(1, 1), net.weight_depth(1, 0)) == ("corresponding", 6)
    empty = qennrt.Network()
    assert str(empty).startswith("Network: 0 layers, static")
    assert repr(empty) == "<qennrt.Network without layers, 0 connections>"
    one = mlp((1, 1))
    assert str(one).splitlines()[:2] == ["Network: 2 layers, 1 input, 1 output, static",
                                         "  layer 0: CQeLayer, 1 PE"]
    assert repr(one) == "<qennrt.Network 1-1, 1 connection>"


def test_scaling_from_vectors_and_samples():
    net = mlp((2, 3, 2))
    net.set_input_scaling([2.0, 0.0], [1.0, 3.0])
    s = net.input_scaling
    assert_bits(s["mult"], [2.0, 0.0])
    assert_bits(s["bias"], [1.0, 3.0])
    assert_bits(s["inv_mult"], [0.5, 1.0])  # a multiplier of 0 counts as 1 here
    assert_bits(s["inv_bias"], [-0.5, -3.0])
    net.set_input_scaling([2.0, 4.0])
    assert_bits(net.input_scaling["bias"], [0.0, 0.0])
    net.set_input_scaling([])
    assert all(v.size == 0 for v in net.input_scaling.values())
    net.set_output_scaling(samples=[[1.0, 5.0], [2.0, 5.0], [3.0, 5.0], [4.0, 5.0]])
    s = net.output_scaling
    sigma = np.sqrt(1.25)
    assert_bits(s["inv_mult"], [sigma, 1.0])  # a constant column has sigma 1
    assert_bits(s["inv_bias"], [2.5, 5.0])
    assert_bits(s["mult"], [1.0 / sigma, 1.0])
    assert_bits(s["bias"], [-2.5 / sigma, -5.0])
