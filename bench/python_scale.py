#!/usr/bin/env python3
"""Scaling of the Python scoring paths, all ratios from one run.

Run by hand with the interpreter the module was built for:

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_scale.py \
        [--rows 1000000] [--build build/release]

On 10^6 rows of the 10-50-5 network of bench/python_evaluate.py it prints

- Network.evaluate(X, threads=k) for k = 1, 2, 4, 8: rows per second and the
  fraction of linear scaling over one thread (target 0.8 up to the cores
  available);
- the same network in PyTorch (float64, inference_mode) on one thread and on
  all threads, and our rate over its rate on the same thread count (target
  at least 1);
- qenn eval --threads k for k = 1, 2, 4, 8 on the same rows as a CSV file
  (the network stored with Network.save), rows per second and the fraction
  of linear scaling (target 0.8), the output file of the run before removed
  outside the timing;
- qennrt.dask.predict over a local cluster of 1, 2 and 4 worker processes
  (one thread each), rows per second, with the workers' folder in a
  temporary directory.
"""
import argparse
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_evaluate import network  # noqa: E402


def best_of(repeat, run, setup=None):
    best = float("inf")
    for _ in range(repeat):
        if setup:
            setup()
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def threads(net, X, counts, repeat):
    rates = {}
    for k in counts:
        rates[k] = len(X) / best_of(repeat, lambda: net.evaluate(X, threads=k))
    print("evaluate(X, threads=k): rows/s, fraction of linear")
    for k in counts:
        print(f"  {k:2d} threads  {rates[k]:12.0f}  {rates[k] / (k * rates[1]):5.2f}")
    return rates


def torch_rates(net, X, all_threads, repeat, ours):
    try:
        import torch
    except ImportError:
        print("PyTorch: not installed, skipped")
        return
    model = torch.nn.Sequential(torch.nn.Linear(10, 50), torch.nn.Tanh(),
                                torch.nn.Linear(50, 5)).double()
    with torch.no_grad():
        model[0].weight.copy_(torch.from_numpy(net.weights(1, 0, copy=True)))
        model[0].bias.zero_()
        model[2].weight.copy_(torch.from_numpy(net.weights(2, 1, copy=True)))
        model[2].bias.zero_()
    T = torch.from_numpy(X)
    with torch.inference_mode():
        assert np.allclose(model(T[:100]).numpy(), net.evaluate(X[:100]), atol=1e-12)
        print("PyTorch (float64, inference_mode): rows/s, ours / theirs")
        for k in (1, all_threads):
            torch.set_num_threads(k)
            theirs = len(X) / best_of(repeat, lambda: model(T))
            mine = ours.get(k) or len(X) / best_of(repeat, lambda: net.evaluate(X, threads=k))
            print(f"  {k:2d} threads  {theirs:12.0f}  {mine / theirs:5.2f}")


def tool_rates(net, X, counts, repeat, build):
    import subprocess
    tool = os.path.join(build, "bin", "qenn")
    if not os.access(tool, os.X_OK):
        print(f"qenn eval: {tool} not found, skipped")
        return
    with tempfile.TemporaryDirectory() as folder:
        model = os.path.join(folder, "net.qenn")
        rows = os.path.join(folder, "rows.csv")
        net.save(model)
        np.savetxt(rows, X, delimiter=",", fmt="%.17g")
        out = os.path.join(folder, "out.csv")

        def remove_output():
            if os.path.exists(out):
                os.remove(out)

        rates = {}
        for k in counts:
            args = [tool, "eval", model, "--input", rows, "--output", out, "--threads", str(k)]
            rates[k] = len(X) / best_of(repeat, lambda: subprocess.run(args, check=True),
                                        remove_output)
    print("qenn eval --threads k: rows/s, fraction of linear")
    for k in counts:
        print(f"  {k:2d} threads  {rates[k]:12.0f}  {rates[k] / (k * rates[1]):5.2f}")


def tasks_held(client):
    return client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))


def dask_rates(net, X, workers, repeat):
    try:
        import dask.dataframe as dd
        import distributed
        import pandas as pd
        import qennrt.dask
    except ImportError:
        print("Dask: not installed, skipped")
        return
    net.tags = [f"x{k}" for k in range(10)] + [f"y{k}" for k in range(5)]
    df = pd.DataFrame(X, columns=net.input_names)
    print("qennrt.dask.predict: rows/s, over one worker")
    base = None
    with tempfile.TemporaryDirectory() as folder:
        for n in workers:
            with distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                          local_directory=folder, dashboard_address=None,
                                          silence_logs=40) as cluster, \
                    distributed.Client(cluster) as client:
                ddf = client.persist(dd.from_pandas(df, npartitions=4 * n))
                distributed.wait(ddf)
                held = tasks_held(client)
                qennrt.dask.predict(ddf, net).sum().compute()  # ship the network first

                # The scheduler forgets a computed graph a moment after compute()
                # returns; a run started before would take its results as they are.
                def forgotten():
                    while tasks_held(client) > held:
                        time.sleep(0.01)

                rate = len(X) / best_of(
                    repeat, lambda: qennrt.dask.predict(ddf, net).sum().compute(), forgotten)
            base = base or rate
            print(f"  {n:2d} workers  {rate:12.0f}  {rate / base:5.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--build", default=os.path.join("build", "release"))
    args = parser.parse_args()
    import qennrt
    net = network(qennrt)
    X = np.random.default_rng(1).uniform(-1.0, 1.0, (args.rows, 10))
    cores = len(os.sched_getaffinity(0))
    print(f"{args.rows} rows, 10-50-5 network, {cores} cores available")
    counts = [k for k in (1, 2, 4, 8) if k <= max(cores, 1)]
    ours = threads(net, X, counts, args.repeat)
    torch_rates(net, X, cores, args.repeat, ours)
    tool_rates(net, X, counts, args.repeat, args.build)
    dask_rates(net, X, [1, 2, 4], args.repeat)


if __name__ == "__main__":
    main()
