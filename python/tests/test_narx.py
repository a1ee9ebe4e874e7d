"""qennrt.train_narx: a dynamic network identified from plant data simulates
the process on fresh data, is an ordinary dynamic network (pickles, runs
from its steady state, linearises), is reproducible for a seed, and refuses
bad data or settings with one clear line."""
import math
import pickle
import signal
import threading
import time

import numpy as np
import pytest

import qennrt
from conftest import assert_bits

LAG = 0.8  # y(t) = LAG y(t-1) + (1 - LAG) g(u(t))


def static_map(u):
    """The static nonlinearity before the lag (two inputs when u has two columns)."""
    u = np.atleast_2d(np.asarray(u, dtype=float).T).T
    g = np.tanh(2.0 * u[:, 0]) + 0.3 * u[:, 0]
    if u.shape[1] > 1:
        g = g + 0.5 * u[:, 1] ** 2
    return g


def steps(rows, seed, inputs=1):
    """Levels drawn in [-1, 1], each held 3 to 30 samples."""
    rng = np.random.default_rng(seed)
    out = np.empty((rows, inputs))
    r = 0
    while r < rows:
        hold = int(rng.integers(3, 31))
        out[r:r + hold] = rng.uniform(-1.0, 1.0, inputs)
        r += hold
    return out if inputs > 1 else out[:, 0]


def process(u):
    """The first-order lag after the static map, from the steady state of u[0]."""
    g = static_map(u)
    y = np.empty(len(g))
    prev = g[0]
    for t, gt in enumerate(g):
        prev = LAG * prev + (1.0 - LAG) * gt
        y[t] = prev
    return y


@pytest.fixture(scope="module")
def identified():
    u = steps(1500, seed=1)
    y = process(u)
    net, fit = qennrt.train_narx(u, y, lags=(1, 1), hidden=4)
    return net, fit


def test_identified_lag_simulates_fresh_data_and_linearises_like_the_process(identified):
    net, fit = identified
    assert net.is_dynamic
    assert fit.has_validation and fit.states == 1
    assert fit.series_parallel.epochs > 0 and fit.parallel.epochs > 0
    fresh = steps(1000, seed=7)
    y = process(fresh)
    sim = net.simulate(fresh.reshape(-1, 1))
    assert sim.shape == (1000, 1)
    # Free-run error on data the fit never saw, in output standard deviations.
    assert np.sqrt(np.mean((sim[:, 0] - y) ** 2)) / y.std() < 0.05

    # The steady state and the linearisation of the state-space view: the
    # process's gain is (1 - LAG) g'(u) / (1 - LAG) = g'(u), its time constant
    # -1 / ln(LAG) samples.
    for u0 in (-0.5, 0.0, 0.6):
        slope = 2.0 / math.cosh(2.0 * u0) ** 2 + 0.3
        assert net.steady_state_gain(np.array([u0]))[0, 0] == pytest.approx(slope, rel=0.02)
        lin = qennrt.StateSpace(net).linearize(np.array([u0]))
        pole = lin.A[0, 0]
        assert -1.0 / math.log(pole) == pytest.approx(-1.0 / math.log(LAG), rel=0.05)
        # One state: the dominant time constant is A's, in seconds.
        assert net.dominant_time_constant([u0]) == pytest.approx(
            -net.period / math.log(pole), rel=1e-12)


def test_simulate_is_the_steady_start_and_evaluation_row_by_row(identified):
    net, _ = identified
    U = steps(200, seed=9).reshape(-1, 1)
    sim = net.simulate(U)
    copy = pickle.loads(pickle.dumps(net))
    y0 = copy.initialize_dynamics(U[0])
    rows = copy.evaluate(U)
    assert_bits(rows, sim)
    assert_bits(rows[0], y0)  # the first row is the steady state itself


def test_network_pickles_with_its_state_and_stores_like_any_other(identified, tmp_path):
    net, _ = identified
    net = pickle.loads(pickle.dumps(net))
    U = steps(60, seed=11).reshape(-1, 1)
    net.simulate(U[:30])  # mid-run: the state is not the steady state
    again = pickle.loads(pickle.dumps(net))
    assert_bits(again.evaluate(U[30:]), net.evaluate(U[30:]))
    net.save(tmp_path / "lag.qenn")
    loaded = qennrt.load(tmp_path / "lag.qenn")
    assert loaded.period == net.period == 60
    assert_bits(loaded.simulate(U), net.simulate(U))


