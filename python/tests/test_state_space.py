"""The state-space view against code nobody here wrote.

Every network of the table is rebuilt in PyTorch from the same description
and weights (float64), evaluated the way the runtime evaluates: a connection
whose source has not been computed yet in the pass reads the previous pass's
activations, which the state vector supplies by name. PyTorch's automatic
differentiation then gives the Jacobians and Hessians ours must match within
1e-12 (max |ours - theirs| / max |theirs|). scipy.signal simulates the
linearisation.
"""
import math

import numpy as np
import pytest

import qennrt

torch = pytest.importorskip("torch")
signal = pytest.importorskip("scipy.signal")

POLY = [0.1, 0.8, -0.2, 0.05]
RYB = (1.1, -0.7)

INNER_DYNAMIC = {"layers": [("identity", 2), ("tanh", 3), ("sigmoid", 2)],
                 "conns": [(1, 0, "full"), (1, 1, "full"), (2, 1, "full"), (1, 2, "full")]}
INNER_STATIC = {"layers": [("identity", 2), ("ryb", 2)], "conns": [(1, 0, "full")]}

NETWORKS = {
    "loop_through_later_layer": {
        "layers": [("identity", 1), ("identity", 1), ("identity", 1)],
        "conns": [(1, 0, "full"), (2, 1, "full"), (1, 2, "full")]},
    "self_fed_tanh": {
        "layers": [("identity", 2), ("tanh", 3), ("identity", 1)],
        "conns": [(1, 0, "full"), (1, 1, "full"), (2, 1, "full")]},
    "self_fed_one_to_one": {
        "layers": [("identity", 2), ("sigmoid", 3), ("ryb", 3), ("identity", 2)],
        "conns": [(1, 0, "full"), (2, 1, "full"), (2, 2, "corresponding"), (3, 2, "full")]},
    "every_kind_with_feedback": {
        "layers": [("identity", 2), ("sigmoid", 3), ("tanh", 2), ("ryb", 2), ("poly", 2),
                   ("identity", 2)],
        "conns": [(1, 0, "full"), (2, 1, "full"), (3, 2, "full"), (4, 3, "full"),
                  (5, 4, "full"), (1, 4, "full"), (3, 3, "corresponding"), (2, 5, "full"),
                  (5, 0, "full")]},
    "nested_dynamic": {
        "layers": [("identity", 2), ("nested", INNER_DYNAMIC), ("tanh", 2)],
        "conns": [(1, 0, "full"), (2, 1, "full"), (1, 2, "full")]},
    "nested_static_fed_back": {
        "layers": [("identity", 2), ("nested", INNER_STATIC), ("poly", 1)],
        "conns": [(1, 0, "full"), (1, 1, "full"), (2, 1, "full")]},
}


def pes(layer):
    kind, arg = layer
    if kind == "nested":
        return pes(arg["layers"][0])[0], pes(arg["layers"][-1])[1]
    return arg, arg


def build(desc, rng, scale=0.6):
    """The qennrt network of desc, and the weights it got, keyed by (i, j)."""
    net = qennrt.Network()
    weights = {}
    for kind, arg in desc["layers"]:
        if kind == "identity":
            net.append(qennrt.Layer(arg))
        elif kind == "sigmoid":
            net.append(qennrt.SigmoidLayer(arg))
        elif kind == "tanh":
            net.append(qennrt.TanhLayer(arg))
        elif kind == "ryb":
            net.append(qennrt.RybLayer(arg, *RYB))
        elif kind == "poly":
            net.append(qennrt.PolyLayer(3, arg, POLY))
        else:
            inner, inner_w = build(arg, rng, scale)
            net.append(inner)
            weights[("nested", len(net) - 1)] = inner_w
    for i, j, scheme in desc["conns"]:
        net.connect(i, j, scheme=scheme)
        rows = pes(desc["layers"][i])[0]
        cols = pes(desc["layers"][j])[1]
        shape = (rows, cols) if scheme == "full" else (1, min(rows, cols))
        w = rng.uniform(-scale, scale, shape)
        net.set_weights(i, j, w)
        weights[(i, j)] = w
    return net, weights


