"""Archive files: round trips through Network.save and qennrt.load, and
through the qenn tool when it is built."""
import errno
import os
import stat
import subprocess
import sys

import numpy as np
import pytest

import qennrt
from conftest import assert_bits, mlp


def every_kind():
    """Every layer kind, a nested network, a constant layer, feedback, scaling, tags."""
    inner = mlp((2, 3, 2), hidden=qennrt.SigmoidLayer, seed=21)
    net = qennrt.Network()
    for layer in (qennrt.Layer(3), qennrt.TanhLayer(4), qennrt.RybLayer(4, 0.75, -0.5),
                  qennrt.PolyLayer(3, 2, coeffs=[0.1, 1.0, -0.2, 0.05]), inner,
                  qennrt.Layer(2)):
        net.append(layer)
    rng = np.random.default_rng(8)
    for dest, src, scheme in [(1, 0, "full"), (2, 1, "corresponding"), (3, 2, "full"),
                              (4, 3, "full"), (5, 4, "full"), (2, 2, "corresponding"),
                              (1, 5, "full")]:
        net.connect(dest, src, scheme=scheme)
        net.set_weights(dest, src, rng.uniform(-0.6, 0.6, net.weights(dest, src).shape))
    net.set_input_scaling(samples=rng.normal(size=(20, 3)))
    net.set_output_scaling([3.0, 0.5], [1.0, -1.0])
    net.tags = ["in-a", "in-b", "in-c", "out-a", "out-b"]
    net.period = 15
    return net


def test_round_trip_keeps_structure_and_evaluates_identically(tmp_path):
    net = every_kind()
    path = tmp_path / "net.qnn"
    net.save(path)
    loaded = qennrt.load(str(path))  # str and path-like both serve
    assert str(loaded) == str(net) and loaded.dump() == net.dump()
    assert [type(layer) for layer in loaded.layers] == [type(layer) for layer in net.layers]
    assert_bits(loaded[3].coeffs, [0.1, 1.0, -0.2, 0.05])
    X = np.random.default_rng(9).normal(size=(40, 3))
    assert_bits(loaded.evaluate(X), net.evaluate(X))  # dynamic: both from rest
    assert_bits(loaded.jacobian(X[0]), net.jacobian(X[0]))


@pytest.mark.parametrize("slots, kept", [(1, False), (0, True)])
def test_save_stores_the_weights_or_every_slot(tmp_path, slots, kept):
    net = mlp((2, 3, 1))
    net([0.5, 0.25])
    net.gradient([1.0])
    net.save(tmp_path / "n.qnn", slots=slots)
    loaded = qennrt.load(tmp_path / "n.qnn")
    assert_bits(loaded.weights(1, 0), net.weights(1, 0))
    slot2 = loaded.weights(1, 0, slot=2)
    assert_bits(slot2, net.weights(1, 0, slot=2) if kept else np.zeros_like(slot2))


def tool():
    path = os.environ.get("QENN_TOOL")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("the qenn tool is not built")
    return path


def test_qenn_tool_reads_what_the_module_stores(tmp_path):
    qenn = tool()
    net = every_kind()
    path = tmp_path / "net.qnn"
    net.save(path)
    info = subprocess.run([qenn, "info", str(path)], capture_output=True, text=True)
    assert info.returncode == 0, info.stderr
    for kind in ("CQeTanhLayer", "CQeRybLayer", "CQePoly3Layer", "CQeNN"):
        assert kind in info.stdout
    # The tool and repr print the shape alike.
    shape = next(line for line in info.stdout.splitlines() if line.startswith("shape: "))
    shape = shape[len("shape: "):].split(",")[0]
    assert repr(net).startswith("<qennrt.Network " + shape + ","), (repr(net), shape)
    X = np.random.default_rng(10).normal(size=(6, 3))
    csv = tmp_path / "in.csv"
    csv.write_text("".join(",".join(repr(v) for v in row) + "\n" for row in X))
    run = subprocess.run([qenn, "eval", str(path), "--input", str(csv)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    rows = [[float(v) for v in line.split(",")] for line in run.stdout.splitlines()
            if line and not line[0].isalpha()]
    assert_bits(np.array(rows), qennrt.load(path).evaluate(X))


def test_save_replaces_a_file_only_when_complete(tmp_path):
    old = b"an archive of earlier work\n"
    target = tmp_path / "net.qnn"
    target.write_bytes(old)
    os.chmod(target, 0o640)
    link = tmp_path / "link.qnn"
    link.symlink_to("net.qnn")
    net = mlp((2, 3, 1))

    # A write that fails (a file-size limit, the test's own full disk) leaves
    # the file as it was and no temporary file beside it.
    script = (
        "import resource, signal, sys\n"
        "sys.path.insert(0, sys.argv[2])\n"
        "import qennrt\n"
        "from conftest import mlp\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))\n"
        "try:\n"
        "    mlp((2, 3, 1)).save(sys.argv[1])\n"
        "except OSError as e:\n"
        "    print(type(e).__name__, e.errno, e.filename)\n")
    run = subprocess.run([sys.executable, "-c", script, str(link), os.path.dirname(__file__)],
                         capture_output=True, text=True, env=os.environ)
    assert run.stdout.split() == ["OSError", str(errno.EFBIG), str(link)], run.stderr
    assert target.read_bytes() == old
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.qnn", "net.qnn"]

    # Through the link: the target replaced with its mode, the link kept.
    net.save(link)
    assert link.is_symlink() and os.readlink(link) == "net.qnn"
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    assert qennrt.load(target).dump() == net.dump()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.qnn", "net.qnn"]

    with pytest.raises(IsADirectoryError):
        net.save(tmp_path)


def test_import_without_numpy_says_so():
    script = "import sys\nsys.modules['numpy'] = None\nimport qennrt\n"
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=os.environ)
    assert run.returncode != 0
    last = run.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: qennrt needs numpy, which could not be imported"), last
