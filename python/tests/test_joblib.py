"""joblib over worker processes: networks pickled to the workers give the
bits of a serial run, a dynamic one carrying its state along."""
import os

import numpy as np
import pytest

joblib = pytest.importorskip("joblib")

from conftest import assert_bits, lag, mlp  # noqa: E402

ROWS = np.random.default_rng(41).normal(size=(20_000, 10))


def evaluate_in_worker(net, rows):
    return os.getpid(), net.evaluate(rows)


def parallel(backend, folder, jobs=4):
    # The workers' memory-mapped arrays, if any, stay in the test's folder.
    return joblib.Parallel(n_jobs=jobs, backend=backend, temp_folder=str(folder))


@pytest.mark.parametrize("backend", ["loky", "multiprocessing"])
def test_row_chunks_in_worker_processes_give_the_serial_bits(backend, tmp_path):
    net = mlp((10, 50, 5), seed=7)
    chunks = np.array_split(ROWS, 16)
    got = parallel(backend, tmp_path)(joblib.delayed(evaluate_in_worker)(net, c) for c in chunks)
    assert_bits(np.vstack([y for _, y in got]), net.evaluate(ROWS))
    assert os.getpid() not in {pid for pid, _ in got}


@pytest.mark.parametrize("backend", ["loky", "multiprocessing"])
def test_many_networks_one_a_worker_each_dynamic_one_from_its_state(backend, tmp_path):
    nets = [mlp((10, 20, 3), seed=s) for s in range(6)]
    dynamic = lag(0.75, 0.5)
    dynamic.evaluate(ROWS[:50, :1])  # a state of its own, not rest
    jobs = [(n, ROWS) for n in nets] + [(dynamic, ROWS[50:, :1])]
    got = parallel(backend, tmp_path, jobs=3)(
        joblib.delayed(evaluate_in_worker)(n, rows) for n, rows in jobs)
    for (net, rows), (_, y) in zip(jobs, got):
        assert_bits(y, net.evaluate(rows))
