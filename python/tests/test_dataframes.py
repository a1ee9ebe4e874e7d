"""pandas DataFrames in and out of Network.evaluate, columns by channel name."""
import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import qennrt  # noqa: E402
from conftest import assert_bits, mlp  # noqa: E402


def named(tags=("flow", "temp", "press", "quality", "yield")):
    net = mlp((3, 5, 2))
    net.tags = list(tags)
    return net


@pytest.mark.parametrize("tags, inputs, outputs", [
    (["a", "b", "c", "y", "z"], ["a", "b", "c"], ["y", "z"]),
    (["a", "b", "c"], ["a", "b", "c"], ["out0", "out1"]),       # inputs named only
    ([], ["in0", "in1", "in2"], ["out0", "out1"]),
    (["a", "b"], ["in0", "in1", "in2"], ["out0", "out1"]),      # names no channel
])
def test_channel_names_follow_the_tag_array(tags, inputs, outputs):
    net = named(tags)
    assert net.input_names == inputs and net.output_names == outputs


def test_columns_are_picked_by_name_and_the_index_is_kept():
    net = named()
    X = np.random.default_rng(2).normal(size=(12, 3))
    index = pd.date_range("2026-01-01", periods=12, freq="min")
    df = pd.DataFrame({"note": ["x"] * 12, "press": X[:, 2], "flow": X[:, 0],
                       "temp": X[:, 1]}, index=index)
    y = net.evaluate(df)
    assert isinstance(y, pd.DataFrame)
    assert list(y.columns) == ["quality", "yield"] and y.index.equals(index)
    assert_bits(y.to_numpy(), net.evaluate(X))
    assert_bits(net.evaluate(df, threads=3).to_numpy(), net.evaluate(X))


def test_integer_columns_are_converted():
    net = named(["a", "b", "c"])
    df = pd.DataFrame({"a": [1, 2], "b": [3, 4], "c": [5, 6]})
    assert_bits(net.evaluate(df).to_numpy(), net.evaluate(df.to_numpy(dtype=float)))


def test_missing_column_is_named():
    net = named()
    df = pd.DataFrame({"flow": [1.0], "press": [2.0]})
    with pytest.raises(KeyError, match="'temp' \\(input 1\\)"):
        net.evaluate(df)


def test_duplicate_input_column_is_refused():
    net = named()
    df = pd.DataFrame([[1.0, 2.0, 3.0, 4.0]], columns=["flow", "temp", "press", "temp"])
    with pytest.raises(ValueError, match="more than one column 'temp'"):
        net.evaluate(df)
