"""Bad calls raise Python exceptions with a clear message; none reaches the
library's unchecked paths."""
import os
import resource
import subprocess
import sys

import numpy as np
import pytest

import qennrt
from conftest import mlp


def net323():
    return mlp((3, 2, 3))


def shallow():
    net = mlp((2, 2, 1), depth=4)
    net([1.0, 2.0])
    return net


def dangling_nested():
    outer = qennrt.Network()
    outer.append(qennrt.Network())  # refused: no layers
    return outer


def cyclic():
    a, b = mlp((1, 1)), qennrt.Network()
    b.append(a)
    a.append(b)


ERROR_CASES = [
    # building
    ("layer without PEs", lambda: qennrt.Layer(0), ValueError, "at least one PE"),
    ("negative PEs", lambda: qennrt.TanhLayer(-3), ValueError, "at least one PE"),
    ("degree 0", lambda: qennrt.PolyLayer(0), ValueError, "degree 1 to 9"),
    ("degree 10", lambda: qennrt.PolyLayer(10), ValueError, "degree 1 to 9"),
    ("too few coefficients", lambda: qennrt.PolyLayer(2, coeffs=[1.0]), ValueError,
     "3 elements"),
    ("coefficient index", lambda: qennrt.PolyLayer(2).coeff(3), IndexError, "0 to 2"),
    ("set coefficient index", lambda: qennrt.PolyLayer(2).set_coeff(-1, 0.0), IndexError,
     "out of range"),
    ("append None", lambda: qennrt.Network().append(None), ValueError, "None"),
    ("append empty network", dangling_nested, ValueError, "needs layers"),
    ("append itself", lambda: (lambda n: n.append(n))(net323()), ValueError, "itself"),
    ("append a cycle", cyclic, ValueError, "itself"),
    ("connect destination", lambda: net323().connect(3, 0), IndexError,
     "destination layer 3 out of range for a network of 3 layers"),
    ("connect source", lambda: net323().connect(1, -1), IndexError, "source layer -1"),
    ("connect depth", lambda: net323().connect(1, 0, depth=0), ValueError, "at least 1"),
    ("connect scheme", lambda: net323().connect(1, 0, scheme="sparse"), ValueError,
     "'full' or 'corresponding'"),
    ("layer index", lambda: net323()[3], IndexError, "layer 3 out of range"),
    ("layer index from the end", lambda: net323()[-4], IndexError, "out of range"),
    ("missing connection", lambda: net323().weights(2, 0), IndexError,
     "no connection from layer 0 into layer 2"),
    ("slot beyond depth", lambda: net323().weights(1, 0, slot=6), IndexError,
     "slot 6 out of range"),
    ("negative slot", lambda: net323().set_weights(1, 0, np.zeros((2, 3)), slot=-1),
     IndexError, "slot -1"),
    ("weight shape", lambda: net323().set_weights(1, 0, np.zeros((3, 2))), ValueError,
     "must have shape (2, 3), got (3, 2)"),
    # evaluation
    ("no layers", lambda: qennrt.Network()([1.0]), ValueError, "no layers"),
    ("no layers, as a layer", lambda: qennrt.Network().activation, ValueError, "no layers"),
    ("short input", lambda: net323()([1.0, 2.0]), ValueError,
     "1-D array of 3 elements, got shape (2,)"),
    ("2-D input to a call", lambda: net323()(np.zeros((1, 3))), ValueError, "got shape (1, 3)"),
    ("1-D samples", lambda: net323().evaluate(np.zeros(3)), ValueError,
     "2-D array of shape (rows, 3), got shape (3,)"),
    ("sample columns", lambda: net323().evaluate(np.zeros((4, 2))), ValueError,
     "got shape (4, 2)"),
    ("not numbers", lambda: net323()(["a", "b", "c"]), (TypeError, ValueError), ""),
    # scaling
    ("scaling length", lambda: net323().set_input_scaling([1.0, 2.0]), ValueError,
     "mult must be a 1-D array of 3 elements"),
    ("bias length", lambda: net323().set_output_scaling([1.0] * 3, [0.0]), ValueError,
     "bias must be"),
    ("bias without mult", lambda: net323().set_input_scaling(bias=[0.0] * 3), ValueError,
     "bias needs mult"),
    ("samples without rows", lambda: net323().set_input_scaling(samples=np.zeros((0, 3))),
     ValueError, "at least one row"),
    ("samples columns", lambda: net323().set_output_scaling(samples=np.zeros((5, 2))),
     ValueError, "3 columns"),
    ("samples and mult", lambda: net323().set_input_scaling([1.0] * 3, samples=np.ones((2, 3))),
     ValueError, "not both"),
    # derivatives
    ("gradient length", lambda: net323().gradient([1.0]), ValueError,
     "g (one value per output) must be a 1-D array of 3 elements"),
    ("hessian length", lambda: net323().diag_hessian([1.0, 1.0]), ValueError, "v (one value"),
    ("sensitivity output", lambda: net323().sensitivity(3), IndexError,
     "output index 3 out of range for 3 outputs"),
    ("derivative input", lambda: net323().derivative([0.0] * 3, 3, 0), IndexError,
     "input index 3"),
    ("sweep output", lambda: net323().sweep([0.0] * 3, 0, -1, start=0.0, stop=1.0, points=3),
     IndexError, "output index -1"),
    ("sweep points", lambda: net323().sweep(None, 0, 0, start=0.0, stop=1.0, points=0),
     ValueError, "points must be at least 1, got 0"),
    # The bounds are keyword-only under new names: a call written for the
    # scaled bounds of old fails instead of changing meaning.
    ("sweep with old bounds", lambda: net323().sweep([0.0] * 3, 0, 0, 0.0, 1.0, 3), TypeError,
     "incompatible function arguments"),
    ("sweep with old keywords", lambda: net323().sweep([0.0] * 3, 0, 0, low=0.0, high=1.0,
                                                       points=3), TypeError,
     "incompatible function arguments"),
    ("run_univariate points", lambda: net323().run_univariate([0.0] * 3, 0, 0, 0.0, 1.0, -2),
     ValueError, "points"),
    ("output index of a one-output network", lambda: mlp((1, 1)).sensitivity(1), IndexError,
     "output index 1 out of range for 1 output"),
    ("input of a one-input network", lambda: mlp((1, 1))([1.0, 2.0]), ValueError,
     "x (one value per input) must be a 1-D array of 1 element, got shape (2,)"),
    ("jacobian length", lambda: net323().jacobian([0.0]), ValueError, "x (one value per input)"),
    ("gain length", lambda: net323().steady_state_gain([0.0] * 4), ValueError, "3 elements"),
    ("initialize length", lambda: net323().initialize_dynamics([]), ValueError, "3 elements"),
    ("hessian on depth 4", lambda: shallow().diag_hessian([1.0]), ValueError,
     "weight depth 4; connect with depth=6"),
    ("accumulate on depth 3", lambda: mlp((1, 1), depth=3).gradient([1.0], accumulate=True),
     ValueError, "slot 3"),
    # files
    ("load a missing file", lambda: qennrt.load("/nonexistent/net.qnn"), FileNotFoundError,
     "/nonexistent/net.qnn"),
    ("save into a missing folder", lambda: net323().save("/nonexistent/net.qnn"),
     FileNotFoundError, "/nonexistent/net.qnn"),
]


