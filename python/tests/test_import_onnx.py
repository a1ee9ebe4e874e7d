"""The ONNX importer on small hand-built models: every Gemm form, folding
of elementwise constants into the scaling, shape operators that change
nothing for one sample, opsets, float32 initializers, the refused models
with their exact messages, and `qenn import`."""
import os
import subprocess

import numpy as np
import pytest

import qennrt

onnx = pytest.importorskip("onnx")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

TOOL = os.environ.get("QENN_TOOL")


def const(name, value, dtype=np.float64):
    return numpy_helper.from_array(np.asarray(value, dtype=dtype), name)


def model(nodes, inits, inputs=(("x", 3),), outputs=(("y", None),), opset=13, elem=None,
          domains=()):
    elem = elem or TensorProto.DOUBLE
    ins = [helper.make_tensor_value_info(n, elem, ["n", w] if isinstance(w, int) else w)
           for n, w in inputs]
    outs = [helper.make_tensor_value_info(n, elem, None) for n, _ in outputs]
    graph = helper.make_graph(nodes, "g", ins, outs, initializer=inits)
    ops = [helper.make_opsetid("", opset)] + [helper.make_opsetid(d, 1) for d in domains]
    return helper.make_model(graph, opset_imports=ops)


def save(tmp_path, m, name="m.onnx"):
    path = tmp_path / name
    path.write_bytes(m.SerializeToString())
    return str(path)


def relative(ours, theirs):
    return np.abs(ours - theirs).max() / np.abs(theirs).max()


RNG = np.random.default_rng(17)
X = RNG.normal(size=(9, 3)) * 2.0
W34 = RNG.normal(size=(3, 4))
W43 = W34.T.copy()


# Gemm: every attribute and bias shape ----------------------------------------

GEMM = [
    # (id, attributes, B, C or None, expected y as a function of x)
    ("plain", {}, W34, None, lambda x: x @ W34),
    ("transB", {"transB": 1}, W43, None, lambda x: x @ W34),
    ("alpha-beta", {"alpha": 0.5, "beta": -2.0}, W34, [1.0, 2.0, 3.0, 4.0],
     lambda x: 0.5 * (x @ W34) - 2.0 * np.array([1.0, 2.0, 3.0, 4.0])),
    ("scalar-bias", {}, W34, 1.5, lambda x: x @ W34 + 1.5),
    ("one-value-bias", {}, W34, [2.5], lambda x: x @ W34 + 2.5),
    ("row-bias", {"transB": 1}, W43, [[1.0, -1.0, 0.5, 0.25]],
     lambda x: x @ W34 + [1.0, -1.0, 0.5, 0.25]),
    ("one-by-one-bias", {}, W34, [[-0.75]], lambda x: x @ W34 - 0.75),
    ("column-of-one-bias", {}, W34, [[3.0]], lambda x: x @ W34 + 3.0),
]


@pytest.mark.parametrize("attrs,B,C,expected", [g[1:] for g in GEMM], ids=[g[0] for g in GEMM])
def test_gemm_forms(tmp_path, attrs, B, C, expected):
    inputs = ["x", "B"] + ([] if C is None else ["C"])
    inits = [const("B", B)] + ([] if C is None else [const("C", C)])
    m = model([helper.make_node("Gemm", inputs, ["y"], **attrs)], inits)
    net, _ = qennrt.import_onnx(save(tmp_path, m))
    assert relative(net.evaluate(X), expected(X)) <= 1e-12


def test_gemm_transA_reads_the_graph_input_a_column_a_sample(tmp_path):
    m = model([helper.make_node("Gemm", ["a", "B"], ["y"], transA=1)], [const("B", W34)],
              inputs=(("a", [3, "n"]),))
    net, _ = qennrt.import_onnx(save(tmp_path, m))
    assert net.num_inputs == 3
    assert relative(net.evaluate(X), X @ W34) <= 1e-12


def test_gemm_with_a_bias_row_per_sample_is_refused(tmp_path):
    m = model([helper.make_node("Gemm", ["x", "B", "C"], ["y"], name="g")],
              [const("B", W34), const("C", np.ones((2, 4)))])
    with pytest.raises(ValueError) as e:
        qennrt.import_onnx(save(tmp_path, m))
    assert str(e.value).endswith('node "g" (Gemm, opset 13): bias C [2,4] holds a row for each '
                                 "sample; the network's bias is one row")


# Elementwise constants ---------------------------------------------------


