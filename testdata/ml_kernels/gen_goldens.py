#!/usr/bin/python3
"""Writes the golden files of the model kernels' tests.

Run once with Debian's interpreter, numpy and PyTorch (python3-torch):
    /usr/bin/python3 testdata/ml_kernels/gen_goldens.py
The outputs are committed beside this script; the tests need no Python.

File format (little-endian): b"KVG1", uint32 record count, then per record
uint32 name length, the name (UTF-8), uint32 rank, int64 dims[rank] and the
float32 values. Records are grouped by case: "<case>/<tensor>". Each case
has a "params" vector whose layout is described by the family's writer and
decoded by platform/ml/kernels/kernels_golden_test.cpp.
"""
import os
import struct

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
torch.manual_seed(7)
RNG = np.random.default_rng(7)

PAD = {"valid": 0, "same": 1, "same_lower": 2, "custom": 3}
ACT = {"none": 0, "relu": 1, "silu": 2, "sigmoid": 3, "tanh": 4,
       "gelu_exact": 5, "gelu_tanh": 6, "gelu_sigmoid": 7}


class Golden:
    def __init__(self, name):
        self.name = name
        self.records = []

    def add(self, case, tensor, value):
        array = np.ascontiguousarray(np.asarray(value, dtype=np.float32))
        self.records.append((f"{case}/{tensor}", array))

    def write(self):
        path = os.path.join(HERE, self.name + ".bin")
        with open(path, "wb") as f:
            f.write(b"KVG1")
            f.write(struct.pack("<I", len(self.records)))
            for name, array in self.records:
                encoded = name.encode()
                f.write(struct.pack("<I", len(encoded)))
                f.write(encoded)
                f.write(struct.pack("<I", array.ndim))
                f.write(struct.pack(f"<{array.ndim}q", *array.shape))
                f.write(array.astype("<f4").tobytes())
        print(path, len(self.records), "records")


def rand(*shape, scale=1.0):
    return (RNG.standard_normal(shape) * scale).astype(np.float32)


def t(a):
    return torch.from_numpy(np.ascontiguousarray(a))


