"""The worked example of docs/import.md runs as written: its Python block,
then each qenn command, whose output is the text block after it (the
evaluated numbers within 1e-12 of the model's own)."""
import os
import re
import subprocess

import numpy as np
import pytest

DOC = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "import.md")
TOOL = os.environ.get("QENN_TOOL")


def test_worked_example_runs(tmp_path, monkeypatch):
    pytest.importorskip("torch")
    if not TOOL:
        pytest.skip("the qenn tool is not built")
    with open(DOC) as f:
        text = f.read()
    example = text.split("## A worked example", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```(python|sh|text)\n(.*?)```", example, re.S)
    assert [kind for kind, _ in blocks] == ["python", "sh", "text", "sh", "text", "sh", "text"]
    monkeypatch.chdir(tmp_path)
    namespace = {}
    exec(compile(blocks[0][1], DOC, "exec"), namespace)
    for (_, command), (_, expected) in zip(blocks[1::2], blocks[2::2]):
        words = command.split()
        assert words[0] == "qenn"
        r = subprocess.run([TOOL] + words[1:], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        if words[1] == "eval":
            import torch

            theirs = namespace["model"](torch.from_numpy(namespace["rows"])).detach().numpy()
            ours = np.array([[float(v) for v in line.split(",")] for line in r.stdout.split()])
            shown = np.array([[float(v)] for v in expected.split()])
            scale = np.abs(theirs).max()
            assert np.abs(ours - theirs).max() / scale <= 1e-12
            assert np.abs(shown - theirs).max() / scale <= 1e-12
        else:
            assert r.stdout == expected
