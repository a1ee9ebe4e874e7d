"""Scoring networks over Dask DataFrames.

A network travels to the workers as one graph item holding its pickle (the
archive bytes and, for a dynamic network, its state). Each worker process
deserialises a network once and keeps it in a cache keyed by the archive's
checksum, bounded to the most recently used networks; each worker thread
evaluates its own copy of it, since a network is used by one thread at a
time. Rows are evaluated by ``Network.evaluate``, so
every result has the bits of a serial run over the same rows from the same
state.

- ``predict(ddf, net)``: the outputs of a network without dynamics, one
  partition at a time.
- ``simulate(ddf, net, warmup=W)``: a dynamic network, each partition started
  from the network's state and warmed up on the W rows before it;
  ``exact=True`` carries the state from each partition to the next instead,
  which gives the serial run bit for bit, one partition after the other.
- ``score_many(ddf, nets)``: many networks over the same rows, one set of
  output columns per network, prefixed by its name.
- ``cache_info()``: what the calling process has deserialised;
  ``set_cache_size(n)`` bounds its cache to the n most recently used networks
  (``DEFAULT_CACHE_SIZE``, 16, unless set).
"""
import collections
import pickle
import threading

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd


DEFAULT_CACHE_SIZE = 16

_lock = threading.Lock()
# (checksum, length) -> (pickle, network), the least recently used first.
_networks = collections.OrderedDict()
_cache_size = DEFAULT_CACHE_SIZE
_deserialised = 0
_hits = 0
_evicted = 0
_local = threading.local()


def checksum(net):
    """The CRC-32 that ends the network's archive (all weight slots)."""
    return int.from_bytes(net.to_bytes(0)[-4:], "little")


def _shipped(net):
    """The network as one graph item: its checksum and pickle."""
    return dask.delayed((checksum(net), pickle.dumps(net, protocol=pickle.HIGHEST_PROTOCOL)),
                        pure=True)


def _evict():
    """Drops the least recently used networks beyond the bound; under _lock."""
    global _evicted
    while len(_networks) > _cache_size:
        _networks.popitem(last=False)
        _evicted += 1


def _cached(item):
    """This thread's network for a shipped item, deserialised once per process
    while it stays among the most recently used."""
    global _deserialised, _hits
    crc, blob = item
    # The checksum and the length key the cache; the whole pickle is compared
    # on a hit, so two networks never share an entry.
    key = (crc, len(blob))
    with _lock:
        entry = _networks.get(key)
        if entry is not None and entry[0] == blob:
            _hits += 1
            _networks.move_to_end(key)
        else:
            entry = (blob, pickle.loads(blob))
            _networks[key] = entry
            _networks.move_to_end(key)
            _deserialised += 1
            _evict()
        # This thread's copies follow the cache: a copy of a network no longer
        # cached (or replaced) goes, so a thread holds at most one copy of
        # each cached network, and an evicted network is freed everywhere.
        live = {k: e[1] for k, e in _networks.items()}
    copies = getattr(_local, "copies", None)
    if copies is None:
        copies = _local.copies = {}
    for k in [k for k, (base, _) in copies.items() if live.get(k) is not base]:
        del copies[k]
    mine = copies.get(key)
    if mine is None:
        with _lock:
            mine = (entry[1], entry[1].copy(share=False))
        if live.get(key) is entry[1]:
            copies[key] = mine
    return mine[1]


def cache_info():
    """In the calling process (a worker, through Client.run): how many networks
    were deserialised, how many are cached, how many lookups hit, how many
    networks were evicted, and the bound on the cache."""
    with _lock:
        return {"deserialised": _deserialised, "cached": len(_networks), "hits": _hits,
                "evicted": _evicted, "maxsize": _cache_size}


def set_cache_size(size=DEFAULT_CACHE_SIZE):
    """Bounds the calling process's cache to ``size`` networks (at least 1),
    the least recently used evicted first, at once if the cache holds more.
    On a cluster, run it on every worker: ``client.run(set_cache_size, n)``.
    Returns the previous bound."""
    global _cache_size
    if isinstance(size, bool) or not isinstance(size, int):
        raise TypeError(f"the cache size must be an int, got {type(size).__name__}")
    if size < 1:
        raise ValueError(f"the cache size must be at least 1, got {size}")
    with _lock:
        previous, _cache_size = _cache_size, size
        _evict()
    return previous


