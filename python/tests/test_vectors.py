"""The independently computed networks, replayed through the module: every
call must give the expected doubles bit for bit (the C++ suite checks the
same values through the library's own interface)."""
import json
import os

import numpy as np
import pytest

import qennrt
from conftest import assert_bits

KINDS = {
    "CQeLayer": qennrt.Layer,
    "CQeSigmoidLayer": qennrt.SigmoidLayer,
    "CQeTanhLayer": qennrt.TanhLayer,
}


def num(x):
    return float.fromhex(x)


def arr(values):
    return np.array([num(v) for v in values], dtype=np.float64)


def mat(m):
    return arr(m["data"]).reshape(m["rows"], m["cols"])


def load_cases(vectors_dir):
    with open(os.path.join(vectors_dir, "networks-cr.json")) as f:
        return json.load(f)["networks"]


def build(case):
    net = qennrt.Network()
    for index, entry in enumerate(case["layers"]):
        if entry["kind"] == "CQeRybLayer":
            layer = qennrt.RybLayer(entry["pes"], num(entry["a"]), num(entry["b"]))
        else:
            layer = KINDS[entry["kind"]](entry["pes"])
        if entry["constant"]:
            layer.constant = True
        net.append(layer)
        if entry["constant"]:
            net[index].net_input[:] = arr(entry["net_input"])  # through the view
    for c in case["connections"]:
        net.connect(c["destination"], c["source"], depth=c["weight_depth"], scheme=c["scheme"])
        net.weights(c["destination"], c["source"])[:, :] = mat(c["weights"])  # in place
    for side in ("input", "output"):
        scaling = case[side + "_scaling"]
        if scaling is None:
            continue
        setter = getattr(net, "set_%s_scaling" % side)
        if scaling["from"] == "vectors":
            setter(arr(scaling["multipliers"]), arr(scaling["biases"]))
        else:
            setter(samples=mat(scaling["samples"]).astype(np.float32))
        got = getattr(net, side + "_scaling")
        for key in ("mult", "bias", "inv_mult", "inv_bias"):
            assert_bits(got[key], arr(scaling["expected"][key]))
    return net


def run_step(net, case, step):
    call, want = step["call"], step["expected"]
    pairs = [(c["destination"], c["source"]) for c in case["connections"]]
    if call == "CalculateOutput":
        assert_bits(net(arr(step["x"])), arr(want["y"]))
    elif call == "InitializeDynamics":
        assert_bits(net.initialize_dynamics(arr(step["x"]), static=True), arr(want["y"]))
    elif call == "CalculateGradient":
        slot2 = net.gradient(arr(step["g"]), accumulate=step["accumulate"])
        slot3 = net.gradient_accum()
        for c in want["connections"]:
            key = (c["destination"], c["source"])
            assert_bits(slot2[key], mat(c["slot2"]))
            assert_bits(slot3[key], mat(c["slot3"]))
            assert_bits(net.weights(*key, slot=2), mat(c["slot2"]))
    elif call == "CalculateDiagHess":
        slot4 = net.diag_hessian(arr(step["v"]), accumulate=step["accumulate"])
        for c in want["connections"]:
            assert_bits(slot4[(c["destination"], c["source"])], mat(c["slot4"]))
    elif call == "CalculateSensitivity":
        assert_bits(net.sensitivity(step["k"], scaled=step["scaled"]), arr(want["out"]))
    elif call == "RunUnivariate":
        out = net.run_univariate(arr(step["in"]), step["m"], step["k"], num(step["low"]),
                                 num(step["high"]), step["points"],
                                 derivative=step["derivative"])
        assert_bits(out, arr(want["out"]))
    elif call == "GetStaticNN":
        s = net.static()
        assert s.num_layers == want["num_layers"]
        assert s.connections == [tuple(p) for p in want["connections"]]
        sub = s[step["layer"]]
        assert isinstance(sub, qennrt.Network) and sub.id == "CQeNN"
        assert_bits(sub.weights(1, 0), mat(want["gain"]))
    else:
        pytest.fail("unknown step " + call)
    assert net.connections == sorted(pairs)


def test_every_network_replays_bit_for_bit(vectors_dir):
    cases = load_cases(vectors_dir)
    assert cases
    for case in cases:
        net = build(case)
        for step in case["steps"]:
            run_step(net, case, step)


def test_every_network_evaluates_its_samples_in_one_call_as_one_by_one(vectors_dir):
    # evaluate() over the rows of every CalculateOutput step before the first
    # other call: the same outputs as the single calls, dynamic state included.
    for case in load_cases(vectors_dir):
        rows, expected = [], []
        for step in case["steps"]:
            if step["call"] != "CalculateOutput":
                break
            rows.append(arr(step["x"]))
            expected.append(arr(step["expected"]["y"]))
        assert_bits(build(case).evaluate(np.array(rows)), np.array(expected))
