#!/usr/bin/env python3
"""Rate of Network.evaluate over many rows against the C++ per-sample rate.

Run by hand after a build with benchmarks, with the interpreter the module
was built for:

    /usr/bin/python3 bench/python_evaluate.py [--build build/release] [--rows 100000]

The network is the 10-50-5 one of bench/network_evaluation.cpp (identity
input, tanh hidden layer, identity output, the same weights); that
benchmark's BM_NetworkEvaluate/10/50/5 gives the C++ time of one
CalculateOutput plus GetOutput. The script prints both per-sample rates and
their ratio Python / C++ (the target is at least 0.80).
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def weight(k):
    return math.sin(0.37 * k + 0.1) * 0.3


def network(qennrt, n_in=10, n_hidden=50, n_out=5):
    net = qennrt.Network()
    net.append(qennrt.Layer(n_in))
    net.append(qennrt.TanhLayer(n_hidden))
    net.append(qennrt.Layer(n_out))
    net.connect(1, 0, depth=4)
    net.connect(2, 1, depth=4)
    w1 = np.array([[weight(r * n_in + c) for c in range(n_in)] for r in range(n_hidden)])
    w2 = np.array([[weight(r * n_hidden + c + 7) for c in range(n_hidden)] for r in range(n_out)])
    net.set_weights(1, 0, w1)
    net.set_weights(2, 1, w2)
    return net


def cxx_seconds_per_sample(build):
    exe = os.path.join(build, "bench-bin", "network_evaluation")
    if not os.access(exe, os.X_OK):
        sys.exit("%s not found: build with -DQENN_BUILD_BENCH=ON" % exe)
    with tempfile.TemporaryDirectory() as tmp:
        report = os.path.join(tmp, "report.json")
        subprocess.run([exe, "--benchmark_filter=BM_NetworkEvaluate/10/50/5$",
                        "--benchmark_repetitions=5", "--benchmark_out=" + report,
                        "--benchmark_out_format=json"], check=True, capture_output=True)
        with open(report) as f:
            runs = json.load(f)["benchmarks"]
    times = [r["real_time"] for r in runs if r.get("run_type") == "iteration"]
    assert all(r["time_unit"] == "ns" for r in runs)
    return min(times) * 1e-9


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(here, "..", "build", "release"))
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import qennrt

    net = network(qennrt)

    def seconds_per_row(X):
        net.evaluate(X[:1000])  # warm
        best = math.inf
        for _ in range(args.repeat):
            start = time.perf_counter()
            net.evaluate(X)
            best = min(best, time.perf_counter() - start)
        return best / len(X)

    # Every row the input of the C++ benchmark (its transfer functions then
    # see the same arguments), and, for information, rows of varied inputs.
    same = np.tile([math.cos(0.7 * k) for k in range(10)], (args.rows, 1))
    varied = np.random.default_rng(0).uniform(-1.0, 1.0, (args.rows, 10))
    py, py_varied = seconds_per_row(same), seconds_per_row(varied)
    cxx = cxx_seconds_per_sample(args.build)
    print("rows per evaluate call:      %d" % args.rows)
    print("Python evaluate:             %8.1f ns/sample  %10.0f samples/s" % (py * 1e9, 1 / py))
    print("  (varied rows:              %8.1f ns/sample)" % (py_varied * 1e9))
    print("C++ CalculateOutput+Get:     %8.1f ns/sample  %10.0f samples/s" % (cxx * 1e9, 1 / cxx))
    ratio = cxx / py
    print("rate ratio Python / C++:     %8.3f  [>= 0.80] %s"
          % (ratio, "met" if ratio >= 0.8 else "MISSED"))


if __name__ == "__main__":
    main()
