"""qennrt.dask on a local cluster of worker processes: the same bits as a
serial run, each network deserialised once per worker."""
import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import qennrt.dask as qdask  # noqa: E402
from conftest import assert_bits, lag, mlp  # noqa: E402

WORKERS = 4


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    folder = tmp_path_factory.mktemp("dask-workers")
    with distributed.LocalCluster(n_workers=WORKERS, threads_per_worker=2, processes=True,
                                  local_directory=str(folder), dashboard_address=None,
                                  silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        yield client


def named(seed=1):
    net = mlp((10, 50, 5), seed=seed)
    net.tags = [f"x{k}" for k in range(10)] + [f"y{k}" for k in range(5)]
    return net


def frame(rows, partitions, seed=0):
    X = np.random.default_rng(seed).normal(size=(rows, 10))
    df = pd.DataFrame(X, columns=[f"x{k}" for k in range(10)],
                      index=pd.RangeIndex(1000, 1000 + rows))
    return X, df, dd.from_pandas(df, npartitions=partitions)


def test_predict_equals_evaluate_and_each_worker_deserialises_once(client):
    client.run(qdask.cache_clear)
    net = named()
    X, df, ddf = frame(1_000_000, 48)
    result = qdask.predict(ddf, net)
    assert list(result.columns) == net.output_names
    assert (result.dtypes == np.float64).all()
    y = result.compute()
    assert y.index.equals(df.index)
    assert_bits(y.to_numpy(), net.evaluate(X))
    counts = [info["deserialised"] for info in client.run(qdask.cache_info).values()]
    assert counts == [1] * WORKERS


def test_score_many_prefixes_each_networks_columns(client):
    nets = {"a": named(1), "b": named(2)}
    X, df, ddf = frame(5000, 6, seed=1)
    y = qdask.score_many(ddf, nets).compute()
    assert list(y.columns) == [f"{m}_y{k}" for m in "ab" for k in range(5)]
    for name, net in nets.items():
        assert_bits(y[[f"{name}_y{k}" for k in range(5)]].to_numpy(), net.evaluate(X))


def slow_lag():
    """y(t) = 0.1 u(t) + 0.9 y(t-1) with tags u, y: a memory of 0.9 a row."""
    net = lag(0.9, 0.1)
    net.tags = ["u", "y"]
    return net


def test_simulate_exact_is_the_serial_run_and_warm_up_is_close(client):
    u = np.random.default_rng(5).normal(size=(4000, 1))
    ddf = dd.from_pandas(pd.DataFrame({"u": u[:, 0]}), npartitions=8)
    net = slow_lag()
    net.evaluate(u[:3])  # a state of its own, carried along
    exact = qdask.simulate(ddf, net, exact=True).compute()
    warm = qdask.simulate(ddf, net, warmup=200).compute().to_numpy()
    serial = net.evaluate(u)  # simulate left net where it was
    assert_bits(exact.to_numpy(), serial)
    assert exact.index.equals(ddf.index.compute())
    # Each partition starts from the shipped state 200 rows early; the
    # memory 0.9 ** 200 leaves a difference far below the output's size.
    difference = float(np.max(np.abs(warm - serial)))
    print("simulate warm-up 200, largest difference from the serial run:", difference)
    assert difference < 1e-8
    assert_bits(warm[:500], serial[:500])  # the first partition is exact


def test_wrong_networks_and_frames_are_refused(client):
    _, _, ddf = frame(100, 2)
    with pytest.raises(ValueError, match="simulate"):
        qdask.predict(ddf, slow_lag())
    with pytest.raises(KeyError, match="'u'"):
        qdask.simulate(ddf, slow_lag())


def test_outputs_of_one_name_stay_apart_and_warm_up_is_not_negative(client):
    net = mlp((10, 50, 2))
    net.tags = [f"x{k}" for k in range(10)] + ["y", "y"]
    X, _, ddf = frame(300, 3, seed=2)
    y = qdask.predict(ddf, net).compute()
    assert list(y.columns) == ["y", "y"]
    assert_bits(y.to_numpy(), net.evaluate(X))
    for exact in (False, True):
        with pytest.raises(ValueError, match="warmup"):
            qdask.simulate(ddf, net, warmup=-1, exact=exact)