def cache_clear():
    """Empties the calling process's cache and its counts (the bound stays)."""
    global _deserialised, _hits, _evicted
    with _lock:
        _networks.clear()
        _deserialised = 0
        _hits = 0
        _evicted = 0


def _meta(ddf, columns):
    # From a list, not a dict: two outputs of the same name stay two columns.
    return pd.DataFrame(np.empty((0, len(columns))), columns=list(columns),
                        index=ddf._meta.index[:0])


def _require_inputs(ddf, net):
    missing = [n for n in net.input_names if n not in ddf.columns]
    if missing:
        raise KeyError(f"the DataFrame has no column '{missing[0]}' "
                       f"(input {net.input_names.index(missing[0])})")


def _predict_partition(part, blob):
    return _cached(blob).evaluate(part)


def predict(ddf, net):
    """The outputs of ``net`` (without dynamics) for every row of ``ddf``,
    as a Dask DataFrame with the output names as columns and ddf's index."""
    if net.is_dynamic:
        raise ValueError("predict needs a network without dynamics; use simulate for a "
                         "dynamic network")
    _require_inputs(ddf, net)
    return ddf.map_partitions(_predict_partition, _shipped(net),
                              meta=_meta(ddf, net.output_names))


def _score_partition(part, items, names):
    frames = []
    for name, b in zip(names, items):
        y = _cached(b).evaluate(part)
        y.columns = [f"{name}_{c}" for c in y.columns]
        frames.append(y)
    return pd.concat(frames, axis=1)


def score_many(ddf, nets):
    """Every network of ``nets`` (a dict name -> network, or a list, named
    m0, m1, ...) over the rows of ``ddf``: one DataFrame whose columns are
    each network's outputs prefixed by its name and an underscore."""
    if not isinstance(nets, dict):
        nets = {f"m{k}": n for k, n in enumerate(nets)}
    if not nets:
        raise ValueError("score_many needs at least one network")
    columns = []
    for name, net in nets.items():
        if net.is_dynamic:
            raise ValueError(f"network '{name}' is dynamic; use simulate for it")
        _require_inputs(ddf, net)
        columns += [f"{name}_{c}" for c in net.output_names]
    if len(set(columns)) != len(columns):
        raise ValueError("two networks give the same output column; choose other names")
    blobs = [_shipped(n) for n in nets.values()]
    return ddf.map_partitions(_score_partition, blobs, list(nets), meta=_meta(ddf, columns))


def _simulate_partition(part, blob):
    # A fresh network from the pickle: each partition starts from the state
    # the network had when simulate was called.
    return pickle.loads(blob).evaluate(part)


def _simulate_step(part, blob):
    net = pickle.loads(blob)
    y = net.evaluate(part)
    return y, pickle.dumps(net, protocol=pickle.HIGHEST_PROTOCOL)


def simulate(ddf, net, warmup=0, exact=False):
    """Runs ``net`` over the rows of ``ddf`` in order, as ``net.evaluate``
    would over the whole frame, starting from net's present state (net itself
    is not advanced).

    By default partitions run in parallel: each starts from that state and is
    first warmed up on the ``warmup`` rows before it, whose outputs are
    dropped. For a network whose memory fades within ``warmup`` rows the
    result is close to the serial run; the first partition is exact. With
    ``exact=True`` the state is carried from each partition to the next, so
    the result is the serial run bit for bit, computed one partition after
    the other."""
    if warmup < 0:
        raise ValueError(f"warmup must not be negative, got {warmup}")
    _require_inputs(ddf, net)
    meta = _meta(ddf, net.output_names)
    blob = pickle.dumps(net, protocol=pickle.HIGHEST_PROTOCOL)
    if exact:
        parts = ddf.to_delayed()
        state = dask.delayed(blob, pure=True)
        outputs = []
        step = dask.delayed(_simulate_step, nout=2, pure=True)
        for part in parts:
            y, state = step(part, state)
            outputs.append(y)
        return dd.from_delayed(outputs, meta=meta, divisions=ddf.divisions,
                               verify_meta=False)
    if warmup == 0:
        return ddf.map_partitions(_simulate_partition, dask.delayed(blob, pure=True), meta=meta)
    return ddf.map_overlap(_simulate_partition, warmup, 0, dask.delayed(blob, pure=True),
                           meta=meta)


__all__ = ["predict", "simulate", "score_many", "cache_info", "cache_clear", "set_cache_size",
           "checksum", "DEFAULT_CACHE_SIZE"]