def make(name, scaling, seed=3):
    desc = NETWORKS[name]
    rng = np.random.default_rng(seed)
    net, weights = build(desc, rng)
    scales = None
    if scaling:
        nu, ny = pes(desc["layers"][0])[0], pes(desc["layers"][-1])[1]
        im, ib = 0.5 + 0.25 * np.arange(nu), -0.3 + 0.1 * np.arange(nu)
        om, ob = 0.25 + 0.5 * np.arange(ny), 2.0 - np.arange(ny)
        net.set_input_scaling(im, ib)
        net.set_output_scaling(om, ob)
#The network's inverse output scaling maps back: y = s / om - ob / om.
        scales = (im, ib, 1.0 / om, -ob / om)
    return desc, net, weights, scales


def transfer(kind, v):
    if kind == "identity":
        return v
    if kind == "sigmoid":
        return torch.sigmoid(v)
    if kind == "tanh":
        return torch.tanh(v)
    if kind == "ryb":
        return RYB[0] * v + RYB[1] * torch.log(torch.cosh(v))
    return sum(c * v ** k for k, c in enumerate(POLY))


def torch_step(desc, weights, scales, names, z, nu):
    """[x+; y] of the network described by desc, as a function of z = [x; u]."""
    nx = len(names)
    x, u = z[:nx], z[nx:]
    previous = {}
    for k, name in enumerate(names):
        path, pe = name.rsplit(".", 1)
        key = tuple(int(p[1:]) for p in path.split("/"))
        previous.setdefault(key, {})[int(pe)] = x[k]
    computed = {}

    def run(d, prefix, net_in):
        layer_of = {prefix + (i,): d for i in range(len(d["layers"]))}
        for i, (kind, arg) in enumerate(d["layers"]):
            path = prefix + (i,)
            if i == 0:
                v = net_in
            else:
                v = torch.zeros(pes((kind, arg))[0], dtype=torch.float64)
                for (ci, cj, scheme) in d["conns"]:
                    if ci != i:
                        continue
                    w = torch.tensor(weights_at(prefix)[(ci, cj)])
                    src = source(layer_of[prefix + (cj,)], prefix + (cj,))
                    if scheme == "full":
                        v = v + w @ src[: w.shape[1]]
                    else:
                        m = w.shape[1]
                        v = torch.cat([v[:m] + w[0] * src[:m], v[m:]])
            if kind == "nested":
                run(arg, path, v)
            else:
                computed[path] = transfer(kind, v)

    def source(d, path):
        kind, arg = d["layers"][path[-1]]
        if kind == "nested":
            inner_last = path + (len(arg["layers"]) - 1,)
            return source(arg, inner_last)
        if path in computed:
            return computed[path]
        entries = previous[path]
        return torch.stack([entries[k] for k in range(len(entries))])

    def weights_at(prefix):
        w = weights
        for p in prefix:
            w = w[("nested", p)]
        return w

    v0 = u * torch.tensor(scales[0]) + torch.tensor(scales[1]) if scales else u + 0.0
    run(desc, (), v0)
    last = (len(desc["layers"]) - 1,)
    s = source(desc, last)
    y = s * torch.tensor(scales[2]) + torch.tensor(scales[3]) if scales else s
    x_next = []
    for name in names:
        path, pe = name.rsplit(".", 1)
        key = tuple(int(p[1:]) for p in path.split("/"))
        x_next.append(computed[key][int(pe)])
    return torch.cat([torch.stack(x_next) if x_next else torch.zeros(0, dtype=torch.float64), y])


def rel(ours, theirs):
    theirs = np.asarray(theirs)
    return np.max(np.abs(np.asarray(ours) - theirs)) / max(np.max(np.abs(theirs)), 1e-300)


CASES = [(name, scaling) for name in NETWORKS for scaling in (False, True)]