def test_constants_on_input_and_output_become_the_scaling(tmp_path):
    mean, std = np.array([1.0, -2.0, 0.5]), np.array([2.0, 0.25, 4.0])
    W1, W2 = RNG.normal(size=(3, 5)), RNG.normal(size=(5, 2))
    gain, offset = np.array([10.0, -3.0]), np.array([100.0, 7.0])
    nodes = [
        helper.make_node("Sub", ["x", "mean"], ["a"]),
        helper.make_node("Div", ["a", "std"], ["b"]),
        helper.make_node("Gemm", ["b", "W1"], ["c"]),
        helper.make_node("Tanh", ["c"], ["d"]),
        helper.make_node("MatMul", ["d", "W2"], ["e"]),
        helper.make_node("Mul", ["e", "gain"], ["f"]),
        helper.make_node("Add", ["offset", "f"], ["y"]),
    ]
    inits = [const("mean", mean), const("std", std), const("W1", W1), const("W2", W2),
             const("gain", gain), const("offset", offset)]
    net, _ = qennrt.import_onnx(save(tmp_path, model(nodes, inits)))
    expected = (np.tanh(((X - mean) / std) @ W1) @ W2) * gain + offset
    assert relative(net.evaluate(X), expected) <= 1e-12
    assert net.input_scaling["mult"] == pytest.approx(1.0 / std, rel=1e-15)
    assert np.array_equal(net.output_scaling["inv_mult"], gain)
    assert np.array_equal(net.output_scaling["inv_bias"], offset)
    # No bias layer: neither Gemm nor MatMul had a bias.
    assert len(net) == 3


def test_an_add_after_matmul_is_its_bias_and_constants_between_layers_fold(tmp_path):
    W1, W2, b = RNG.normal(size=(3, 4)), RNG.normal(size=(4, 2)), RNG.normal(size=4)
    nodes = [
        helper.make_node("MatMul", ["x", "W1"], ["a"]),
        helper.make_node("Add", ["a", "b"], ["c"]),
        helper.make_node("Sigmoid", ["c"], ["d"]),
        helper.make_node("Sub", ["one", "d"], ["e"]),  # 1 - d: a constant first
        helper.make_node("Mul", ["e", "two"], ["f"]),
        helper.make_node("MatMul", ["f", "W2"], ["y"]),
    ]
    inits = [const("W1", W1), const("W2", W2), const("b", b), const("one", 1.0),
             const("two", [2.0])]
    net, _ = qennrt.import_onnx(save(tmp_path, model(nodes, inits)))
    sig = 1.0 / (1.0 + np.exp(-(X @ W1 + b)))
    assert relative(net.evaluate(X), ((1.0 - sig) * 2.0) @ W2) <= 1e-12
    assert net.output_scaling["mult"].size == 0
    assert (2, 1) in net.connections  # the bias layer feeds the sigmoid layer


# Shapes, opsets, element types ------------------------------------------


def shape_nodes(opset):
    axes = {"axes": [1]} if opset < 13 else {}
    extra = [] if opset < 13 else ["axes"]
    return [
        helper.make_node("Flatten", ["x"], ["a"], axis=1),
        helper.make_node("Unsqueeze", ["a"] + extra, ["b"], **axes),
        helper.make_node("Squeeze", ["b"] + extra, ["c"], **axes),
        helper.make_node("Reshape", ["c", "shape"], ["d"]),
        helper.make_node("Identity", ["d"], ["e"]),
        helper.make_node("Relu", ["e"], ["y"]),
    ]


@pytest.mark.parametrize("opset", [7, 11, 13, 17])
def test_shape_operators_that_keep_the_sample_change_nothing(tmp_path, opset):
    inits = [const("shape", [-1, 3], np.int64)]
    if opset >= 13:
        inits.append(const("axes", [1], np.int64))
    net, _ = qennrt.import_onnx(save(tmp_path, model(shape_nodes(opset), inits, opset=opset)))
    assert np.array_equal(net.evaluate(X), np.maximum(X, 0.0))


def test_a_reshape_that_changes_the_sample_is_refused(tmp_path):
    nodes = [helper.make_node("Reshape", ["x", "shape"], ["y"], name="r")]
    m = model(nodes, [const("shape", [-1, 2, 2], np.int64)], inputs=(("x", 4),))
    with pytest.raises(ValueError) as e:
        qennrt.import_onnx(save(tmp_path, m))
    assert str(e.value).endswith('node "r" (Reshape, opset 13): changes one sample\'s data from '
                                 "[1,4] to [1,2,2]; only shapes that keep the sample's vector "
                                 "convert")


@pytest.mark.parametrize("opset,accepted", [(6, False), (7, True), (17, True), (18, False)])
def test_opsets_seven_to_seventeen(tmp_path, opset, accepted):
    m = model([helper.make_node("Tanh", ["x"], ["y"])], [], opset=opset)
    path = save(tmp_path, m)
    if accepted:
        net, _ = qennrt.import_onnx(path)
        assert relative(net.evaluate(X), np.tanh(X)) <= 1e-15
    else:
        with pytest.raises(ValueError) as e:
            qennrt.import_onnx(path)
        assert str(e.value) == (path + ": opset %d of the default domain is not supported "
                                "(7 to 17)" % opset)


