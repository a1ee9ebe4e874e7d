"""scikit-learn regressors fitted on small generated data: from_sklearn's
network gives predict within 1e-12, relative to the largest prediction, for
every activation, alone, after scalers in a Pipeline and with a scaled
target; and refuses what it cannot represent by name."""
import warnings

import numpy as np
import pytest

import qennrt

sklearn = pytest.importorskip("sklearn")
from sklearn.compose import TransformedTargetRegressor  # noqa: E402
from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.linear_model import LinearRegression  # noqa: E402
from sklearn.neural_network import MLPRegressor  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import MinMaxScaler, PolynomialFeatures, StandardScaler  # noqa: E402


def data(outputs=1, rows=60, seed=2):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-3.0, 5.0, (rows, 3)) * [1.0, 10.0, 0.1]
    Y = np.column_stack([np.sin(X[:, 0]) + 0.05 * X[:, 1] + 30.0 * k for k in range(outputs)])
    return X, (Y[:, 0] if outputs == 1 else Y)


def mlp(activation):
    return MLPRegressor((5, 4), activation=activation, max_iter=200, random_state=1)


def fit(model, X, Y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return model.fit(X, Y)


def relative(ours, theirs):
    return np.abs(ours - theirs).max() / np.abs(theirs).max()


SHAPES = {
    "alone": lambda a: mlp(a),
    "standard": lambda a: make_pipeline(StandardScaler(), mlp(a)),
    "minmax": lambda a: make_pipeline(MinMaxScaler(), mlp(a)),
    "both-scalers": lambda a: make_pipeline(StandardScaler(), MinMaxScaler((-1, 1)), mlp(a)),
    "scaled-target": lambda a: TransformedTargetRegressor(
        make_pipeline(StandardScaler(), mlp(a)), transformer=StandardScaler()),
    "minmax-target": lambda a: TransformedTargetRegressor(mlp(a), transformer=MinMaxScaler()),
}


@pytest.mark.parametrize("outputs", [1, 2])
@pytest.mark.parametrize("activation", ["identity", "logistic", "tanh", "relu"])
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_network_gives_predict(shape, activation, outputs):
    X, Y = data(outputs)
    model = fit(SHAPES[shape](activation), X, Y)
    net = qennrt.from_sklearn(model)
    ours = net.evaluate(X)
    theirs = model.predict(X).reshape(len(X), -1)
    assert relative(ours, theirs) <= 1e-12


def test_scalers_become_the_scaling_and_feature_names_the_tags():
    pd = pytest.importorskip("pandas")  # a data frame gives the estimator feature names

    X, Y = data()
    frame = pd.DataFrame(X, columns=["flow", "temperature", "level"])
    model = fit(TransformedTargetRegressor(make_pipeline(StandardScaler(), mlp("tanh")),
                                           transformer=StandardScaler()), frame, Y)
    net = qennrt.from_sklearn(model)
    scaler = model.regressor_.steps[0][1]
    np.testing.assert_allclose(net.input_scaling["mult"], 1.0 / scaler.scale_, rtol=1e-15)
    np.testing.assert_allclose(net.output_scaling["inv_bias"], model.transformer_.mean_,
                               rtol=1e-15)
    assert net.tags == ["flow", "temperature", "level"]


@pytest.mark.parametrize("model,message", [
    (LinearRegression(), "cannot convert LinearRegression: MLPRegressor, alone, in a Pipeline "
                         "or in a TransformedTargetRegressor, converts"),
    (make_pipeline(PolynomialFeatures(), mlp("tanh")),
     "cannot convert Pipeline: polynomialfeatures (PolynomialFeatures) is not supported"),
    (TransformedTargetRegressor(mlp("tanh"), func=np.log, inverse_func=np.exp),
     "cannot convert TransformedTargetRegressor: the target transformer FunctionTransformer is "
     "not supported (StandardScaler or MinMaxScaler)"),
    (make_pipeline(MinMaxScaler(clip=True), mlp("tanh")),
     "cannot convert MinMaxScaler with clip=True: clipping is not affine"),
])
def test_refuses_by_name(model, message):
    X, Y = data()
    fit(model, np.abs(X) + 1.0, np.abs(Y) + 1.0)
    with pytest.raises(ValueError) as e:
        qennrt.from_sklearn(model)
    assert str(e.value) == message


def test_refuses_an_unfitted_regressor():
    with pytest.raises(ValueError, match="not fitted"):
        qennrt.from_sklearn(mlp("tanh"))
