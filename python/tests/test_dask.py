"""qennrt.dask on a local cluster of worker processes: the same bits as a
serial run, each network deserialised once per worker; and the bounded
worker cache in this process."""
import pickle
import threading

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
    infos = list(client.run(qdask.cache_info).values())
    assert [info["deserialised"] for info in infos] == [1] * WORKERS
    assert [info["maxsize"] for info in infos] == [qdask.DEFAULT_CACHE_SIZE] * WORKERS


def test_score_many_prefixes_each_networks_columns(client):
    nets = {"a": named(1), "b": named(2)}
    X, df, ddf = frame(5000, 6, seed=1)
    y = qdask.score_many(ddf, nets).compute()
    assert list(y.columns) == [f"{m}_y{k}" for m in "ab" for k in range(5)]
    for name, net in nets.items():
        assert_bits(y[[f"{name}_y{k}" for k in range(5)]].to_numpy(), net.evaluate(X))


def test_score_many_over_a_cache_smaller_than_its_models_gives_the_same_bits(client):
    nets = {"a": named(3), "b": named(4), "c": named(5)}
    X, df, ddf = frame(3000, 6, seed=3)
    client.run(qdask.cache_clear)
    client.run(qdask.set_cache_size, 2)
    try:
        y = qdask.score_many(ddf, nets).compute()
        infos = list(client.run(qdask.cache_info).values())
    finally:
        client.run(qdask.set_cache_size, qdask.DEFAULT_CACHE_SIZE)
        client.run(qdask.cache_clear)
    for name, net in nets.items():
        assert_bits(y[[f"{name}_y{k}" for k in range(5)]].to_numpy(), net.evaluate(X))
    assert all(info["cached"] <= 2 for info in infos)
    assert sum(info["evicted"] for info in infos) > 0


@pytest.fixture
def small_cache():
    """This process's cache, emptied and bounded to 2; as it was afterwards."""
    qdask.cache_clear()
    previous = qdask.set_cache_size(2)
    yield
    qdask.set_cache_size(previous)
    qdask.cache_clear()


def shipped(net):
    return qdask.checksum(net), pickle.dumps(net, protocol=pickle.HIGHEST_PROTOCOL)


def test_the_cache_keeps_the_most_recently_used_networks(small_cache):
    nets = [named(seed) for seed in (1, 2, 3)]
    items = [shipped(n) for n in nets]
    X = np.random.default_rng(7).normal(size=(5, 10))
    # Each lookup: the network looked up, whether it was deserialised, the
    # networks cached afterwards, least recently used first.
    steps = [(0, True, [0]), (1, True, [0, 1]), (0, False, [1, 0]), (2, True, [0, 2]),
             (1, True, [2, 1]), (2, False, [1, 2]), (0, True, [2, 0])]
    deserialised = hits = 0
    for k, fresh, cached in steps:
        assert_bits(qdask._cached(items[k]).evaluate(X), nets[k].evaluate(X))
        deserialised += fresh
        hits += not fresh
        assert list(qdask._networks) == [(items[j][0], len(items[j][1])) for j in cached]
        assert qdask.cache_info() == {"deserialised": deserialised, "cached": len(cached),
                                      "hits": hits, "evicted": deserialised - len(cached),
                                      "maxsize": 2}
        # This thread keeps copies of cached networks only.
        assert set(qdask._local.copies) <= set(qdask._networks)
    # A smaller bound evicts at once; a larger one evicts nothing.
    assert qdask.set_cache_size(1) == 2
    assert qdask.cache_info()["cached"] == 1
    assert qdask.set_cache_size(3) == 1
    assert qdask.cache_info()["cached"] == 1
    for size, error in [(0, ValueError), (-1, ValueError), (1.5, TypeError), (True, TypeError),
                        ("4", TypeError)]:
        with pytest.raises(error, match="cache size"):
            qdask.set_cache_size(size)
    assert qdask.cache_info()["maxsize"] == 3


def test_threads_share_one_deserialisation_and_each_use_a_copy(small_cache):
    net = named(6)
    item = shipped(net)
    X = np.random.default_rng(8).normal(size=(50, 10))
    got = {}
    start = threading.Barrier(4)

    def work(k):
        start.wait()
        mine = [qdask._cached(item) for _ in range(20)]
        got[k] = (mine, mine[0].evaluate(X))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert qdask.cache_info()["deserialised"] == 1
    assert qdask.cache_info()["hits"] == 4 * 20 - 1
    firsts = set()
    for mine, y in got.values():
        assert all(m is mine[0] for m in mine)  # a thread keeps its copy
        firsts.add(id(mine[0]))
        assert_bits(y, net.evaluate(X))
    assert len(firsts) == 4  # and no two threads share one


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
