"""The dynamic-model example of docs/training.md runs as written: its Python
blocks, and each qenn command, whose standard output is the text block after
it. Numbers are compared by their place in the text, not their digits (a
fit's last digits follow every change of arithmetic); what the numbers must
say is checked on its own: the tool's network is Python's byte for byte, its
free run is net.simulate bit for bit, and the model follows the tank."""
import contextlib
import io
import math
import os
import re
import subprocess

import numpy as np
import pytest

DOC = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "training.md")
TOOL = os.environ.get("QENN_TOOL")
NUMBER = re.compile(r"-?\d+(\.\d+)?(e[+-]?\d+)?")


def shape(text):
    """The text with every number replaced by #."""
    return NUMBER.sub("#", text)


def test_dynamic_model_example_runs(tmp_path, monkeypatch):
    if not TOOL:
        pytest.skip("the qenn tool is not built")
    with open(DOC) as f:
        text = f.read()
    example = text.split("### A worked example", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```(python|sh|text)\n(.*?)```", example, re.S)
    kinds = [kind for kind, _ in blocks]
    assert kinds == ["python", "sh", "text", "sh", "text", "sh", "text", "python", "text"]
    monkeypatch.chdir(tmp_path)
    namespace = {}
    exec(compile(blocks[0][1], DOC, "exec"), namespace)

    outputs = {}
    for (_, command), (_, expected) in zip(blocks[1:7:2], blocks[2:7:2]):
        words = command.split()
        assert words[0] == "qenn"
        r = subprocess.run([TOOL] + words[1:], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        assert shape(r.stdout) == shape(expected), r.stdout
        outputs[words[1]] = r.stdout

    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(blocks[7][1], DOC, "exec"), namespace)
    assert shape(printed.getvalue()) == shape(blocks[8][1]), printed.getvalue()
    assert "the tool's archive: True" in printed.getvalue()

    # The free run of `qenn eval --init` is net.simulate's, bit for bit
    # (the tool prints the shortest text that reads back to the same double).
    evaluated = np.array([float(v) for v in outputs["eval"].split()[1:]])
    assert np.array_equal(evaluated, namespace["simulated"][:, 0])
    # ... and it follows the tank within a thousandth of its range.
    step = np.loadtxt("step.csv", skiprows=1)
    truth = namespace["tank"](step)
    assert np.abs(evaluated - truth).max() < 1e-3 * 3.0

    # The fit's free-run errors, in output standard deviations.
    fit = namespace["fit"]
    assert fit.training_error < 0.01 and fit.validation_error < 0.01
    # The linearisation: the lag 0.8 (time constant 44.8 s) and the valve's
    # slope 1.5 at a feed of 0.5.
    net = namespace["net"]
    assert net.dominant_time_constant([0.5]) == pytest.approx(-10.0 / math.log(0.8), rel=0.01)
    assert net.steady_state_gain([0.5])[0, 0] == pytest.approx(1.5, rel=0.01)