def test_float32_initializers_widen_exactly(tmp_path):
    W = RNG.normal(size=(3, 2)).astype(np.float32)
    b = RNG.normal(size=2).astype(np.float32)
    m = model([helper.make_node("Gemm", ["x", "W", "b"], ["y"])],
              [const("W", W, np.float32), const("b", b, np.float32)], elem=TensorProto.FLOAT)
    net, _ = qennrt.import_onnx(save(tmp_path, m))
    assert np.array_equal(net.weights(2, 0), W.T.astype(np.float64))
    assert np.array_equal(net.weights(2, 1)[:, 0], b.astype(np.float64))


def test_tags_name_the_channels_after_the_graph(tmp_path):
    m = model([helper.make_node("Sigmoid", ["flow", ], ["level"])], [],
              inputs=(("flow", 2),), outputs=(("level", None),))
    net, _ = qennrt.import_onnx(save(tmp_path, m))
    assert net.tags == ["flow[0]", "flow[1]", "level[0]", "level[1]"]


# Recurrent nodes ---------------------------------------------------------


def rnn_model(initial_h=None, as_input=False):
    H, I = 3, 2
    W, R = RNG.normal(size=(1, H, I)), RNG.normal(size=(1, H, H)) * 0.5
    B = RNG.normal(size=(1, 2 * H))
    inits = [const("W", W), const("R", R), const("B", B)]
    inputs = [("x", ["steps", 1, I])]
    if initial_h is not None and not as_input:
        inits.append(const("h0", initial_h))
    if as_input:
        inputs.append(("h0", [1, 1, H]))
    ins = ["x", "W", "R", "B", "", "h0" if initial_h is not None or as_input else ""]
    nodes = [helper.make_node("RNN", ins, ["Y", "Y_h"], hidden_size=H, name="rnn"),
             helper.make_node("Squeeze", ["Y", "axes"], ["y"])]
    inits.append(const("axes", [1], np.int64))
    m = model(nodes, inits, inputs=inputs, opset=14)
    return m, (W[0], R[0], B[0, :H] + B[0, H:])


def test_rnn_from_a_zero_state_runs_a_self_fed_layer(tmp_path):
    m, (W, R, b) = rnn_model(np.zeros((1, 1, 3)))
    net, state = qennrt.import_onnx(save(tmp_path, m))
    assert state is None and net.is_dynamic and (2, 2) in net.connections
    u = RNG.normal(size=(8, 2))
    h, expected = np.zeros(3), []
    for x in u:
        h = np.tanh(W @ x + R @ h + b)
        expected.append(h)
    assert relative(net.evaluate(u), np.array(expected)) <= 1e-12


def test_rnn_initial_state_comes_back_beside_the_network(tmp_path):
    h0 = np.array([[[0.5, -0.25, 0.125]]])
    m, _ = rnn_model(h0)
    net, state = qennrt.import_onnx(save(tmp_path, m))
    assert len(state) == 1 and state[0][0] == 2
    assert np.array_equal(state[0][1], h0[0])
    qennrt.set_recurrent_state(net, state)
    assert np.array_equal(net[2].activation, h0[0, 0])


def test_qenn_import_refuses_a_non_zero_initial_state(tmp_path):
    if not TOOL:
        pytest.skip("the qenn tool is not built")
    m, _ = rnn_model(np.full((1, 1, 3), 0.5))
    path = save(tmp_path, m)
    out = tmp_path / "rnn.qenn"
    r = subprocess.run([TOOL, "import", path, "--out", str(out)], capture_output=True, text=True)
    assert r.returncode == 1
    assert r.stderr == ("qenn: " + path + ": the recurrent node starts from a non-zero initial_h, "
                        "which an archive cannot hold (qennrt.import_onnx returns it beside the "
                        "network)\n")
    assert not out.exists()


