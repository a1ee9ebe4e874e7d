#!/usr/bin/env python3
"""Per-call cost of StateSpace.jacobians against torch.autograd.functional.jacobian.

Run by hand after a build, with the interpreter the module was built for:

    /usr/bin/python3 bench/control_torch.py [--build build/release]

The networks are those of python/tests/test_state_space.py, rebuilt in torch
(float64) the same way; both sides compute [A B; C D] at the same point, and
the script checks they agree before it times them. It prints the time per
call of each and the ratio torch / ours, measured in one run.
"""
import argparse
import importlib
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def per_call(fn, seconds=0.5):
    fn()
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        fn()
        n += 1
    return (time.perf_counter() - start) / n


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    sys.dont_write_bytecode = True  # nothing written into the source tree
    sys.path.insert(0, str(ROOT / "python" / "tests"))
    cases = importlib.import_module("test_state_space")
    import numpy as np
    import qennrt
    import torch

    print("%-28s %4s %4s %12s %12s %8s" % ("network", "nx", "nu", "ours (us)", "torch (us)",
                                           "ratio"))
    for name in ("self_fed_tanh", "every_kind_with_feedback", "nested_dynamic"):
        desc, net, weights, scales = cases.make(name, True)
        ss = qennrt.StateSpace(net)
        nx, nu = ss.num_states, ss.num_inputs
        rng = np.random.default_rng(1)
        x, u = rng.uniform(-0.5, 0.5, nx), rng.uniform(-1, 1, nu)
        z = torch.tensor(np.concatenate([x, u]), dtype=torch.float64)
        f = lambda zz: cases.torch_step(desc, weights, scales, ss.state_names, zz, nu)
        A, B, C, D = ss.jacobians(x, u)
        J = torch.autograd.functional.jacobian(f, z).numpy()
        assert np.max(np.abs(np.block([[A, B], [C, D]]) - J)) <= 1e-12 * np.max(np.abs(J))
        ours = per_call(lambda: ss.jacobians(x, u))
        theirs = per_call(lambda: torch.autograd.functional.jacobian(f, z))
        print("%-28s %4d %4d %12.2f %12.2f %8.1f" % (name, nx, nu, ours * 1e6, theirs * 1e6,
                                                    theirs / ours))


if __name__ == "__main__":
    main()
