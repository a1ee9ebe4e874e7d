"""docs/control.md shows what its worked example prints."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_mpc_example_prints_the_documented_run():
    build = os.environ.get("QENN_BUILD_DIR")
    exe = pathlib.Path(build or "", "bin", "qenn_control_mpc")
    if not build or not exe.exists():
        pytest.skip("the IPOPT example was not built")
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    doc = (ROOT / "docs" / "control.md").read_text()
    block = doc.split("<!-- output of qenn_control_mpc -->\n```\n", 1)[1].split("```", 1)[0]
    assert run.stdout == block