@pytest.mark.parametrize("name, call, error, message", ERROR_CASES,
                         ids=[c[0] for c in ERROR_CASES])
def test_bad_call_raises(name, call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)


def archive_files(tmp_path):
    """Files that are not sound archives, each with the reason a load gives."""
    good = tmp_path / "good.qnn"
    mlp((2, 3, 1)).save(good)
    data = good.read_bytes()
    files = {
        "empty": (b"", "not_an_archive", "not a network archive"),
        "text": (b"this is not a network\n", "not_an_archive", "not a network archive"),
        "truncated": (data[: len(data) // 2], "cut_short", "cut short"),
        "one byte changed": (data[:13] + bytes([data[13] ^ 0x01]) + data[14:], "damaged",
                             "damaged: checksum mismatch"),
        "newer version": (data[:8] + bytes([2, 0, 0, 0]) + data[12:], "unsupported_version",
                          "unsupported archive version 2"),
    }
    for name, (content, _, _) in files.items():
        (tmp_path / name).write_bytes(content)
    return [(tmp_path / name, reason, message) for name, (_, reason, message) in files.items()]


def test_a_file_that_is_not_a_sound_archive_raises_naming_it_and_why(tmp_path):
    for path, reason, message in archive_files(tmp_path):
        with pytest.raises(qennrt.ArchiveError) as info:
            qennrt.load(path)
        assert isinstance(info.value, OSError)
        assert info.value.filename == str(path)
        assert str(info.value) == f"{path}: {message}"
        assert info.value.reason == reason


def test_files_that_cannot_be_read_raise_the_standard_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        qennrt.load(tmp_path / "missing.qnn")
    assert missing.value.filename == str(tmp_path / "missing.qnn")
    with pytest.raises(IsADirectoryError):
        qennrt.load(tmp_path)
    if os.geteuid() != 0:  # root reads every file
        locked = tmp_path / "locked.qnn"
        mlp((2, 1)).save(locked)
        locked.chmod(0)
        with pytest.raises(PermissionError):
            qennrt.load(locked)


def test_a_network_beyond_the_archive_limits_is_refused_and_the_file_kept(tmp_path):
    net = qennrt.Network()
    for _ in range(257):
        net.append(qennrt.Layer(1))
    path = tmp_path / "net.qnn"
    path.write_bytes(b"kept")
    with pytest.raises(qennrt.ArchiveError) as info:
        net.save(path)
    assert str(info.value) == (f"{path}: the network could not be stored: "
                               "layer count 257 above the limit of 256")
    assert info.value.reason == "limit_exceeded"
    assert path.read_bytes() == b"kept"


def test_failed_calls_leave_the_network_usable():
    net = net323()
    for bad in ([1.0], np.zeros((2, 3)), [[1.0, 2.0, 3.0]]):
        with pytest.raises(ValueError):
            net(bad)
    with pytest.raises(IndexError):
        net.sensitivity(7)
    y = net([1.0, 2.0, 3.0])
    assert y.shape == (3,) and np.all(np.isfinite(y))


WRITER = """
import sys
with open(sys.argv[1], "wb") as out:
    out.write(b"QeRTA\\r\\n\\x1a\\x01\\x00\\x00\\x00")
    chunk = b"\\x01" * 65536
    try:
        while True:
            out.write(chunk)
    except OSError:  # the reader has gone
        pass
"""


def test_an_endless_stream_is_refused_at_the_size_limit_without_holding_it(tmp_path):
    fifo = tmp_path / "endless"
    os.mkfifo(fifo)
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(fifo)], stderr=subprocess.DEVNULL)
    try:
        with pytest.raises(qennrt.ArchiveError) as info:
            qennrt.load(fifo)
    finally:
        writer.wait(timeout=60)
    assert str(info.value) == f"{fifo}: larger than the archive size limit of 268435456 bytes"
    assert info.value.reason == "limit_exceeded"
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert peak_kib < 1024 * 1024  # well below the 3 GB the stream could send
