"""cmake --install puts a module that imports from the prefix alone: it finds
the runtime library, and the runtime library the plug-in, with no
LD_LIBRARY_PATH."""
import os
import subprocess
import sys

import pytest

SCRIPT = """
import os, sys, qennrt
assert os.path.realpath(qennrt.__file__).startswith(os.path.realpath(sys.argv[1])), qennrt.__file__
import qennrt.qennrt as compiled
assert os.path.basename(compiled.__file__).startswith("qennrt."), compiled.__file__
assert qennrt.__version__ == compiled.__version__
assert all(getattr(qennrt, name) is getattr(compiled, name) for name in dir(compiled)
           if not name.startswith("_")), "the package re-exports the whole compiled API"
assert os.path.isfile(os.path.join(os.path.dirname(qennrt.__file__), "dask.py"))
net = qennrt.Network()
net.append(qennrt.Layer(1))
net.append(qennrt.PolyLayer(2, coeffs=[1.0, 0.0, 1.0]))
net.connect(1, 0)
net.set_weights(1, 0, [[1.0]])
net.save("poly.qnn")
print(qennrt.load("poly.qnn")([3.0])[0])
"""


def test_installed_module_imports_from_the_prefix(tmp_path):
    build, cmake = os.environ.get("QENN_BUILD_DIR"), os.environ.get("QENN_CMAKE")
    folder = os.environ.get("QENN_PYTHON_INSTALL_DIR", "")
    if not build or not cmake or not folder:
        pytest.skip("run through ctest, which names the build folder")
    if os.path.isabs(folder):
        pytest.skip("the module installs to a fixed folder outside any scratch prefix")
    prefix = tmp_path / "prefix"
    subprocess.run([cmake, "--install", build, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    site = str(prefix / folder)
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "PYTHONPATH")}
    env["PYTHONPATH"] = site
    run = subprocess.run([sys.executable, "-c", SCRIPT, site], cwd=tmp_path, env=env,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "10.0"


def test_version_is_the_one_in_the_version_file():
    version_file = os.path.join(os.path.dirname(__file__), "..", "..", "VERSION")
    with open(version_file, encoding="ascii") as f:
        expected = f.read().strip()
    import qennrt
    assert qennrt.__version__ == expected


def test_package_in_the_build_tree_reexports_the_compiled_part():
    import qennrt
    import qennrt.qennrt as compiled
    assert os.path.dirname(compiled.__file__) == os.path.dirname(qennrt.__file__)
    assert os.path.basename(compiled.__file__).startswith("qennrt.")
    assert qennrt.__version__ == compiled.__version__ and qennrt.__version__.count(".") == 2
    public = {name for name in dir(compiled) if not name.startswith("_")}
    assert public <= set(qennrt.__all__)
    assert all(getattr(qennrt, name) is getattr(compiled, name) for name in public)