def same_pads(size, kernel, stride, dilation, lower):
    out = -(-size // stride)
    total = max((out - 1) * stride + (kernel - 1) * dilation + 1 - size, 0)
    begin = (total + 1) // 2 if lower else total // 2
    return begin, total - begin


def activation(y, name):
    y = torch.as_tensor(y, dtype=torch.float64)
    if name == "none":
        r = y
    elif name == "relu":
        r = F.relu(y)
    elif name == "silu":
        r = F.silu(y)
    elif name == "sigmoid":
        r = torch.sigmoid(y)
    elif name == "tanh":
        r = torch.tanh(y)
    elif name == "gelu_exact":
        r = F.gelu(y)
    elif name == "gelu_tanh":
        r = F.gelu(y, approximate="tanh")
    elif name == "gelu_sigmoid":
        r = y * torch.sigmoid(1.702 * y)
    return r.numpy().astype(np.float32)


def half(a):
    return np.asarray(a, dtype=np.float32).astype(np.float16).astype(np.float32)


# params: groups, pad type, activation, fp16, rank, strides[rank],
# dilations[rank], pads[2 * rank]
def conv_family():
    g = Golden("conv")
    cases = [
        # name, N, Cin, Cout, spatial, kernel, strides, dilations, pad type, custom pads, groups, act
        ("basic1d", 1, 3, 5, (17,), (3,), (1,), (1,), "valid", None, 1, "none"),
        ("stride_dilation_pad1d", 2, 3, 4, (23,), (3,), (2,), (2,), "custom", (3, 1), 1, "none"),
        ("depthwise_same1d", 1, 8, 8, (23,), (5,), (1,), (1,), "same", None, 8, "none"),
        ("depthwise_multiplier1d", 1, 8, 16, (19,), (3,), (2,), (2,), "custom", (4, 4), 8, "relu"),
        ("grouped_same_lower1d", 1, 6, 4, (11,), (4,), (1,), (1,), "same_lower", None, 2, "none"),
        ("pointwise1023", 1, 17, 3, (1023,), (1,), (1,), (1,), "valid", None, 1, "gelu_tanh"),
        ("length1_same", 1, 3, 2, (1,), (3,), (1,), (1,), "same", None, 1, "none"),
        ("conv2d", 2, 3, 4, (7, 9), (3, 2), (2, 1), (1, 2), "custom", (1, 0, 2, 1), 1, "silu"),
        ("depthwise2d", 1, 4, 4, (5, 6), (3, 3), (2, 2), (1, 1), "same", None, 4, "none"),
        ("conv3d", 1, 2, 3, (4, 5, 6), (2, 3, 3), (1, 2, 1), (1, 1, 2), "same", None, 1, "none"),
        ("large_channels_fp16", 1, 64, 32, (40,), (3,), (1,), (1,), "same", None, 1, "none"),
    ]
    for name, n, cin, cout, spatial, kernel, strides, dil, ptype, pads, groups, act in cases:
        fp16 = name.endswith("fp16")
        rank = len(spatial)
        x = rand(n, cin, *spatial)
        w = rand(cout, cin // groups, *kernel, scale=1.0 / np.sqrt(cin // groups * np.prod(kernel)))
        b = rand(cout)
        if fp16:
            x, w, b = half(x), half(w), half(b)
        if ptype == "custom":
            pad_pairs = [(pads[2 * i], pads[2 * i + 1]) for i in range(rank)]
        elif ptype == "valid":
            pad_pairs = [(0, 0)] * rank
        else:
            pad_pairs = [same_pads(spatial[i], kernel[i], strides[i], dil[i], ptype == "same_lower")
                         for i in range(rank)]
        torch_pad = []
        for begin, end in reversed(pad_pairs):
            torch_pad += [begin, end]
        xp = F.pad(t(x).double(), torch_pad)
        fn = {1: F.conv1d, 2: F.conv2d, 3: F.conv3d}[rank]
        y = fn(xp, t(w).double(), t(b).double(), stride=strides, dilation=dil, groups=groups)
        y = activation(y, act)
        if fp16:
            y = half(y)
        flat_pads = [p for pair in pad_pairs for p in pair] if ptype == "custom" else [0] * (2 * rank)
        params = [groups, PAD[ptype], ACT[act], 1 if fp16 else 0, rank, *strides, *dil, *flat_pads]
        for key, value in (("x", x), ("w", w), ("b", b), ("params", params), ("y", y)):
            g.add(name, key, value)
    g.write()


# params: groups, pad type, activation, rank, strides, dilations, pads[2 * rank],
# output spatial[rank], output shape given (1 where the case needs PyTorch's output_padding)
def conv_transpose_family():
    g = Golden("conv_transpose")
    cases = [
        # name, N, Cin, Cout, spatial, kernel, strides, dilations, pad type, pads, output padding, groups
        ("stride_output_padding1d", 1, 4, 3, (7,), (3,), (2,), (1,), "custom", (1,), (1,), 1),
        ("groups_dilation1d", 2, 4, 6, (5,), (4,), (3,), (2,), "valid", (0,), (0,), 2),
        ("depthwise1d", 1, 4, 4, (9,), (5,), (2,), (1,), "custom", (2,), (0,), 4),
        ("same1d", 1, 3, 2, (6,), (4,), (2,), (1,), "same", (0,), (0,), 1),
        ("conv2d", 1, 3, 2, (4, 5), (3, 3), (2, 2), (1, 1), "custom", (1, 1), (1, 0), 1),
        ("length1", 1, 2, 3, (1,), (3,), (2,), (1,), "valid", (0,), (0,), 1),
    ]
    for name, n, cin, cout, spatial, kernel, strides, dil, ptype, pads, outpad, groups in cases:
        rank = len(spatial)
        x = rand(n, cin, *spatial)
        w = rand(cin, cout // groups, *kernel, scale=0.5)
        b = rand(cout)
        fn = {1: F.conv_transpose1d, 2: F.conv_transpose2d}[rank]
        if ptype == "same":
            full = fn(t(x).double(), t(w).double(), t(b).double(), stride=strides, dilation=dil,
                      groups=groups)
            out = [spatial[i] * strides[i] for i in range(rank)]
            begins = []
            for i in range(rank):
                total = max(full.shape[2 + i] - out[i], 0)
                begins.append(total // 2)
            y = full[:, :, begins[0]:begins[0] + out[0]]
            flat_pads = [0] * (2 * rank)
        else:
            y = fn(t(x).double(), t(w).double(), t(b).double(), stride=strides, padding=pads,
                   output_padding=outpad, dilation=dil, groups=groups)
            flat_pads = [p for p in pads for _ in (0, 1)]
        y = y.numpy()
        out_spatial = list(y.shape[2:])
        params = [groups, PAD[ptype], ACT["none"], rank, *strides, *dil, *flat_pads, *out_spatial,
                  int(any(outpad))]
        for key, value in (("x", x), ("w", w), ("b", b), ("params", params), ("y", y)):
            g.add(name, key, value)
    g.write()


def reorder_lstm(m):
    # PyTorch stacks gates as (input, forget, cell, output); ours (input, forget, output, cell).
    i, f, c, o = np.split(m, 4, axis=0)
    return np.concatenate([i, f, o, c], axis=0)


def reorder_gru(m):
    # PyTorch stacks gates as (reset, update, new); ours (update, reset, output).
    r, z, n = np.split(m, 3, axis=0)
    return np.concatenate([z, r, n], axis=0)


def torch_layer_weights(layer, suffix):
    return [getattr(layer, f"{k}_l0{suffix}").detach().numpy().astype(np.float32)
            for k in ("weight_ih", "weight_hh", "bias_ih", "bias_hh")]


# params: kind (0 lstm, 1 gru, 2 rnn), direction (0 forward, 1 reverse, 2 bidirectional),
# output_sequence, hidden, has initial states, activation (rnn: 0 tanh, 1 relu), reset_after,
# clip (0 = none), has peephole
def recurrent_family():
    g = Golden("recurrent")

    def emit(name, params, x, h0, c0, weights, out, hn, cn):
        g.add(name, "params", params)
        g.add(name, "x", x)
        if h0 is not None:
            g.add(name, "h0", h0)
        if c0 is not None:
            g.add(name, "c0", c0)
        for key, value in weights.items():
            g.add(name, key, value)
        g.add(name, "output", out)
        g.add(name, "h", hn)
        if cn is not None:
            g.add(name, "c", cn)

    def to_ours(state, directions):
        # [D, B, H] -> [B, D * H]
        return np.concatenate([state[d] for d in range(directions)], axis=1)

    lstm_cases = [
        # name, seq, batch, input, hidden, direction, output_sequence, initial
        ("lstm_forward", 5, 2, 3, 4, "forward", True, True),
        ("lstm_bidirectional", 4, 1, 3, 5, "bidirectional", True, False),
        ("lstm_step", 1, 3, 17, 8, "forward", False, True),
        ("lstm_reverse", 6, 2, 4, 3, "reverse", True, True),
        ("lstm_bidirectional_last", 3, 2, 2, 4, "bidirectional", False, True),
    ]
    for name, seq, batch, inp, hidden, direction, out_seq, initial in lstm_cases:
        bi = direction == "bidirectional"
        dirs = 2 if bi else 1
        layer = torch.nn.LSTM(inp, hidden, bidirectional=bi)
        x = rand(seq, batch, inp)
        h0 = rand(dirs, batch, hidden) if initial else np.zeros((dirs, batch, hidden), np.float32)
        c0 = rand(dirs, batch, hidden) if initial else np.zeros((dirs, batch, hidden), np.float32)
        xin = x[::-1].copy() if direction == "reverse" else x
        with torch.no_grad():
            out, (hn, cn) = layer(t(xin), (t(h0), t(c0)))
        out = out.numpy()
        if direction == "reverse":
            out = out[::-1].copy()
        if not out_seq:
            out = to_ours(hn.numpy(), dirs)[None]
        weights = {}
        for d, suffix in enumerate(["", "_reverse"][:dirs]):
            wih, whh, bih, bhh = torch_layer_weights(layer, suffix)
            prefix = "fw" if d == 0 else "bw"
            weights[prefix + "_wih"] = reorder_lstm(wih)
            weights[prefix + "_whh"] = reorder_lstm(whh)
            weights[prefix + "_b"] = reorder_lstm(bih + bhh)
        params = [0, {"forward": 0, "reverse": 1, "bidirectional": 2}[direction], int(out_seq),
                  hidden, int(initial), 0, 0, 0, 0]
        emit(name, params, x, to_ours(h0, dirs) if initial else None,
             to_ours(c0, dirs) if initial else None, weights, out, to_ours(hn.numpy(), dirs),
             to_ours(cn.numpy(), dirs))

    # Peephole and cell clipping have no PyTorch layer: a float64 numpy loop.
    seq, batch, inp, hidden, clip = 4, 2, 3, 5, 0.7
    x = rand(seq, batch, inp)
    wih, whh = rand(4 * hidden, inp), rand(4 * hidden, hidden)
    b, peep = rand(4 * hidden), rand(3 * hidden)
    sig = lambda v: 1 / (1 + np.exp(-v))
    h = np.zeros((batch, hidden))
    c = np.zeros((batch, hidden))
    outs = []
    for step in range(seq):
        gates = x[step] @ wih.T.astype(np.float64) + h @ whh.T.astype(np.float64) + b
        gi, gf, go, gz = np.split(gates, 4, axis=1)
        i = sig(gi + peep[:hidden] * c)
        f = sig(gf + peep[hidden:2 * hidden] * c)
        c = np.clip(f * c + i * np.tanh(gz), -clip, clip)
        o = sig(go + peep[2 * hidden:] * c)
        h = o * np.tanh(c)
        outs.append(h)
    emit("lstm_peephole_clip", [0, 0, 1, hidden, 0, 0, 0, clip, 1], x, None, None,
         {"fw_wih": wih, "fw_whh": whh, "fw_b": b, "fw_peephole": peep}, np.stack(outs), h, c)

    gru_cases = [
        ("gru_forward", 5, 2, 3, 4, "forward", True, True),
        ("gru_bidirectional", 3, 2, 4, 3, "bidirectional", True, True),
        ("gru_step", 1, 1, 7, 6, "forward", False, False),
    ]
    for name, seq, batch, inp, hidden, direction, out_seq, initial in gru_cases:
        bi = direction == "bidirectional"
        dirs = 2 if bi else 1
        layer = torch.nn.GRU(inp, hidden, bidirectional=bi)
        x = rand(seq, batch, inp)
        h0 = rand(dirs, batch, hidden) if initial else np.zeros((dirs, batch, hidden), np.float32)
        with torch.no_grad():
            out, hn = layer(t(x), t(h0))
        out = out.numpy()
        if not out_seq:
            out = to_ours(hn.numpy(), dirs)[None]
        weights = {}
        for d, suffix in enumerate(["", "_reverse"][:dirs]):
            wih, whh, bih, bhh = torch_layer_weights(layer, suffix)
            prefix = "fw" if d == 0 else "bw"
            weights[prefix + "_wih"] = reorder_gru(wih)
            weights[prefix + "_whh"] = reorder_gru(whh)
            weights[prefix + "_ib"] = reorder_gru(bih)
            weights[prefix + "_b"] = reorder_gru(bhh)
        params = [1, {"forward": 0, "reverse": 1, "bidirectional": 2}[direction], int(out_seq),
                  hidden, int(initial), 0, 1, 0, 0]
        emit(name, params, x, to_ours(h0, dirs) if initial else None, None, weights, out,
             to_ours(hn.numpy(), dirs), None)

    # The reset gate applied to the product without its bias: numpy.
    seq, batch, inp, hidden = 4, 2, 3, 4
    x = rand(seq, batch, inp)
    wih, whh, b = rand(3 * hidden, inp), rand(3 * hidden, hidden), rand(3 * hidden)
    h = np.zeros((batch, hidden))
    outs = []
    for step in range(seq):
        xs = x[step] @ wih.T.astype(np.float64)
        hs = h @ whh.T.astype(np.float64)
        z = sig(xs[:, :hidden] + hs[:, :hidden] + b[:hidden])
        r = sig(xs[:, hidden:2 * hidden] + hs[:, hidden:2 * hidden] + b[hidden:2 * hidden])
        o = np.tanh(xs[:, 2 * hidden:] + r * hs[:, 2 * hidden:] + b[2 * hidden:])
        h = (1 - z) * o + z * h
        outs.append(h)
    emit("gru_reset_before", [1, 0, 1, hidden, 0, 0, 0, 0, 0], x, None, None,
         {"fw_wih": wih, "fw_whh": whh, "fw_b": b}, np.stack(outs), h, None)

    for name, nonlinearity, direction in (("rnn_tanh", "tanh", "forward"),
                                          ("rnn_relu_bidirectional", "relu", "bidirectional")):
        bi = direction == "bidirectional"
        dirs = 2 if bi else 1
        seq, batch, inp, hidden = 4, 2, 3, 5
        layer = torch.nn.RNN(inp, hidden, nonlinearity=nonlinearity, bidirectional=bi)
        x = rand(seq, batch, inp)
        h0 = rand(dirs, batch, hidden)
        with torch.no_grad():
            out, hn = layer(t(x), t(h0))
        weights = {}
        for d, suffix in enumerate(["", "_reverse"][:dirs]):
            wih, whh, bih, bhh = torch_layer_weights(layer, suffix)
            prefix = "fw" if d == 0 else "bw"
            weights[prefix + "_wih"] = wih
            weights[prefix + "_whh"] = whh
            weights[prefix + "_b"] = bih + bhh
        params = [2, 2 if bi else 0, 1, hidden, 1, 0 if nonlinearity == "tanh" else 1, 0, 0, 0]
        emit(name, params, x, to_ours(h0, dirs), None, weights, out.numpy(),
             to_ours(hn.numpy(), dirs), None)
    g.write()


def activation_family():
    g = Golden("activation")
    x = np.concatenate([np.linspace(-12, 12, 1001, dtype=np.float32),
                        np.array([0.0, 1e-4, -1e-4, 30.0, -30.0, 90.0, -90.0], np.float32)])
    g.add("all", "x", x)
    for name, code in ACT.items():
        g.add("all", name, activation(x, name))
    g.write()


def normalization_family():
    g = Golden("normalization")
    x = rand(2, 3, 17)
    mean, var, gamma, beta = rand(3), np.abs(rand(3)) + 0.1, rand(3), rand(3)
    y = F.batch_norm(t(x).double(), t(mean).double(), t(var).double(), t(gamma).double(),
                     t(beta).double(), False, 0.0, 1e-5)
    for key, value in (("x", x), ("mean", mean), ("variance", var), ("gamma", gamma),
                       ("beta", beta), ("y", y.numpy()), ("params", [1e-5])):
        g.add("batch_norm", key, value)

    x = rand(2, 4, 3, 5, scale=3.0) + 2.0
    gamma, beta = rand(4), rand(4)
    y = F.instance_norm(t(x).double(), weight=t(gamma).double(), bias=t(beta).double(), eps=1e-5)
    for key, value in (("x", x), ("gamma", gamma), ("beta", beta), ("y", y.numpy()),
                       ("params", [1e-5])):
        g.add("instance_norm", key, value)

    # layer_norm params: epsilon, axes...
    x = rand(3, 4, 1023, scale=2.0) + 5.0
    gamma, beta = rand(1023), rand(1023)
    y = F.layer_norm(t(x).double(), (1023,), t(gamma).double(), t(beta).double(), 1e-5)
    for key, value in (("x", x), ("gamma", gamma), ("beta", beta), ("y", y.numpy()),
                       ("params", [1e-5, -1])):
        g.add("layer_norm_last", key, value)
    x = rand(2, 3, 5)
    gamma, beta = rand(3, 5), rand(3, 5)
    y = F.layer_norm(t(x).double(), (3, 5), t(gamma).double(), t(beta).double(), 1e-3)
    for key, value in (("x", x), ("gamma", gamma), ("beta", beta), ("y", y.numpy()),
                       ("params", [1e-3, 1, 2])):
        g.add("layer_norm_two", key, value)
    # Axes 0 and 2 of [4, 3, 6]: the normalised set is not trailing.
    x = rand(4, 3, 6)
    gamma, beta = rand(4, 6), rand(4, 6)
    xd = x.astype(np.float64)
    m = xd.mean(axis=(0, 2), keepdims=True)
    v = ((xd - m) ** 2).mean(axis=(0, 2), keepdims=True)
    y = (xd - m) / np.sqrt(v + 1e-5) * gamma[:, None, :] + beta[:, None, :]
    for key, value in (("x", x), ("gamma", gamma), ("beta", beta), ("y", y),
                       ("params", [1e-5, 2, 0])):
        g.add("layer_norm_inner", key, value)

    # l2_norm: last three dimensions
    x = rand(2, 3, 4, 5)
    xd = x.astype(np.float64).reshape(2, -1)
    y = (xd / np.sqrt((xd ** 2).sum(axis=1, keepdims=True) + 1e-6)).reshape(x.shape)
    for key, value in (("x", x), ("y", y), ("params", [1e-6])):
        g.add("l2_norm", key, value)

    # local_response_norm params: size, alpha, beta, k
    for name, size in (("lrn_odd", 3), ("lrn_even", 4)):
        x = rand(2, 7, 5)
        y = F.local_response_norm(t(x).double(), size, alpha=0.01, beta=0.75, k=1.5)
        for key, value in (("x", x), ("y", y.numpy()), ("params", [size, 0.01, 0.75, 1.5])):
            g.add(name, key, value)
    g.write()


# params: kind (0 avg, 1 max, 2 l2), rank, exclude padding, ceil mode, kernel[rank], strides[rank], pads[2*rank]
def pooling_family():
    g = Golden("pooling")
    cases = [
        ("avg_include_pad_ceil", 0, (17,), (3,), (2,), (1,), False, True),
        ("avg_exclude_pad", 0, (6, 7), (3, 3), (2, 2), (1, 1), True, False),
        ("avg_include_pad2d_ceil", 0, (6, 7), (2, 3), (2, 2), (1, 1), False, True),
        ("max_ceil", 1, (6, 7), (3, 2), (2, 2), (1, 0), False, True),
        ("max1d", 1, (1023,), (5,), (3,), (2,), False, False),
        ("l2_pad", 2, (5, 6), (2, 3), (1, 2), (1, 1), False, False),
    ]
    for name, kind, spatial, kernel, strides, pads, exclude, ceil in cases:
        rank = len(spatial)
        x = rand(2, 3, *spatial)
        xt = t(x).double()
        if kind == 0:
            fn = {1: F.avg_pool1d, 2: F.avg_pool2d}[rank]
            y = fn(xt, kernel, strides, pads, ceil_mode=ceil, count_include_pad=not exclude)
        elif kind == 1:
            fn = {1: F.max_pool1d, 2: F.max_pool2d}[rank]
            y = fn(xt, kernel, strides, pads, ceil_mode=ceil)
        else:
            fn = {1: F.avg_pool1d, 2: F.avg_pool2d}[rank]
            y = torch.sqrt(fn(xt * xt, kernel, strides, pads, ceil_mode=ceil,
                              count_include_pad=True) * float(np.prod(kernel)))
        params = [kind, rank, int(exclude), int(ceil), *kernel, *strides,
                  *[p for p in pads for _ in (0, 1)]]
        for key, value in (("x", x), ("y", y.numpy()), ("params", params)):
            g.add(name, key, value)
    g.write()


# params: kind (0 upsample_bilinear, 1 upsample_nearest, 2 resize_bilinear, 3 resize_nearest),
# a, b (scales or target sizes), align_corners / sampling mode code
SAMPLING = {"strict_align_corners": 0, "align_corners": 1, "default": 2, "offset_corners": 3,
            "unalign_corners": 4}


def resize_family():
    g = Golden("resize")
    x = rand(2, 3, 5, 7)
    xt = t(x).double()
    cases = [
        ("upsample_bilinear_align", 0, 2.0, 3.0, 1,
         F.interpolate(xt, scale_factor=(2.0, 3.0), mode="bilinear", align_corners=True)),
        ("upsample_bilinear_half_pixel", 0, 2.0, 1.5, 0,
         F.interpolate(xt, scale_factor=(2.0, 1.5), mode="bilinear", align_corners=False)),
        ("upsample_nearest", 1, 2.0, 3.0, 0,
         F.interpolate(xt, scale_factor=(2.0, 3.0), mode="nearest")),
        ("resize_bilinear_align", 2, 9, 4, SAMPLING["align_corners"],
         F.interpolate(xt, size=(9, 4), mode="bilinear", align_corners=True)),
        ("resize_bilinear_unalign", 2, 3, 11, SAMPLING["unalign_corners"],
         F.interpolate(xt, size=(3, 11), mode="bilinear", align_corners=False)),
        ("resize_nearest", 3, 8, 3, 0, F.interpolate(xt, size=(8, 3), mode="nearest")),
    ]
    for name, kind, a, b, mode, y in cases:
        for key, value in (("x", x), ("y", y.numpy()), ("params", [kind, a, b, mode])):
            g.add(name, key, value)
    g.write()


# params: transpose_x, transpose_y
def linear_family():
    g = Golden("linear")
    cases = [
        ("broadcast_batch", (2, 1, 3, 4), (5, 4, 6), False, False),
        ("transposes", (3, 7, 2), (3, 5, 7), True, True),
        ("vector_matrix", (17,), (17, 3), False, False),
        ("matrix_vector", (2, 3, 17), (17,), False, False),
        ("shared_right", (4, 3, 1023), (1023, 5), False, False),
    ]
    for name, xs, ys, tx, ty in cases:
        x, y = rand(*xs), rand(*ys)
        a = np.swapaxes(x, -1, -2) if tx and x.ndim > 1 else x
        b = np.swapaxes(y, -1, -2) if ty and y.ndim > 1 else y
        out = np.matmul(a.astype(np.float64), b.astype(np.float64))
        for key, value in (("x", x), ("y", y), ("out", out), ("params", [int(tx), int(ty)])):
            g.add(name, key, value)
    x, w, b = rand(2, 3, 17), rand(5, 17), rand(5)
    out = x.astype(np.float64) @ w.T.astype(np.float64) + b
    for key, value in (("x", x), ("y", w), ("b", b), ("out", out), ("params", [0, 0])):
        g.add("linear", key, value)
    a, bb = rand(2, 3, 4, 5), rand(1, 5, 4, 6)
    out = np.einsum("nchw,nwhu->nchu", a.astype(np.float64), np.broadcast_to(bb, (2, 5, 4, 6)))
    for key, value in (("x", a), ("y", bb), ("out", out), ("params", [4])):
        g.add("einsum4", key, value)
    a, bb = rand(3, 1, 5), rand(5, 4, 2)
    out = np.einsum("chw,whu->chu", np.broadcast_to(a, (3, 4, 5)).astype(np.float64), bb)
    for key, value in (("x", a), ("y", bb), ("out", out), ("params", [3])):
        g.add("einsum3", key, value)
    g.write()


# params: mask kind (0 none, 1 boolean, 2 additive)
def attention_family():
    g = Golden("attention")

    def reference(q, k, v, mask_kind, mask):
        s = q.astype(np.float64) @ np.swapaxes(k, -1, -2) / np.sqrt(q.shape[-1])
        if mask_kind == 1:
            s = np.where(mask != 0, s, -np.inf)
        elif mask_kind == 2:
            s = s + mask
        s = s - s.max(axis=-1, keepdims=True)
        e = np.exp(s)
        return (e / e.sum(axis=-1, keepdims=True)) @ v

    cases = [
        ("causal_bool", (2, 3, 17, 8), 17, 1),
        ("additive_broadcast", (2, 9, 5), 11, 2),
        ("single_query", (4, 1, 16), 7, 0),
    ]
    for name, qshape, s, kind in cases:
        q = rand(*qshape)
        k = rand(*qshape[:-2], s, qshape[-1])
        v = rand(*qshape[:-2], s, 6)
        l = qshape[-2]
        if kind == 1:
            mask = np.tril(np.ones((l, s), np.float32))
        elif kind == 2:
            mask = rand(1, l, s)
        else:
            mask = None
        out = reference(q, k, v, kind, mask)
        g.add(name, "q", q)
        g.add(name, "k", k)
        g.add(name, "v", v)
        if mask is not None:
            g.add(name, "mask", mask)
        g.add(name, "out", out)
        g.add(name, "params", [kind])
    g.write()


if __name__ == "__main__":
    conv_family()
    conv_transpose_family()
    recurrent_family()
    activation_family()
    normalization_family()
    pooling_family()
    resize_family()
    linear_family()
    attention_family()