@pytest.mark.parametrize("name,scaling", CASES)
def test_jacobians_and_hessian_equal_pytorch(name, scaling):
    desc, net, weights, scales = make(name, scaling)
    ss = qennrt.StateSpace(net)
    nx, nu, ny = ss.num_states, ss.num_inputs, ss.num_outputs
    rng = np.random.default_rng(7)
    x, u = rng.uniform(-0.8, 0.8, nx), rng.uniform(-1.5, 1.5, nu)
    z = torch.tensor(np.concatenate([x, u]), dtype=torch.float64)
    f = lambda zz: torch_step(desc, weights, scales, ss.state_names, zz, nu)

    x_next, y = ss.step(x, u)
    theirs = f(z).detach().numpy()
    assert rel(np.concatenate([x_next, y]), theirs) < 1e-13

    J = torch.autograd.functional.jacobian(f, z).numpy()
    A, B, C, D = ss.jacobians(x, u)
    for ours, block in ((A, J[:nx, :nx]), (B, J[:nx, nx:]), (C, J[nx:, :nx]), (D, J[nx:, nx:])):
        if block.size and np.max(np.abs(block)) > 0:
            assert rel(ours, block) < 1e-12, name
        else:
            assert np.all(ours == 0.0)

    lam, mu = rng.uniform(-1, 1, nx), rng.uniform(-1, 1, ny)
    weights_out = torch.tensor(np.concatenate([lam, mu]), dtype=torch.float64)
    H = torch.autograd.functional.hessian(lambda zz: weights_out @ f(zz), z).numpy()
    assert rel(ss.hessian(x, u, lam, mu), H) < 1e-12, name


@pytest.mark.parametrize("name,scaling", CASES)
def test_jacobians_match_central_differences_of_step(name, scaling):
    _, net, _, _ = make(name, scaling, seed=5)
    ss = qennrt.StateSpace(net)
    nx, nu = ss.num_states, ss.num_inputs
    rng = np.random.default_rng(11)
    x, u = rng.uniform(-0.8, 0.8, nx), rng.uniform(-1.5, 1.5, nu)
    A, B, C, D = ss.jacobians(x, u)
    J = np.block([[A, B], [C, D]])
    z = np.concatenate([x, u])
    h = 1e-6
    for c in range(nx + nu):
        zp, zm = z.copy(), z.copy()
        zp[c] += h
        zm[c] -= h
        fp = np.concatenate(ss.step(zp[:nx], zp[nx:]))
        fm = np.concatenate(ss.step(zm[:nx], zm[nx:]))
        np.testing.assert_allclose(J[:, c], (fp - fm) / (2 * h), rtol=1e-6, atol=1e-8)


def loop_example():
    net = qennrt.Network()
    for _ in range(3):
        net.append(qennrt.Layer(1))
    for (i, j), w in {(1, 0): 0.5, (2, 1): 1.0, (1, 2): 0.5}.items():
        net.connect(i, j)
        net.set_weights(i, j, [[w]])
    return net


def test_loop_example_gain_is_one_and_static_counterpart_is_still_reachable():
    net = loop_example()
    assert net.steady_state_gain([2.0])[0, 0] == pytest.approx(1.0, abs=1e-15)
    assert qennrt.StateSpace(net).gain([2.0])[0, 0] == pytest.approx(1.0, abs=1e-15)
    np.testing.assert_allclose(net.static().jacobian([2.0]), [[0.5]])
    assert net.initialize_dynamics([2.0])[0] == 2.0
    assert [net([2.0])[0] for _ in range(5)] == [2.0] * 5
    assert net.initialize_dynamics([2.0], static=True)[0] == 1.0


@pytest.mark.parametrize("name,scaling", CASES)
def test_linearisation_follows_small_steps_and_its_dc_gain_is_the_gain(name, scaling):
    _, net, _, _ = make(name, scaling, seed=9)
    ss = qennrt.StateSpace(net)
    nx, nu = ss.num_states, ss.num_inputs
    u0 = np.linspace(-0.5, 0.5, nu)
    lin = ss.linearize(u0)
    x_next, y0 = ss.step(lin.x0, u0)
