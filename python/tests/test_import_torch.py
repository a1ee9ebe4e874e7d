"""PyTorch models with random weights, converted twice: by from_torch and
through torch.onnx.export at several opsets and import_onnx. Both must give
module(x) within 1e-12 (float64 models) or 1e-6 (float32 models), relative
to the largest value of each array; sensitivities must give torch.autograd's
within 1e-9. Recurrent models run over a sequence from a given h0."""
import io

import numpy as np
import pytest

import qennrt

torch = pytest.importorskip("torch")
nn = torch.nn

OPSETS = (7, 9, 11, 13, 14, 17)
DTYPES = [(torch.float64, 1e-12), (torch.float32, 1e-6)]


def relative(ours, theirs):
    ours, theirs = np.asarray(ours, dtype=np.float64), np.asarray(theirs, dtype=np.float64)
    assert ours.shape == theirs.shape
    scale = np.abs(theirs).max()
    error = np.abs(ours - theirs).max()
    return error / scale if scale > 0.0 else error


FEED_FORWARD = {
    "linear": lambda: nn.Sequential(nn.Linear(4, 3)),
    "tanh": lambda: nn.Sequential(nn.Linear(4, 6), nn.Tanh(), nn.Linear(6, 2)),
    "sigmoid-relu": lambda: nn.Sequential(nn.Linear(3, 5), nn.Sigmoid(), nn.Linear(5, 4),
                                          nn.ReLU(), nn.Linear(4, 2)),
    "identity-dropout": lambda: nn.Sequential(nn.Linear(3, 4), nn.Identity(), nn.Dropout(0.5),
                                              nn.Tanh(), nn.Dropout(0.1), nn.Linear(4, 1)),
    "no-bias": lambda: nn.Sequential(nn.Linear(3, 4, bias=False), nn.ReLU(),
                                     nn.Linear(4, 2, bias=False)),
    "activation-of-activation": lambda: nn.Sequential(nn.Linear(2, 3), nn.Tanh(), nn.Sigmoid(),
                                                      nn.Linear(3, 2)),
}


def make(name, dtype, seed=3):
    torch.manual_seed(seed)
    return FEED_FORWARD[name]().to(dtype).eval()


def inputs(model, dtype, rows=25, seed=5):
    width = next(c for c in model if isinstance(c, nn.Linear)).in_features
    g = torch.Generator().manual_seed(seed)
    return torch.randn(rows, width, generator=g, dtype=torch.float64).to(dtype) * 2.0


def export(model, example, opset, path, **kw):
    with torch.no_grad():
        torch.onnx.export(model, example, str(path), opset_version=opset, input_names=["x"],
                          output_names=["y"], **kw)


@pytest.mark.parametrize("dtype,tol", DTYPES, ids=["float64", "float32"])
@pytest.mark.parametrize("name", sorted(FEED_FORWARD))
def test_from_torch_gives_module_outputs(name, dtype, tol):
    model = make(name, dtype)
    x = inputs(model, dtype)
    net = qennrt.from_torch(model)
    theirs = model(x).detach().numpy()
    assert relative(net.evaluate(x.double().numpy()), theirs) <= tol


@pytest.mark.parametrize("opset", OPSETS)
@pytest.mark.parametrize("dtype,tol", DTYPES, ids=["float64", "float32"])
@pytest.mark.parametrize("name", sorted(FEED_FORWARD))
def test_onnx_export_gives_module_outputs(tmp_path, name, dtype, tol, opset):
    model = make(name, dtype)
    x = inputs(model, dtype)
    path = tmp_path / "model.onnx"
    export(model, x[:1], opset, path, dynamic_axes={"x": {0: "n"}, "y": {0: "n"}})
    net, state = qennrt.import_onnx(str(path))
    assert state is None
    assert net.tags[0].startswith("x") and net.tags[-1].startswith("y")
    theirs = model(x).detach().numpy()
    assert relative(net.evaluate(x.double().numpy()), theirs) <= tol


def test_a_single_sample_export_converts_matmul_and_add(tmp_path):
    # A one-dimensional input exports nn.Linear as MatMul followed by Add.
    model = make("tanh", torch.float64)
    path = tmp_path / "vector.onnx"
    export(model, torch.randn(4, dtype=torch.float64), 13, path)
    net, _ = qennrt.import_onnx(str(path))
    x = inputs(model, torch.float64, rows=6)
    assert relative(net.evaluate(x.numpy()), model(x).detach().numpy()) <= 1e-12
    # The bias of the MatMul is a connection from the bias layer, not scaling.
    assert net.output_scaling["mult"].size == 0
    assert (len(net) - 1, 1) in net.connections


@pytest.mark.parametrize("route", ["from_torch", "onnx"])
@pytest.mark.parametrize("name", ["tanh", "sigmoid-relu", "activation-of-activation"])
def test_sensitivities_equal_autograd(tmp_path, name, route):
    model = make(name, torch.float64)
    if route == "from_torch":
        net = qennrt.from_torch(model)
    else:
        export(model, inputs(model, torch.float64)[:1], 13, tmp_path / "m.onnx")
        net, _ = qennrt.import_onnx(str(tmp_path / "m.onnx"))
    for x in inputs(model, torch.float64, rows=5, seed=9):
        theirs = torch.autograd.functional.jacobian(model, x).numpy()
        assert relative(net.jacobian(x.numpy()), theirs) <= 1e-9


