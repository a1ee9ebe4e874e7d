"""Converters from PyTorch and scikit-learn models into qennrt networks.

qennrt.from_torch, qennrt.from_sklearn and qennrt.set_recurrent_state call
into this module; it builds the networks through qennrt's own classes, the
way a host builds them by hand:

  layer 0        the input layer (identity)
  layer 1        a constant one-PE layer holding 1.0, when any layer has a
                 bias: it feeds every layer that needs one
  layers 2, ...  one layer per affine map of the model, with the activation
                 that follows it (identity when none does); an
                 activation of an activation takes a corresponding
                 connection, one weight a PE; a recurrent layer also feeds
                 itself

Weights are copied as float64 (float32 parameters widen exactly). Every
connection has weight depth 6, so every derivative slot is its own.
Scalers become the network's input and output scaling. Anything the
converters cannot represent raises ValueError naming it; nothing is
converted half.
"""

import numpy as np

import qennrt

_DEPTH = 6


class _Stage:
    """One layer to build: net = W x + b (+ R h), then the activation."""

    def __init__(self, W, b, kind="identity", R=None, diagonal=False):
        # diagonal: W is one weight a PE (a corresponding connection).
        self.W = np.array(W, dtype=np.float64)
        self.diagonal = diagonal
        self.b = None if b is None else np.array(b, dtype=np.float64)
        self.kind = kind
        self.R = None if R is None else np.array(R, dtype=np.float64)


def _layer(kind, n):
    return {
        "identity": qennrt.Layer,
        "tanh": qennrt.TanhLayer,
        "sigmoid": qennrt.SigmoidLayer,
        "relu": qennrt.ReluLayer,
    }[kind](n)


def _build(inputs, stages, in_scale=None, out_scale=None, tags=None):
    net = qennrt.Network()
    net.append(qennrt.Layer(inputs))
    with_bias = any(s.b is not None and np.any(s.b != 0.0) for s in stages)
    if with_bias:
        bias = qennrt.Layer(1)
        bias.constant = True
        bias.net_input[0] = 1.0
        bias.activation[0] = 1.0
        net.append(bias)
    previous = 0
    for s in stages:
        if s.diagonal:
            i = net.append(_layer(s.kind, s.W.size))
            net.connect(i, previous, depth=_DEPTH, scheme="corresponding")
            net.set_weights(i, previous, s.W.reshape(1, -1))
        else:
            i = net.append(_layer(s.kind, s.W.shape[0]))
            net.connect(i, previous, depth=_DEPTH)
            net.set_weights(i, previous, s.W)
        if s.b is not None and np.any(s.b != 0.0):
            net.connect(i, 1, depth=_DEPTH)
            net.set_weights(i, 1, s.b.reshape(-1, 1))
        if s.R is not None:
            net.connect(i, i, depth=_DEPTH)
            net.set_weights(i, i, s.R)
        previous = i
    if in_scale is not None:
        net.set_input_scaling(in_scale[0], in_scale[1])
    if out_scale is not None:
        net.set_output_scaling(out_scale[0], out_scale[1])
    if tags:
        net.tags = list(tags)
    return net


def _refuse(what, names):
    raise ValueError("cannot convert %s: %s" % (what, "; ".join(names)))


# PyTorch ---------------------------------------------------------------


def _params(t):
    return t.detach().cpu().to(dtype=__import__("torch").float64).numpy()


def from_torch(module, head=None):
    import torch.nn as nn

    if isinstance(module, nn.RNN):
        return _from_torch_rnn(module, head)
    if head is not None:
        raise ValueError("a second argument (the Linear head) follows an nn.RNN only, not %s"
                         % type(module).__name__)
    if not isinstance(module, nn.Sequential):
        raise ValueError("cannot convert %s: only nn.Sequential and nn.RNN convert"
                         % type(module).__name__)
    children = list(module.named_children())
    bad = ["%s (%s)" % (name, type(c).__name__) for name, c in children
           if not isinstance(c, (nn.Linear, nn.Tanh, nn.Sigmoid, nn.ReLU, nn.Identity, nn.Dropout))]
    if bad:
        _refuse("nn.Sequential", ["%s is not supported" % b for b in bad])

    kinds = {nn.Tanh: "tanh", nn.Sigmoid: "sigmoid", nn.ReLU: "relu"}
    stages = []
    width = None  # the width of the data after the children so far
    open_stage = False  # the last stage has no activation yet
    for name, c in children:
        if isinstance(c, nn.Linear):
            if width is not None and c.in_features != width:
                raise ValueError("cannot convert nn.Sequential: %s takes %d features, gets %d"
                                 % (name, c.in_features, width))
            b = None if c.bias is None else _params(c.bias)
            stages.append(_Stage(_params(c.weight), b))
            width = c.out_features
            open_stage = True
        elif isinstance(c, tuple(kinds)):
            kind = kinds[type(c)]
            if width is None:
                raise ValueError("cannot convert nn.Sequential: an activation before the first "
                                 "Linear leaves the input width unknown")
            if not open_stage:
                # An activation of an activation: a layer of its own.
                stages.append(_Stage(np.ones(width), None, diagonal=True))
            stages[-1].kind = kind
            open_stage = False
    if not stages:
        raise ValueError("cannot convert nn.Sequential: it has no Linear")
    return _build(stages[0].W.shape[1], stages)


