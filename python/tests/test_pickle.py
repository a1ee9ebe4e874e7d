"""Networks by value: archive bytes, pickles (with the state of a dynamic
network), copies, and networks sent to other processes."""
import copy
import multiprocessing
import pickle

import numpy as np
import pytest

import qennrt
from conftest import assert_bits, lag, mlp
from test_persistence import every_kind

ROWS = np.random.default_rng(31).normal(size=(25, 3))


def single(layer):
    """Input -> layer -> output, seeded weights: one network per layer kind."""
    net = qennrt.Network()
    net.append(qennrt.Layer(2))
    net.append(layer)
    net.append(qennrt.Layer(2))
    rng = np.random.default_rng(5)
    for dest, src in [(1, 0), (2, 1)]:
        net.connect(dest, src)
        net.set_weights(dest, src, rng.uniform(-1, 1, net.weights(dest, src).shape))
    return net


KINDS = [
    ("identity", lambda: qennrt.Layer(3)),
    ("sigmoid", lambda: qennrt.SigmoidLayer(3)),
    ("tanh", lambda: qennrt.TanhLayer(3)),
    ("ryb", lambda: qennrt.RybLayer(3, 0.75, -0.5)),
    ("relu", lambda: qennrt.ReluLayer(3)),
    ("leaky_relu", lambda: qennrt.LeakyReluLayer(3, 0.125)),
    *[(f"poly{d}", (lambda d=d: qennrt.PolyLayer(d, 3, coeffs=np.linspace(-0.5, 0.7, d + 1))))
      for d in range(1, 10)],
    ("nested", lambda: mlp((3, 4, 3), hidden=qennrt.SigmoidLayer, seed=4)),
]


@pytest.mark.parametrize("make", [m for _, m in KINDS], ids=[k for k, _ in KINDS])
def test_every_layer_kind_round_trips_bit_for_bit(make):
    net = single(make())
    X = ROWS[:, :2]
    for again in (qennrt.from_bytes(net.to_bytes()), pickle.loads(pickle.dumps(net))):
        assert type(again) is qennrt.Network
        assert again.dump() == net.dump()
        assert_bits(again.evaluate(X), net.evaluate(X))
        assert_bits(again.jacobian(X[3]), net.jacobian(X[3]))


def test_to_bytes_is_the_file_archive(tmp_path):
    net = every_kind()
    for slots in (1, 0):
        net.save(tmp_path / "n.qnn", slots=slots)
        assert net.to_bytes(slots) == (tmp_path / "n.qnn").read_bytes()
    assert net.to_bytes() == qennrt.from_bytes(bytearray(net.to_bytes())).to_bytes()


def test_sliced_buffers_are_read_through_their_stride():
    b = mlp().to_bytes()
    noise = bytes(len(b))
    interleaved = bytes(x for pair in zip(b, noise) for x in pair)
    for view in (memoryview(b[::-1])[::-1], memoryview(interleaved)[::2],
                 np.frombuffer(interleaved, dtype=np.uint8)[::2]):
        assert qennrt.from_bytes(view).to_bytes() == b
    with pytest.raises(qennrt.ArchiveError):
        qennrt.from_bytes(memoryview(interleaved)[1::2])


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_pickle_protocol(protocol):
    X = ROWS[:, :1]
    net = advanced(lag(0.75, 0.5), X[:10])
    again = pickle.loads(pickle.dumps(net, protocol=protocol))
    assert_bits(again.evaluate(X[10:]), net.evaluate(X[10:]))
    # Other objects refuse, under every protocol, rather than bring the
    # interpreter down.
    for other in (qennrt.Layer(2), qennrt.TanhLayer(2), qennrt.PolyLayer(2, 1)):
        with pytest.raises(TypeError, match="cannot pickle"):
            pickle.dumps(other, protocol=protocol)


@pytest.mark.parametrize("damage", [
    lambda b: b[:-1],                                  # truncated checksum
    lambda b: b[:20] + bytes([b[20] ^ 1]) + b[21:],    # one bit flipped
    lambda b: b"",
    lambda b: b"not an archive at all",
])
def test_damaged_bytes_raise_archive_error(damage):
    with pytest.raises(qennrt.ArchiveError, match="bytes"):
        qennrt.from_bytes(damage(mlp().to_bytes()))


def advanced(net, rows):
    net.evaluate(rows)
    return net


@pytest.mark.parametrize("make", [
    lambda: lag(0.75, 0.5),
    every_kind,                                   # feedback (1, 5), self-fed layer, nested
])
def test_dynamic_network_pickles_with_its_state(make):
    X = ROWS[:, :make().num_inputs]
    net = advanced(make(), X[:10])
    again = pickle.loads(pickle.dumps(net))
    # Continuing from the carried state: the same bits as the original.
    assert_bits(again.evaluate(X[10:]), net.evaluate(X[10:]))
    # A fresh load starts at rest: without the state the outputs differ.
    at_rest = qennrt.from_bytes(net.to_bytes()).evaluate(X[10:])
    assert not np.array_equal(at_rest, advanced(make(), X[:10]).evaluate(X[10:]))


def test_pickle_keeps_every_weight_slot_and_the_copies_keep_working():
    net = mlp((2, 3, 1))
    net([0.5, 0.25])
    net.gradient([1.0], accumulate=True)
    again = pickle.loads(pickle.dumps(net))
    for slot in (0, 2, 3):
        assert_bits(again.weights(1, 0, slot=slot), net.weights(1, 0, slot=slot))
    shallow, deep = copy.copy(net), copy.deepcopy(net)
    net.weights(1, 0)[0, 0] = 9.0
    assert shallow.weights(1, 0)[0, 0] == 9.0 and deep.weights(1, 0)[0, 0] != 9.0
    assert again.weights(1, 0)[0, 0] != 9.0


def evaluate_in_child(payload):
    net, rows = payload
    return net.evaluate(rows)


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_networks_travel_to_other_processes(method):
    nets = [mlp((3, 5, 2), seed=s) for s in range(4)]
    dyn = advanced(every_kind(), ROWS[:5])
    with multiprocessing.get_context(method).Pool(2) as pool:
        got = pool.map(evaluate_in_child, [(n, ROWS) for n in nets] + [(dyn, ROWS[5:])])
    for net, y in zip(nets, got):
        assert_bits(y, net.evaluate(ROWS))
    assert_bits(got[-1], dyn.evaluate(ROWS[5:]))


@pytest.mark.parametrize("bad_state", [
    [],                                                   # too few layers
    [(np.zeros(1), np.zeros(1)), (np.zeros(3), np.zeros(1))],  # wrong size
    [(np.zeros(1),), (np.zeros(1), np.zeros(1))],         # not a pair
])
def test_a_state_that_does_not_fit_is_refused(bad_state):
    make, args, (archive, state) = lag().__reduce_ex__(2)[:3]
    assert len(state) == 2
    with pytest.raises(ValueError, match="state"):
        make(*args).__setstate__((archive, bad_state))