#A steady state : a fixed point of step to 1e-12.
    assert np.max(np.abs(x_next - lin.x0), initial=0.0) <= 1e-12 * max(1.0, np.max(np.abs(lin.x0), initial=0.0))
    np.testing.assert_array_equal(y0, lin.y0)

    steps = 40
    delta = 1e-4 * np.ones(nu)
    U = np.tile(u0 + delta, (steps, 1))
    Y, _, _ = ss.predict(lin.x0, U)
    system = (lin.A, lin.B, lin.C, lin.D, float(lin.period))
    _, y_lin, _ = signal.dlsim(system, np.tile(delta, (steps, 1)))
    response = Y - lin.y0
    scale = np.max(np.abs(response))
    assert np.max(np.abs(response - y_lin)) <= 1e-3 * scale + 1e-14

#DC gain of the simulated linear system = steady - state gain, where it settles.
    if nx == 0 or np.max(np.abs(np.linalg.eigvals(lin.A))) < 0.9:
        G = ss.gain(u0)
        for j in range(nu):
            e = np.zeros((3000, nu))
            e[:, j] = 1.0
            _, y_dc, _ = signal.dlsim(system, e)
            np.testing.assert_allclose(y_dc[-1], G[:, j], rtol=1e-9, atol=1e-12)


def test_no_steady_state_is_an_exception():
    net = qennrt.Network()
    for _ in range(2):
        net.append(qennrt.Layer(1))
    net.connect(1, 0)
    net.connect(1, 1)
    net.set_weights(1, 0, [[1.0]])
    net.set_weights(1, 1, [[1.0]])
    ss = qennrt.StateSpace(net)
    with pytest.raises(qennrt.StateSpaceError):
        ss.steady_state([1.0])
    with pytest.raises(qennrt.StateSpaceError):
        net.steady_state_gain([1.0])
    with pytest.raises(ValueError):
        ss.step([0.0, 0.0], [1.0])


def test_state_property_reads_and_writes_the_model_order():
    _, net, _, _ = make("nested_dynamic", True)
    ss = qennrt.StateSpace(net)
    x = np.arange(ss.num_states) / 10.0
    net.state = x
    np.testing.assert_array_equal(net.state, x)
    x_next, y = ss.step(x, [0.3, -0.2])
    np.testing.assert_array_equal(net([0.3, -0.2]), y)
    np.testing.assert_array_equal(net.state, x_next)


def test_predict_shapes_and_operating_point():
    _, net, _, _ = make("self_fed_tanh", True)
    ss = qennrt.StateSpace(net)
    U = np.zeros((6, 2))
    Y, dU, dX = ss.predict(np.zeros(3), U)
    assert Y.shape == (6, 1) and dU.shape == (6, 12) and dX.shape == (6, 3)
    Y2, _, _, As, Bs, Cs, Ds = ss.predict(np.zeros(3), U, trajectory=True)
    assert As.shape == (6, 3, 3) and Ds.shape == (6, 1, 2)
    np.testing.assert_array_equal(Y, Y2)
    _, y = ss.steady_output([0.2, 0.4])
    point = ss.operating_point([0.2, 0.0], {
  0 : y[0]}, free=[1])
    assert point.u[1] == pytest.approx(0.4, abs=1e-8)
    assert point.max_error <= 1e-9


def test_weight_gradient_matches_differences_and_weights_write_back():
    _, net, _, _ = make("every_kind_with_feedback", True)
    ss = qennrt.StateSpace(net)
    nx, nu, ny = ss.num_states, ss.num_inputs, ss.num_outputs
    rng = np.random.default_rng(3)
    x, u = rng.uniform(-0.5, 0.5, nx), rng.uniform(-1, 1, nu)
    lam, mu = rng.uniform(-1, 1, nx), rng.uniform(-1, 1, ny)
    w0 = ss.weights

    def objective(w):
        ss.weights = w
        x_next, y = ss.step(x, u)
        return lam @ x_next + mu @ y

    g = ss.weight_gradient(x, u, lam, mu)
    h = 1e-6
    numeric = np.array([(objective(w0 + h * e) - objective(w0 - h * e)) / (2 * h)
                        for e in np.eye(len(w0))])
    np.testing.assert_allclose(g, numeric, rtol=1e-6, atol=1e-9)
    ss.weights = w0 + 0.01
    ss.write_weights(net)
    np.testing.assert_array_equal(qennrt.StateSpace(net).weights, w0 + 0.01)