def _from_torch_rnn(rnn, head):
    import torch.nn as nn

    problems = []
    if rnn.nonlinearity != "tanh":
        problems.append("nonlinearity %r is not supported (tanh only)" % rnn.nonlinearity)
    if rnn.bidirectional:
        problems.append("bidirectional is not supported")
    if head is not None and not isinstance(head, nn.Linear):
        problems.append("the head is %s, not nn.Linear" % type(head).__name__)
    if head is not None and isinstance(head, nn.Linear) and head.in_features != rnn.hidden_size:
        problems.append("the head takes %d features, the RNN gives %d"
                        % (head.in_features, rnn.hidden_size))
    if problems:
        _refuse("nn.RNN", problems)
    stages = []
    for k in range(rnn.num_layers):
        W = _params(getattr(rnn, "weight_ih_l%d" % k))
        R = _params(getattr(rnn, "weight_hh_l%d" % k))
        b = None
        if rnn.bias:
            b = _params(getattr(rnn, "bias_ih_l%d" % k)) + _params(getattr(rnn, "bias_hh_l%d" % k))
        stages.append(_Stage(W, b, "tanh", R))
    if head is not None:
        b = None if head.bias is None else _params(head.bias)
        stages.append(_Stage(_params(head.weight), b))
    return _build(rnn.input_size, stages)


def set_recurrent_state(net, state, sequence=0):
    recurrent = [i for i in range(len(net)) if (i, i) in net.connections]
    if state is None:
        state = [np.zeros(net[i].source_dim) for i in recurrent]
    pairs = []
    if len(state) and isinstance(state[0], tuple):
        pairs = [(int(i), np.asarray(rows, dtype=np.float64)) for i, rows in state]
    else:
        if len(state) != len(recurrent):
            raise ValueError("the network has %d self-fed layers, the state %d rows"
                             % (len(recurrent), len(state)))
        pairs = list(zip(recurrent, [np.asarray(s, dtype=np.float64) for s in state]))
    for i, rows in pairs:
        if i not in recurrent:
            raise ValueError("layer %d does not feed itself" % i)
        row = rows[sequence] if rows.ndim == 2 else rows
        if row.shape != (net[i].source_dim,):
            raise ValueError("layer %d has %d PEs, the state row %d values"
                             % (i, net[i].source_dim, row.size))
        net[i].activation[:] = row


# scikit-learn ------------------------------------------------------------


def _scaler(step):
    """The scaler as z = x * mult + bias, or None for another estimator."""
    from sklearn.preprocessing import MinMaxScaler, StandardScaler

    if isinstance(step, StandardScaler):
        n = step.n_features_in_
        scale = np.ones(n) if step.scale_ is None else np.asarray(step.scale_, dtype=np.float64)
        mean = np.zeros(n) if step.mean_ is None else np.asarray(step.mean_, dtype=np.float64)
        return 1.0 / scale, -mean / scale
    if isinstance(step, MinMaxScaler):
        if getattr(step, "clip", False):
            raise ValueError("cannot convert MinMaxScaler with clip=True: clipping is not affine")
        return np.asarray(step.scale_, dtype=np.float64), np.asarray(step.min_, dtype=np.float64)
    return None


def _compose(first, second):
    """(x * m1 + b1) * m2 + b2 as one pair."""
    if first is None:
        return second
    return first[0] * second[0], first[1] * second[0] + second[1]


def from_sklearn(estimator):
    from sklearn.compose import TransformedTargetRegressor
    from sklearn.neural_network import MLPRegressor
    from sklearn.pipeline import Pipeline

    out_scale = None
    model = estimator
    if isinstance(model, TransformedTargetRegressor):
        if not hasattr(model, "regressor_"):
            raise ValueError("cannot convert TransformedTargetRegressor: it is not fitted")
        t = model.transformer_
        pair = _scaler(t)
        if pair is None:
            _refuse("TransformedTargetRegressor", ["the target transformer %s is not supported "
                                                   "(StandardScaler or MinMaxScaler)"
                                                   % type(t).__name__])
        # predict returns inverse_transform(z): z = y * m + b, so y = (z - b) / m.
        out_scale = pair
        model = model.regressor_

    in_scale = None
    if isinstance(model, Pipeline):
        steps = [s for _, s in model.steps if s is not None and s != "passthrough"]
        bad = ["%s (%s)" % (name, type(s).__name__) for name, s in model.steps[:-1]
               if s is not None and s != "passthrough" and _scaler(s) is None]
        final = steps[-1] if steps else None
        if not isinstance(final, MLPRegressor):
            bad.append("the last step %s is not an MLPRegressor" % type(final).__name__)
        if bad:
            _refuse("Pipeline", ["%s is not supported" % b if "(" in b else b for b in bad])
        for s in steps[:-1]:
            in_scale = _compose(in_scale, _scaler(s))
        tags_from = model.steps[0][1]
        model = final
    else:
        tags_from = model
    if not isinstance(model, MLPRegressor):
        raise ValueError("cannot convert %s: MLPRegressor, alone, in a Pipeline or in a "
                         "TransformedTargetRegressor, converts" % type(model).__name__)
    if not hasattr(model, "coefs_"):
        raise ValueError("cannot convert MLPRegressor: it is not fitted")
    kinds = {"identity": "identity", "logistic": "sigmoid", "tanh": "tanh", "relu": "relu"}
    if model.activation not in kinds:
        raise ValueError("cannot convert MLPRegressor: activation %r is not supported"
                         % model.activation)
    stages = []
    last = len(model.coefs_) - 1
    for k, (W, b) in enumerate(zip(model.coefs_, model.intercepts_)):
        kind = "identity" if k == last else kinds[model.activation]
        stages.append(_Stage(np.asarray(W, dtype=np.float64).T, b, kind))
    tags = None
    names = getattr(estimator, "feature_names_in_", None)
    if names is None:
        names = getattr(tags_from, "feature_names_in_", None)
    if names is not None:
        tags = [str(n) for n in names]
    return _build(model.coefs_[0].shape[0], stages, in_scale, out_scale, tags)