# Recurrent models -------------------------------------------------------


class Recurrent(nn.Module):
    """An nn.RNN, optionally with a Linear head, started from a stored h0."""

    def __init__(self, rnn, head, h0):
        super().__init__()
        self.rnn, self.head = rnn, head
        self.register_buffer("h0", h0)

    def forward(self, x):
        y, _ = self.rnn(x, self.h0)
        return y if self.head is None else self.head(y)


RECURRENT = [
    # (id, inputs, hidden, num_layers, bias, batch_first, head outputs or None)
    ("one-layer", 2, 3, 1, True, False, None),
    ("one-layer-head", 3, 4, 1, True, False, 2),
    ("two-layers-head", 2, 3, 2, True, False, 1),
    ("no-bias", 2, 3, 1, False, False, 2),
    ("batch-first", 3, 2, 2, True, True, 1),
]


def recurrent(shape, dtype, seed=4):
    _, i, h, layers, bias, batch_first, out = shape
    torch.manual_seed(seed)
    rnn = nn.RNN(i, h, num_layers=layers, bias=bias, batch_first=batch_first).to(dtype)
    head = None if out is None else nn.Linear(h, out).to(dtype)
    h0 = torch.randn(layers, 1, h, dtype=torch.float64).to(dtype) * 0.8
    return Recurrent(rnn, head, h0).eval()


def sequence(shape, dtype, steps=12, seed=6):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(steps, shape[1], generator=g, dtype=torch.float64).to(dtype)
    return x


def run_torch(model, x):
    batch_first = model.rnn.batch_first
    xb = x.unsqueeze(0) if batch_first else x.unsqueeze(1)
    y = model(xb)
    return (y[0] if batch_first else y[:, 0]).detach().numpy()


@pytest.mark.parametrize("dtype,tol", DTYPES, ids=["float64", "float32"])
@pytest.mark.parametrize("shape", RECURRENT, ids=[r[0] for r in RECURRENT])
def test_from_torch_rnn_follows_the_sequence(shape, dtype, tol):
    model = recurrent(shape, dtype)
    x = sequence(shape, dtype)
    net = qennrt.from_torch(model.rnn, model.head)
    assert net.is_dynamic
    qennrt.set_recurrent_state(net, model.h0[:, 0, :].double().numpy())
    assert relative(net.evaluate(x.double().numpy()), run_torch(model, x)) <= tol


@pytest.mark.parametrize("opset", (7, 9, 11, 13, 14, 17))
@pytest.mark.parametrize("dtype,tol", DTYPES, ids=["float64", "float32"])
@pytest.mark.parametrize("shape", [r for r in RECURRENT if not r[5]],
                         ids=[r[0] for r in RECURRENT if not r[5]])
def test_onnx_rnn_returns_its_initial_state_and_follows_the_sequence(tmp_path, shape, dtype, tol,
                                                                     opset):
    model = recurrent(shape, dtype)
    x = sequence(shape, dtype)
    export(model, x.unsqueeze(1), opset, tmp_path / "rnn.onnx")
    net, state = qennrt.import_onnx(str(tmp_path / "rnn.onnx"))
    assert net.is_dynamic
    assert state is not None and len(state) == shape[3]
    qennrt.set_recurrent_state(net, state)
    assert relative(net.evaluate(x.double().numpy()), run_torch(model, x)) <= tol


def test_rnn_first_step_sensitivities_equal_autograd():
    shape = RECURRENT[2]
    model = recurrent(shape, torch.float64)
    x0 = sequence(shape, torch.float64)[0]
    net = qennrt.from_torch(model.rnn, model.head)
    qennrt.set_recurrent_state(net, model.h0[:, 0, :].numpy())
    theirs = torch.autograd.functional.jacobian(lambda v: run_torch_tensor(model, v), x0).numpy()
    assert relative(net.jacobian(x0.numpy()), theirs) <= 1e-9


def run_torch_tensor(model, v):
    return model(v.reshape(1, 1, -1))[0, 0]


# Refusals ---------------------------------------------------------------


@pytest.mark.parametrize("args,message", [
    ((nn.Sequential(nn.Linear(2, 3), nn.Softmax(dim=1)),),
     "cannot convert nn.Sequential: 1 (Softmax) is not supported"),
    ((nn.Sequential(nn.LSTM(2, 3)),), "cannot convert nn.Sequential: 0 (LSTM) is not supported"),
    ((nn.LSTM(2, 3),), "cannot convert LSTM: only nn.Sequential and nn.RNN convert"),
    ((nn.RNN(2, 3, nonlinearity="relu", bidirectional=True),),
     "cannot convert nn.RNN: nonlinearity 'relu' is not supported (tanh only); "
     "bidirectional is not supported"),
    ((nn.RNN(2, 3), nn.Tanh()), "cannot convert nn.RNN: the head is Tanh, not nn.Linear"),
    ((nn.Sequential(nn.Linear(2, 3)), nn.Linear(3, 1)),
     "a second argument (the Linear head) follows an nn.RNN only, not Sequential"),
])
def test_from_torch_refuses_by_name(args, message):
    with pytest.raises(ValueError) as e:
        qennrt.from_torch(*args)
    assert str(e.value) == message