def test_same_seed_same_bits_and_another_seed_other_weights():
    u = steps(400, seed=3)
    y = process(u)

    def fit(seed):
        return qennrt.train_narx(u, y, lags=(2, 2), hidden=[3], epochs=40, seed=seed)

    (a, fa), (b, fb) = fit(5), fit(5)
    assert a.to_bytes() == b.to_bytes()
    assert [(e.stage, e.epoch, e.training_error, e.validation_error) for e in fa.history] == [
        (e.stage, e.epoch, e.training_error, e.validation_error) for e in fb.history]
    assert fa.validation_error == fb.validation_error
    c, _ = fit(6)
    assert c.to_bytes() != a.to_bytes()


def test_concurrent_fits_give_the_serial_results():
    # Each fit has its own generator and network: threads share nothing.
    u = steps(300, seed=4)
    y = process(u)
    kwargs = dict(lags=(1, 2), hidden=3, epochs=30)
    expected = qennrt.train_narx(u, y, seed=2, **kwargs)[0].to_bytes()
    out = [None] * 3

    def run(k):
        out[k] = qennrt.train_narx(u, y, seed=2, **kwargs)[0].to_bytes()

    threads = [threading.Thread(target=run, args=(k,)) for k in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert out == [expected] * 3


def test_training_runs_without_the_interpreter_lock():
    # A fit that kept the lock would freeze this thread from its start to
    # its end; this thread must run while the fit is in its middle half.
    u = steps(800, seed=12)
    y = process(u)
    window = {}

    def fit():
        window["start"] = time.perf_counter()
        qennrt.train_narx(u, y, lags=(1, 1), hidden=4, epochs=300, patience=300)
        window["end"] = time.perf_counter()

    worker = threading.Thread(target=fit)
    ticks = []
    worker.start()
    while worker.is_alive():
        ticks.append(time.perf_counter())
    worker.join()
    start, end = window["start"], window["end"]
    quarter = (end - start) / 4
    assert any(start + quarter < t < end - quarter for t in ticks), (start, end)


def test_settings_reach_the_network():
    u = steps(300, seed=5, inputs=2)
    y = process(u)
    # numpy integers count as whole numbers.
    net, fit = qennrt.train_narx(u, y, lags=np.array([2, 3]), hidden=[], period=np.int64(15),
                                 validation=0, inputs=["a", "b"], outputs="level",
                                 closed_loop=False, epochs=20)
    assert net.period == 15
    assert net.tags == ["a", "b", "level"]
    assert net.input_names == ["a", "b"] and net.output_names == ["level"]
    # States: outputs x NY + inputs x (NU - 1).
    assert fit.states == 1 * 2 + 2 * 2 == qennrt.StateSpace(net).num_states
    assert not fit.has_validation and fit.validation_rows == 0
    assert fit.validation_error == fit.training_error
    assert fit.parallel.epochs == 0
    assert {e.stage for e in fit.history} == {"series_parallel"}


def test_on_epoch_sees_every_epoch_and_can_stop_the_fit():
    u = steps(300, seed=6)
    y = process(u)
    seen = []
    net, fit = qennrt.train_narx(u, y, lags=(1, 1), hidden=np.array([3]), epochs=15,
                                 on_epoch=seen.append)
    assert [(e.stage, e.epoch) for e in seen] == [(e.stage, e.epoch) for e in fit.history]
    assert seen[0].stage == "series_parallel" and seen[0].epoch == 1
    assert seen[0].max_epochs == 15 and seen[0].has_validation
    assert "series_parallel 1/15" in repr(seen[0])

    calls = []
    net, fit = qennrt.train_narx(u, y, lags=(1, 1), hidden=3,
                                 on_epoch=lambda e: calls.append(e) or len(calls) == 3)
    assert len(calls) == 3 and len(fit.history) == 3
    assert fit.interrupted
    assert net.simulate(u[:10].reshape(-1, 1)).shape == (10, 1)  # the best weights so far


def test_an_exception_in_on_epoch_ends_the_fit_and_propagates():
    u = steps(300, seed=6)
    y = process(u)
    calls = []

    def fail(epoch):
        calls.append(epoch)
        raise KeyError("from the callback")

    with pytest.raises(KeyError, match="from the callback"):
        qennrt.train_narx(u, y, lags=(1, 1), hidden=3, on_epoch=fail)
    assert len(calls) == 1


def test_an_interrupt_ends_the_fit_within_moments():
    # Ctrl-C, with a handler of this test's own so that a late signal cannot
    # reach the test runner: the fit would take seconds, the interrupt ends
    # it at the next look for signals.
    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted()

    u = steps(3000, seed=13)
    y = process(u)
    previous = signal.signal(signal.SIGINT, handler)
    main = threading.get_ident()
    timer = threading.Timer(0.2, lambda: signal.pthread_kill(main, signal.SIGINT))
    try:
        started = time.perf_counter()
        timer.start()
        with pytest.raises(Interrupted):
            qennrt.train_narx(u, y, lags=(2, 2), hidden=8, patience=1000)
        assert time.perf_counter() - started < 2.0
    finally:
        timer.join()
        signal.signal(signal.SIGINT, previous)


def test_dataframes_name_the_channels_and_a_column_tells_the_runs_apart():
    pd = pytest.importorskip("pandas")
    parts = []
    for run, seed in ((10, 1), (11, 2), (12, 3)):
        u = steps(300, seed=seed, inputs=2)
        parts.append(pd.DataFrame({"run": run, "u1": u[:, 0], "u2": u[:, 1],
                                   "y": process(u), "note": "text"}))
    df = pd.concat(parts, ignore_index=True)

    net, fit = qennrt.train_narx(df, df[["y"]], lags=(1, 1), hidden=4, runs="run",
                                 inputs=["u1", "u2"], epochs=50)
    assert net.input_names == ["u1", "u2"] and net.output_names == ["y"]
    # The tail of 180 rows lies in the last run: three training sequences.
    assert fit.sequences == 3
    assert fit.training_rows == 720 and fit.validation_rows == 180
    # simulate takes and gives DataFrames as evaluate does.
    tail = df.iloc[-50:]
    out = net.simulate(tail)
    assert list(out.columns) == ["y"] and list(out.index) == list(tail.index)
    assert_bits(out.to_numpy(), net.simulate(tail[["u1", "u2"]].to_numpy()))
    with pytest.raises(KeyError, match="no column 'u2'"):
        net.simulate(tail[["u1"]])

    # The same runs given as a Series of ids, or of text, as the tool reads
    # its run column; the columns by default.
    for ids in (df["run"], df["run"].map({10: "A", 11: "B", 12: "C"}), df["run"] / 4):
        same, _ = qennrt.train_narx(df[["u1", "u2"]], df["y"], lags=(1, 1), hidden=4,
                                    runs=ids, epochs=50)
        assert same.to_bytes() == net.to_bytes()
    # Columns not used may hold anything; one used must be numeric.
    with pytest.raises(ValueError, match="u must hold numbers only"):
        qennrt.train_narx(df, df[["y"]], lags=(1, 1), hidden=4, runs="run")
    with pytest.raises(ValueError, match="runs: the column 'run' is also an input"):
        qennrt.train_narx(df, df[["y"]], lags=(1, 1), hidden=4, runs="run",
                          inputs=["run", "u1"])
    with pytest.raises(KeyError, match="no column 'u3'"):
        qennrt.train_narx(df, df[["y"]], lags=(1, 1), hidden=4, inputs=["u1", "u3"])

    # Stitched: the same rows as one run differ.
    stitched, fit1 = qennrt.train_narx(df[["u1", "u2"]], df["y"], lags=(1, 1), hidden=4,
                                       epochs=50)
    assert fit1.sequences == 1
    assert stitched.to_bytes() != net.to_bytes()


def test_an_unnamed_side_beside_a_named_one_gets_u_and_y():
    pd = pytest.importorskip("pandas")
    u = steps(200, seed=8, inputs=2)
    net, _ = qennrt.train_narx(pd.DataFrame(u, columns=["p", "q"]), process(u), lags=(1, 1),
                               hidden=2, epochs=5)
    assert net.tags == ["p", "q", "y"]
    net, _ = qennrt.train_narx(u, pd.Series(process(u), name="level"), lags=(1, 1),
                               hidden=2, epochs=5)
    assert net.tags == ["u1", "u2", "level"]


GOOD_U = steps(100, seed=2)
GOOD_Y = process(GOOD_U)


def with_value(a, row, value):
    a = np.array(a, dtype=float)
    a[row] = value
    return a


# (case, keyword arguments over the good ones, exception, part of the message)
BAD_CASES = [
    ("too few rows", dict(u=GOOD_U[:3], y=GOOD_Y[:3], lags=(3, 1), validation=0),
     qennrt.IdentificationError, "3 rows are too few"),
    ("run shorter than the lags", dict(runs=[1] * 98 + [2, 2], lags=(2, 1), validation=0),
     qennrt.IdentificationError, "the run of rows 99 to 100 has 2 rows"),
    ("run coming back", dict(runs=[1] * 40 + [2] * 30 + [1] * 30),
     qennrt.IdentificationError, "run 1 comes back"),
    ("input not finite", dict(u=with_value(GOOD_U, 7, np.nan)),
     qennrt.IdentificationError, "row 8: input 1 is nan, not a finite number"),
    ("output not finite", dict(y=with_value(GOOD_Y, 0, np.inf)),
     qennrt.IdentificationError, "row 1: output 1 is inf"),
    ("output beyond single precision", dict(y=with_value(GOOD_Y, 4, 1e300)),
     qennrt.IdentificationError, "row 5: output 1 is 1.0000000000000001e+300, beyond the "
     "single-precision range"),
    ("output lags 0", dict(lags=(0, 1)), qennrt.IdentificationError,
     "the output lags NY must be from 1 to 100, not 0"),
    ("input lags beyond the limit", dict(lags=(1, 101)), qennrt.IdentificationError,
     "the input lags NU must be from 1 to 100, not 101"),
    ("constant output", dict(y=np.ones(100)), qennrt.IdentificationError,
     "holds the same value in all training rows"),
    ("validation tail too short", dict(validation=0.01, lags=(2, 1)),
     qennrt.IdentificationError, "the validation tail of 1 row"),
    ("period 0", dict(period=0), qennrt.IdentificationError, "the period must be at least 1"),
    ("epochs 0", dict(epochs=0), qennrt.IdentificationError, "the epochs must be at least 1"),
    ("validation 1", dict(validation=1.0), qennrt.IdentificationError,
     "the validation fraction must be at least 0 and below 1"),
    # Refused by the binding before the component sees them.
    ("lags not a pair", dict(lags=3), ValueError, "lags must be a pair (NY, NU)"),
    ("lags not whole", dict(lags=(1.5, 1)), ValueError, "lags: NY must be a whole number"),
    ("lags of truth values", dict(lags=(True, 1)), ValueError, "lags: NY must be a whole number"),
    ("hidden layer of 0 PEs", dict(hidden=[4, 0]), ValueError, "from 1 to 100000"),
    ("activation", dict(activation="relu"), ValueError, "'tanh', 'sigmoid' or 'ryb'"),
    ("negative seed", dict(seed=-1), ValueError, "seed must be from 0"),
    ("rows differ", dict(y=GOOD_Y[:99]), ValueError,
     "u and y must have the same number of rows, got 100 and 99"),
    ("3-D input", dict(u=np.zeros((100, 1, 1))), ValueError, "got shape (100, 1, 1)"),
    ("text input", dict(u=["a"] * 100), ValueError, "u must hold numbers only"),
    ("runs of the wrong length", dict(runs=[1] * 99), ValueError, "1-D array of 100 ids"),
    ("run id missing", dict(runs=[1.0] * 99 + [np.nan]), ValueError,
     "runs: row 100 holds no id (nan)"),
    ("text run coming back", dict(runs=["a"] * 40 + ["b"] * 30 + ["a"] * 30), ValueError,
     "runs: row 71: run 'a' comes back after other runs (it began at row 1)"),
    ("runs naming a column of an array", dict(runs="run"), ValueError,
     "so u must be a DataFrame"),
    ("names for the wrong columns", dict(inputs=["a", "b"]), ValueError,
     "inputs: 2 names for 1 columns of u"),
]


@pytest.mark.parametrize("case,change,error,message", BAD_CASES, ids=[c[0] for c in BAD_CASES])
def test_bad_data_and_settings_raise_one_clear_line(case, change, error, message):
    args = dict(u=GOOD_U, y=GOOD_Y, lags=(1, 1), hidden=2, epochs=3)
    args.update(change)
    with pytest.raises(error) as raised:
        qennrt.train_narx(args.pop("u"), args.pop("y"), **args)
    text = str(raised.value)
    assert message in text
    assert "\n" not in text
    if error is qennrt.IdentificationError:
        assert raised.value.kind in ("bad_options", "bad_data")
        assert isinstance(raised.value, ValueError)


def test_dominant_time_constant_of_known_modes():
    # y(t) = w y(t-1) + u(t) has one mode, w: none for w = 0, no decay for
    # w = 1 (no steady state either), -period / ln w otherwise.
    from conftest import lag
    for w, expected in ((0.5, -60 / math.log(0.5)), (-0.5, -60 / math.log(0.5)), (0.0, 0.0)):
        net = lag(w)
        net.period = 60
        assert net.dominant_time_constant([1.0]) == pytest.approx(expected, rel=1e-12)
    with pytest.raises(qennrt.IdentificationError) as raised:
        lag(1.0).dominant_time_constant([1.0])
    assert raised.value.kind == "no_steady_state"
    with pytest.raises(ValueError, match="1 element"):
        lag(0.5).dominant_time_constant([1.0, 2.0])


def test_simulate_refuses_inputs_of_the_wrong_shape_and_values(identified):
    net, _ = identified
    with pytest.raises(ValueError, match=r"shape \(rows, 1\)"):
        net.simulate(np.zeros((5, 2)))
    with pytest.raises(qennrt.IdentificationError) as raised:
        net.simulate(np.array([[0.0], [np.nan]]))
    assert raised.value.kind == "bad_data"
