"""The worked example of docs/python.md runs as written."""
import os
import re

import pytest

DOC = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "python.md")


def test_worked_example_runs(tmp_path, monkeypatch, capsys):
    if not os.path.exists(DOC):
        pytest.skip("docs/python.md is not beside the tests")
    with open(DOC) as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    assert len(blocks) >= 4
    monkeypatch.chdir(tmp_path)
    namespace = {}
    for block in blocks:
        exec(compile(block, DOC, "exec"), namespace)
    assert (tmp_path / "model.qnn").exists()
    assert "rms error" in capsys.readouterr().out