def test_qenn_import_writes_an_archive_that_evaluates_as_the_model(tmp_path):
    if not TOOL:
        pytest.skip("the qenn tool is not built")
    nodes = [helper.make_node("Gemm", ["x", "W", "b"], ["h"]),
             helper.make_node("LeakyRelu", ["h"], ["y"], alpha=0.2)]
    m = model(nodes, [const("W", W34), const("b", [0.5, -0.5, 1.0, 0.0])])
    path = save(tmp_path, m)
    out = tmp_path / "m.qenn"
    r = subprocess.run([TOOL, "import", path, "--out", str(out)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("imported %s: 3 inputs, 4 outputs, 3 layers\nstored in %s\n"
                        % (path, out))
    net = qennrt.load(str(out))
    # The attribute is a float32: its value, widened exactly, is the slope.
    slope = float(np.float32(0.2))
    h = X @ W34 + [0.5, -0.5, 1.0, 0.0]
    assert relative(net.evaluate(X), np.where(h > 0, h, slope * h)) <= 1e-12
    assert net[2].id == "CQeLeakyReluLayer" and net[2].slope == slope


# Refused models ----------------------------------------------------------


def refused_models():
    lstm = model([helper.make_node("LSTM", ["x", "W", "R"], ["Y"], hidden_size=2, name="lstm")],
                 [const("W", np.zeros((1, 8, 3))), const("R", np.zeros((1, 8, 2)))],
                 inputs=(("x", ["steps", 1, 3]),))
    softmax = model([helper.make_node("Gemm", ["x", "W"], ["h"], name="fc"),
                     helper.make_node("Softmax", ["h"], ["y"], name="softmax")],
                    [const("W", W34)])
    matmul3d = model([helper.make_node("MatMul", ["x", "W"], ["y"], name="mm")],
                     [const("W", W34)], inputs=(("x", ["n", 2, 3]),))
    domain = model([helper.make_node("Scaler", ["x"], ["y"], domain="ai.onnx.ml", name="sc")],
                   [], domains=("ai.onnx.ml",))
    several = model([helper.make_node("Gemm", ["x", "W"], ["a"], name="fc"),
                     helper.make_node("Softmax", ["a"], ["b"], name="sm"),
                     helper.make_node("Gelu", ["b"], ["c"]),
                     helper.make_node("RNN", ["c", "W", "R"], ["y"], hidden_size=2,
                                      direction="bidirectional", name="birnn")],
                    [const("W", W34), const("R", np.zeros((1, 2, 2)))])
    divide = model([helper.make_node("Div", ["one", "x"], ["y"], name="inv")],
                   [const("one", 1.0)])
    branch = model([helper.make_node("Tanh", ["x"], ["a"], name="t"),
                    helper.make_node("Sigmoid", ["x"], ["b"], name="s"),
                    helper.make_node("Add", ["a", "b"], ["y"], name="sum")], [])
    h_input, _ = rnn_model(as_input=True)
    return [
        ("lstm", lstm.SerializeToString(),
         '1 unsupported node: "lstm" (LSTM, opset 13): operator not supported'),
        ("softmax", softmax.SerializeToString(),
         '1 unsupported node: "softmax" (Softmax, opset 13): operator not supported'),
        ("matmul-3d", matmul3d.SerializeToString(),
         'input "x" is [?,2,3]; the network takes one vector a sample (the first dimension '
         "counts the samples)"),
        ("unknown-domain", domain.SerializeToString(),
         '1 unsupported node: "sc" (Scaler, opset 1): domain "ai.onnx.ml" is not supported'),
        ("broken-file", b"\x08\x07not a model at all",
         "not an ONNX model (the file does not parse)"),
        ("empty-file", b"", "not an ONNX model (the file does not parse)"),
        ("several", several.SerializeToString(),
         '3 unsupported nodes: "sm" (Softmax, opset 13): operator not supported; #2 (Gelu, '
         'opset 13): operator not supported; "birnn" (RNN, opset 13): direction '
         '"bidirectional" is not supported (forward only)'),
        ("divide-by-data", divide.SerializeToString(),
         'node "inv" (Div, opset 13): dividing a constant by the data is not an affine map'),
        ("branch", branch.SerializeToString(),
         'node "s" (Sigmoid, opset 13): input "x" is neither a constant nor the result of the '
         "node before; only a chain of nodes converts"),
        ("initial-h-input", h_input.SerializeToString(),
         'the graph has 2 data inputs ("x", "h0"); the network takes one'),
    ]


@pytest.mark.parametrize("name,data,message", refused_models(),
                         ids=[r[0] for r in refused_models()])
def test_refused_models_and_their_messages(tmp_path, name, data, message):
    path = tmp_path / (name + ".onnx")
    path.write_bytes(data)
    with pytest.raises(ValueError) as e:
        qennrt.import_onnx(str(path))
    assert str(e.value) == str(path) + ": " + message


def test_matmul_with_a_three_dimensional_weight_is_refused(tmp_path):
    m = model([helper.make_node("MatMul", ["x", "W"], ["y"], name="mm")],
              [const("W", np.zeros((2, 3, 4)))])
    with pytest.raises(ValueError) as e:
        qennrt.import_onnx(save(tmp_path, m))
    assert str(e.value).endswith('node "mm" (MatMul, opset 13): B is [2,3,4]; only a matrix (or '
                                 "a vector) converts")


def test_a_missing_file_is_an_os_error():
    with pytest.raises(FileNotFoundError) as e:
        qennrt.import_onnx("/nonexistent/model.onnx")
    assert e.value.filename == "/nonexistent/model.onnx"
