#!/usr/bin/python3
"""Writes the golden tables of the ML-program interpreter's operations.

Each family becomes one JSON file beside this script: a list of cases, each
naming an operation, its inputs (fed as function inputs), its other
arguments (inline literals), and the outputs numpy gives for them. The C++
test (platform/ml/program/interpreter_golden_test.cpp) builds a one-operation program per
case, runs it and compares. Run with Debian's interpreter and python3-numpy:

    /usr/bin/python3 testdata/ml_interp/gen_goldens.py

Conventions the interpreter follows, and so these oracles too: floating
values are computed in fp32 and fp16 results are rounded to nearest even
once, when stored; integers wrap; float-to-integer casts truncate toward zero
and saturate.
"""

import json
import math
import os

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
RNG = np.random.default_rng(20240611)

DTYPES = {
    np.dtype(np.float16): "fp16",
    np.dtype(np.float32): "fp32",
    np.dtype(np.int8): "int8",
    np.dtype(np.uint8): "uint8",
    np.dtype(np.int16): "int16",
    np.dtype(np.int32): "int32",
    np.dtype(np.int64): "int64",
    np.dtype(np.bool_): "bool",
}


def number(v):
    if isinstance(v, (bool, np.bool_)):
        return 1 if v else 0
    if isinstance(v, (int, np.integer)):
        return int(v)
    f = float(v)
    if math.isnan(f):
        return "nan"
    if math.isinf(f):
        return "inf" if f > 0 else "-inf"
    return f


def tensor(a):
    a = np.asarray(a)
    return {"dtype": DTYPES[a.dtype], "shape": list(a.shape), "data": [number(v) for v in a.reshape(-1)]}


def f32(x):
    return np.asarray(x, dtype=np.float32)


def i32(x):
    return np.asarray(x, dtype=np.int32)


def b(x):
    return np.asarray(x, dtype=np.bool_)


def rand(*shape, lo=-2.0, hi=2.0):
    return f32(RNG.uniform(lo, hi, size=shape))


class Family:
    def __init__(self, name):
        self.name = name
        self.cases = []

    def case(self, title, op, inputs, outputs, args=None, rtol=0.0, atol=0.0, opset=None, bind=None):
        """inputs: {name: array} fed as function inputs, each passed as the
        argument of its own name unless `bind` lists the ones that are; args:
        the other arguments: arrays (literals), strings, "@name" references
        or lists of references; outputs: list of arrays."""
        entry = {
            "name": title,
            "op": op,
            "inputs": [dict(name=k, **tensor(v)) for k, v in inputs.items()],
            "args": {},
            "outputs": [tensor(o) for o in outputs],
        }
        for k in inputs if bind is None else bind:
            entry["args"][k] = "@" + k
        for k, v in (args or {}).items():
            if isinstance(v, (str, list)) and not isinstance(v, np.ndarray):
                entry["args"][k] = v
            else:
                entry["args"][k] = tensor(v)
        if rtol:
            entry["rtol"] = rtol
        if atol:
            entry["atol"] = atol
        if opset:
            entry["opset"] = opset
        self.cases.append(entry)

    def write(self):
        path = os.path.join(HERE, self.name + ".json")
        with open(path, "w", encoding="utf-8") as out:
            out.write("[\n")
            for i, c in enumerate(self.cases):
                out.write(json.dumps(c, separators=(",", ":")))
                out.write(",\n" if i + 1 < len(self.cases) else "\n")
            out.write("]\n")


def as16(a):
    return np.asarray(a, dtype=np.float32).astype(np.float16)


# ---------------------------------------------------------------- elementwise

def elementwise():
    fam = Family("elementwise")
    x = rand(2, 1, 3)
    y = rand(4, 1)
    with np.errstate(all="ignore"):
        fam.case("add broadcasts", "add", {"x": x, "y": y}, [x + y])
        s = f32(1.5)
        fam.case("add rank-0 scalar", "add", {"x": x, "y": s}, [x + s])
        e = np.zeros((0, 3), np.float32)
        fam.case("add empty", "add", {"x": e, "y": f32([1, 2, 3])}, [e + f32([1, 2, 3])])
        # fp16: the exact sum of two halves rounded once to nearest even.
        h1 = as16([1.0, 2048.0, 0.1, -3.0, 65504.0, 1e-7])
        h2 = as16([0.000977, 1.0, 0.2, 1e-3, 65504.0, 1e-7])
        fam.case("add fp16 rounds to nearest even", "add", {"x": h1, "y": h2},
                 [(h1.astype(np.float32) + h2.astype(np.float32)).astype(np.float16)])
        fam.case("mul fp16", "mul", {"x": h1, "y": h2},
                 [(h1.astype(np.float32) * h2.astype(np.float32)).astype(np.float16)])
        a = i32([2147483647, -2147483648, 7, -7, 0])
        c = i32([1, -1, 2, 2, 0])
        fam.case("add int32 wraps", "add", {"x": a, "y": c}, [a + c])
        fam.case("sub int32 wraps", "sub", {"x": a, "y": c}, [a - c])
        m8 = np.asarray([100, -100, 7, 0], np.int8)
        fam.case("mul int8 wraps", "mul", {"x": m8, "y": np.asarray([3, 3, -2, 5], np.int8)},
                 [m8 * np.asarray([3, 3, -2, 5], np.int8)])
        fam.case("sub fp32", "sub", {"x": x, "y": y}, [x - y])
        fam.case("mul fp32", "mul", {"x": x, "y": y}, [x * y])
        d = f32([1.0, -2.0, 0.5, 3.0])
        fam.case("real_div fp32", "real_div", {"x": f32([1, 2, -3, 0]), "y": d}, [f32([1, 2, -3, 0]) / d])
        fam.case("real_div int32 to fp32", "real_div", {"x": i32([7, -7, 1, 0]), "y": i32([2, 2, 3, 5])},
                 [f32([3.5, -3.5, 1.0 / 3.0, 0])], rtol=1e-7)
        num = f32([7.0, -7.0, 7.5, -7.5, 0.0, 5.0])
        den = f32([2.0, 2.0, -2.0, -2.0, 3.0, 0.0])
        fam.case("floor_div fp32", "floor_div", {"x": num, "y": den}, [np.floor_divide(num, den)])
        fam.case("mod fp32", "mod", {"x": num, "y": den}, [np.remainder(num, den)])
        ni = i32([7, -7, 7, -7, 0, 5])
        di = i32([2, 2, -2, -2, 3, 0])
        fam.case("floor_div int32", "floor_div", {"x": ni, "y": di}, [np.floor_divide(ni, di)])
        fam.case("mod int32", "mod", {"x": ni, "y": di}, [np.remainder(ni, di)])
        base = f32([2.0, 0.5, 9.0, -2.0])
        ex = f32([3.0, -1.0, 0.5, 2.0])
        fam.case("pow fp32", "pow", {"x": base, "y": ex}, [np.power(base, ex)], rtol=1e-6)
        fam.case("pow int32", "pow", {"x": i32([2, -3, 5, 1]), "y": i32([10, 3, 0, 7])},
                 [np.power(i32([2, -3, 5, 1]), i32([10, 3, 0, 7]))])
        p = f32([1.0, np.nan, -1.0, 2.0])
        q = f32([2.0, 1.0, np.nan, -2.0])
        fam.case("maximum propagates NaN", "maximum", {"x": p, "y": q}, [np.maximum(p, q)])
        fam.case("minimum propagates NaN", "minimum", {"x": p, "y": q}, [np.minimum(p, q)])
        fam.case("maximum int32 broadcasts", "maximum", {"x": i32([[1], [5]]), "y": i32([0, 3, 9])},
                 [np.maximum(i32([[1], [5]]), i32([0, 3, 9]))])
        cx = f32([[1, 2, 3], [3, 2, 1]])
        cy = f32([2, 2, 2])
        for op, fn in [("equal", np.equal), ("not_equal", np.not_equal), ("less", np.less),
                       ("less_equal", np.less_equal), ("greater", np.greater),
                       ("greater_equal", np.greater_equal)]:
            fam.case(op + " fp32", op, {"x": cx, "y": cy}, [fn(cx, cy)])
        fam.case("less int32", "less", {"x": i32([2147483647, -5]), "y": i32([2147483646, -4])},
                 [np.less(i32([2147483647, -5]), i32([2147483646, -4]))])
        bx = b([[True, True], [False, False]])
        by = b([True, False])
        for op, fn in [("logical_and", np.logical_and), ("logical_or", np.logical_or),
                       ("logical_xor", np.logical_xor)]:
            fam.case(op, op, {"x": bx, "y": by}, [fn(bx, by)])

        # Unary math, fp32 in its domain.
        u = f32([-0.9, -0.5, -0.1, 0.0, 0.3, 0.75])
        pos = f32([0.1, 0.5, 1.0, 2.5, 10.0])
        wide = f32([-3.7, -2.5, -1.5, -0.5, 0.5, 1.5, 2.5, 3.2])
        unary = [
            ("abs", wide, np.abs), ("acos", u, np.arccos), ("asin", u, np.arcsin), ("atan", wide, np.arctan),
            ("atanh", u, np.arctanh), ("ceil", wide, np.ceil), ("cos", wide, np.cos), ("cosh", wide, np.cosh),
            ("erf", wide, None), ("exp", wide, np.exp), ("exp2", wide, np.exp2), ("floor", wide, np.floor),
            ("round", wide, np.round), ("sign", wide, np.sign), ("sin", wide, np.sin), ("sinh", wide, np.sinh),
            ("sqrt", pos, np.sqrt), ("square", wide, np.square), ("tan", u, np.tan), ("tanh", wide, np.tanh),
        ]
        for op, v, fn in unary:
            if op == "erf":
                out = f32([math.erf(float(t)) for t in v])
            else:
                out = fn(v)
            fam.case(op + " fp32", op, {"x": v}, [out], rtol=2e-6, atol=1e-7)
        fam.case("log fp32 with its default epsilon", "log", {"x": pos}, [np.log(pos)], rtol=2e-6)
        fam.case("log with epsilon", "log", {"x": pos}, [np.log(pos + f32(0.5))], args={"epsilon": f32(0.5)},
                 rtol=2e-6)
        fam.case("inverse default epsilon", "inverse", {"x": pos}, [f32(1.0) / (pos + f32(1e-4))], rtol=1e-6)
        fam.case("rsqrt with epsilon", "rsqrt", {"x": pos}, [f32(1.0) / np.sqrt(pos + f32(0.25))],
                 args={"epsilon": f32(0.25)}, rtol=1e-6)
        h = as16([-2.5, -1.0, 0.0, 0.33, 1.0, 4.0])
        fam.case("exp fp16", "exp", {"x": h}, [np.exp(h.astype(np.float32)).astype(np.float16)], rtol=1e-3)
        fam.case("sqrt fp16", "sqrt", {"x": as16([0.0, 2.0, 3.0, 100.0])},
                 [np.sqrt(as16([0.0, 2.0, 3.0, 100.0]).astype(np.float32)).astype(np.float16)])
        iv = i32([-5, 0, 3, -2147483647])
        fam.case("abs int32", "abs", {"x": iv}, [np.abs(iv)])
        fam.case("sign int32", "sign", {"x": iv}, [np.sign(iv)])
        fam.case("square int16 wraps", "square", {"x": np.asarray([300, -3, 0], np.int16)},
                 [np.square(np.asarray([300, -3, 0], np.int16))])
        fam.case("clip", "clip", {"x": wide}, [np.clip(wide, f32(-1.0), f32(2.0))],
                 args={"alpha": f32(-1.0), "beta": f32(2.0)})
        fam.case("threshold", "threshold", {"x": wide}, [np.maximum(wide, f32(0.5))], args={"alpha": f32(0.5)})
        fam.case("logical_not", "logical_not", {"x": b([True, False, True])}, [b([False, True, False])])

        # cast
        cv = f32([-2.7, -0.5, 0.0, 0.5, 2.7, 3e9, -3e9, np.nan])
        sat = np.clip(np.nan_to_num(cv, nan=0.0), -2147483648.0, 2147483647.0)
        fam.case("cast fp32 to int32 truncates and saturates", "cast", {"x": cv},
                 [np.trunc(sat).astype(np.int64).clip(-2147483648, 2147483647).astype(np.int32)],
                 args={"dtype": "int32"})
        fam.case("cast fp32 to uint8 saturates", "cast", {"x": f32([-1.0, 0.9, 255.5, 300.0])},
                 [np.asarray([0, 0, 255, 255], np.uint8)], args={"dtype": "uint8"})
        fv = f32([0.1, 1.0 + 2 ** -11, 1.0 + 3 * 2 ** -11, 70000.0, 2 ** -25, -2 ** -24 * 1.5])
        fam.case("cast fp32 to fp16 rounds to nearest even", "cast", {"x": fv}, [fv.astype(np.float16)],
                 args={"dtype": "fp16"})
        fam.case("cast int32 to bool", "cast", {"x": i32([0, 3, -1])}, [b([False, True, True])],
                 args={"dtype": "bool"})
        fam.case("cast bool to fp32", "cast", {"x": b([True, False])}, [f32([1.0, 0.0])], args={"dtype": "fp32"})
        fam.case("cast int32 to int8 wraps", "cast", {"x": i32([127, 128, -129, 300])},
                 [i32([127, 128, -129, 300]).astype(np.int8)], args={"dtype": "int8"})

        # select
        cond = b([[True], [False]])
        sa = rand(2, 3)
        sb = f32([10.0, 20.0, 30.0])
        fam.case("select broadcasts", "select", {"cond": cond, "a": sa, "b": sb}, [np.where(cond, sa, sb)])
        fam.case("select int32", "select", {"cond": b([True, False, True]), "a": i32([1, 2, 3]), "b": i32([-1, -2, -3])},
                 [i32([1, -2, 3])])
    fam.write()


# ---------------------------------------------------------------- activations

def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x.astype(np.float64)))


def activation():
    fam = Family("activation")
    x = rand(2, 3, 4, lo=-4, hi=4)
    xd = x.astype(np.float64)
    tol = dict(rtol=2e-5, atol=2e-6)
    fam.case("relu", "relu", {"x": x}, [np.maximum(x, 0)])
    fam.case("relu fp16", "relu", {"x": as16(x)}, [np.maximum(as16(x), 0)])
    fam.case("relu6", "relu6", {"x": x * 3}, [np.clip(x * 3, 0, 6)])
    fam.case("leaky_relu", "leaky_relu", {"x": x}, [np.where(x >= 0, x, f32(0.2) * x)], args={"alpha": f32(0.2)})
    fam.case("elu", "elu", {"x": x}, [f32(np.where(xd > 0, xd, 0.5 * (np.exp(xd) - 1)))],
             args={"alpha": f32(0.5)}, **tol)
    erf = np.vectorize(math.erf)
    fam.case("gelu exact", "gelu", {"x": x}, [f32(0.5 * xd * (1 + erf(xd / math.sqrt(2))))], **tol)
    fam.case("gelu tanh", "gelu", {"x": x},
             [f32(0.5 * xd * (1 + np.tanh(math.sqrt(2 / math.pi) * (xd + 0.044715 * xd ** 3))))],
             args={"mode": "TANH_APPROXIMATION"}, **tol)
    fam.case("gelu sigmoid", "gelu", {"x": x}, [f32(xd * sigmoid(1.702 * xd))], args={"mode": "SIGMOID_APPROXIMATION"},
             **tol)
    fam.case("sigmoid", "sigmoid", {"x": x}, [f32(sigmoid(xd))], **tol)
    fam.case("sigmoid fp16", "sigmoid", {"x": as16(x)}, [sigmoid(as16(x).astype(np.float32)).astype(np.float16)],
             rtol=1e-3)
    fam.case("sigmoid_hard", "sigmoid_hard", {"x": x}, [np.clip(f32(0.25) * x + f32(0.4), 0, 1)],
             args={"alpha": f32(0.25), "beta": f32(0.4)}, **tol)
    fam.case("silu", "silu", {"x": x}, [f32(xd * sigmoid(xd))], **tol)
    fam.case("tanh", "tanh", {"x": x}, [np.tanh(x)], **tol)
    fam.case("softplus", "softplus", {"x": x}, [f32(np.logaddexp(0, xd))], **tol)
    fam.case("softsign", "softsign", {"x": x}, [x / (1 + np.abs(x))], **tol)
    fam.case("scaled_tanh", "scaled_tanh", {"x": x}, [f32(2.0 * np.tanh(0.5 * xd))],
             args={"alpha": f32(2.0), "beta": f32(0.5)}, **tol)
    fam.case("clamped_relu", "clamped_relu", {"x": x}, [np.minimum(f32(1.5), np.where(x >= 0, x, f32(0.1) * x))],
             args={"alpha": f32(0.1), "beta": f32(1.5)}, **tol)
    fam.case("linear_activation", "linear_activation", {"x": x}, [f32(2.0) * x + f32(-1.0)],
             args={"alpha": f32(2.0), "beta": f32(-1.0)})
    fam.case("thresholded_relu", "thresholded_relu", {"x": x}, [np.where(x > 1.0, x, 0).astype(np.float32)],
             args={"alpha": f32(1.0)})
    alpha = f32([0.1, 0.2, 0.3])
    fam.case("prelu per channel", "prelu", {"x": x}, [np.where(x >= 0, x, alpha[None, :, None] * x)],
             args={"alpha": alpha}, **tol)
    beta = f32([1.0, 2.0, 0.5])
    fam.case("softplus_parametric", "softplus_parametric", {"x": x},
             [f32(alpha[None, :, None] * np.logaddexp(0, beta[None, :, None] * xd))],
             args={"alpha": alpha, "beta": beta}, **tol)

    def softmax(v, axis):
        v = v.astype(np.float64)
        e = np.exp(v - v.max(axis=axis, keepdims=True))
        return e / e.sum(axis=axis, keepdims=True)

    fam.case("softmax last axis", "softmax", {"x": x}, [f32(softmax(x, -1))], **tol)
    fam.case("softmax axis 1", "softmax", {"x": x}, [f32(softmax(x, 1))], args={"axis": i32(1)}, **tol)
    fam.case("softmax negative axis", "softmax", {"x": x}, [f32(softmax(x, 0))], args={"axis": i32(-3)}, **tol)
    fam.case("softmax fp16", "softmax", {"x": as16(x)}, [softmax(as16(x).astype(np.float32), -1).astype(np.float16)],
             rtol=2e-3, atol=1e-4)
    fam.write()


# ---------------------------------------------------------------- reductions

def reduction():
    fam = Family("reduction")
    x = rand(2, 3, 4, lo=0.1, hi=2.0)
    xd = x.astype(np.float64)
    tol = dict(rtol=1e-5, atol=1e-6)
    reducers = {
        "reduce_sum": lambda v, a, k: np.sum(v, axis=a, keepdims=k),
        "reduce_mean": lambda v, a, k: np.mean(v, axis=a, keepdims=k),
        "reduce_prod": lambda v, a, k: np.prod(v, axis=a, keepdims=k),
        "reduce_max": lambda v, a, k: np.max(v, axis=a, keepdims=k),
        "reduce_min": lambda v, a, k: np.min(v, axis=a, keepdims=k),
        "reduce_l1_norm": lambda v, a, k: np.sum(np.abs(v), axis=a, keepdims=k),
        "reduce_l2_norm": lambda v, a, k: np.sqrt(np.sum(v * v, axis=a, keepdims=k)),
        "reduce_log_sum": lambda v, a, k: np.log(np.sum(v, axis=a, keepdims=k)),
        "reduce_log_sum_exp": lambda v, a, k: np.log(np.sum(np.exp(v), axis=a, keepdims=k)),
        "reduce_sum_square": lambda v, a, k: np.sum(v * v, axis=a, keepdims=k),
    }
    for op, fn in reducers.items():
        fam.case(op + " axis 1", op, {"x": x}, [f32(fn(xd, (1,), False))], args={"axes": i32([1])}, **tol)
        fam.case(op + " negative axes keep_dims", op, {"x": x}, [f32(fn(xd, (0, 2), True))],
                 args={"axes": i32([-1, 0]), "keep_dims": b(True)}, **tol)
    fam.case("reduce_sum every axis", "reduce_sum", {"x": x}, [f32(np.sum(xd))], **tol)
    fam.case("reduce_mean fp16", "reduce_mean", {"x": as16(x)},
             [np.mean(as16(x).astype(np.float64), axis=2).astype(np.float16)], args={"axes": i32([2])}, rtol=1e-3)
    xi = i32([[3, -1, 7], [2147483647, 1, 0]])
    fam.case("reduce_sum int32 wraps", "reduce_sum", {"x": xi}, [np.sum(xi, axis=1, dtype=np.int32)],
             args={"axes": i32([1])})
    fam.case("reduce_max int32", "reduce_max", {"x": xi}, [np.max(xi, axis=0)], args={"axes": i32([0])})
    empty = np.zeros((2, 0), np.float32)
    fam.case("reduce_sum over an empty axis", "reduce_sum", {"x": empty}, [f32([0, 0])], args={"axes": i32([1])})
    fam.case("reduce_max over an empty axis", "reduce_max", {"x": empty}, [f32([-np.inf, -np.inf])],
             args={"axes": i32([1])})
    fam.case("reduce_sum of an empty batch", "reduce_sum", {"x": np.zeros((0, 3), np.float32)},
             [np.zeros((0,), np.float32)], args={"axes": i32([1])})
    a = f32([[1, 5, 5, 2], [7, 0, 7, -1], [3, 3, 3, 3]])
    fam.case("reduce_argmax first of ties", "reduce_argmax", {"x": a}, [i32(np.argmax(a, axis=1))],
             args={"axis": i32(-1)})
    fam.case("reduce_argmin axis 0 keep_dims", "reduce_argmin", {"x": a},
             [i32(np.argmin(a, axis=0)).reshape(1, 4)], args={"axis": i32(0), "keep_dims": b(True)})
    fam.case("reduce_argmax int32", "reduce_argmax", {"x": xi}, [i32(np.argmax(xi, axis=1))], args={"axis": i32(1)})
    c = rand(2, 3, 4)
    fam.case("cumsum axis 1", "cumsum", {"x": c}, [np.cumsum(c, axis=1, dtype=np.float32)], args={"axis": i32(1)},
             rtol=1e-6, atol=1e-6)
    excl = np.concatenate([np.zeros((2, 3, 1), np.float32), np.cumsum(c, axis=-1, dtype=np.float32)[:, :, :-1]], axis=-1)
    fam.case("cumsum exclusive negative axis", "cumsum", {"x": c}, [excl],
             args={"axis": i32(-1), "exclusive": b(True)}, rtol=1e-6, atol=1e-6)
    rev = np.flip(np.cumsum(np.flip(c, 0), axis=0, dtype=np.float32), 0)
    fam.case("cumsum reverse", "cumsum", {"x": c}, [rev], args={"axis": i32(0), "reverse": b(True)},
             rtol=1e-6, atol=1e-6)
    ci = i32([[1, 2, 3], [4, 5, 6]])
    fam.case("cumsum int32", "cumsum", {"x": ci}, [np.cumsum(ci, axis=1, dtype=np.int32)], args={"axis": i32(1)})
    fam.write()


# ---------------------------------------------------------------- tensor operations

def slice_python(x, begin, end, stride, begin_mask, end_mask, squeeze_mask):
    index = []
    for d in range(x.ndim):
        if squeeze_mask[d]:
            index.append(0 if begin_mask[d] else begin[d])
            continue
        index.append(slice(None if begin_mask[d] else begin[d], None if end_mask[d] else end[d], stride[d]))
    return x[tuple(index)]


def tensor_ops():
    fam = Family("tensor")
    x = rand(2, 3, 4)
    xi = np.arange(24, dtype=np.int32).reshape(2, 3, 4)
    fam.case("reshape infers -1", "reshape", {"x": x}, [x.reshape(3, -1)], args={"shape": i32([3, -1])})
    fam.case("reshape int8 to rank 1", "reshape", {"x": xi.astype(np.int8)}, [xi.astype(np.int8).reshape(-1)],
             args={"shape": i32([24])})
    fam.case("reshape empty", "reshape", {"x": np.zeros((0, 4), np.float32)}, [np.zeros((2, 0, 2), np.float32)],
             args={"shape": i32([2, 0, 2])})
    ref = rand(6, 2, 2)
    ref2 = rand(3, 4)
    fam.case("reshape_like", "reshape_like", {"x": x, "r": ref, "s": ref2}, [x.reshape(6, 4)],
             args={"ref_tensors": ["@r", "@s"], "begins": i32([0, -1]), "ends": i32([1, 0]),
                   "end_masks": b([False, True])},
             opset="ios16", bind=["x"])
    fam.case("transpose negative perm", "transpose", {"x": x}, [np.transpose(x, (2, 0, 1))],
             args={"perm": i32([-1, 0, 1])})
    fam.case("transpose bool", "transpose", {"x": b([[True, False, True]])}, [b([[True], [False], [True]])],
             args={"perm": i32([1, 0])})
    s = rand(1, 3, 1, 2)
    fam.case("squeeze every unit axis", "squeeze", {"x": s}, [np.squeeze(s)])
    fam.case("squeeze negative axes", "squeeze", {"x": s}, [np.squeeze(s, axis=2)], args={"axes": i32([-2])})
    fam.case("expand_dims negative axes", "expand_dims", {"x": x}, [x.reshape(2, 1, 3, 4, 1)],
             args={"axes": i32([1, -1])})
    fam.case("flatten2d", "flatten2d", {"x": x}, [x.reshape(6, 4)], args={"axis": i32(-1)})
    fam.case("flatten2d axis 0", "flatten2d", {"x": x}, [x.reshape(1, 24)], args={"axis": i32(0)})
    slices = [
        ("slice_by_index strides and masks", [0, 1, -1], [2, 3, 0], [1, 1, -1], [False, False, False],
         [False, True, False], [False, False, False]),
        ("slice_by_index squeeze", [1, 0, 2], [2, 3, 3], [1, 2, 1], [False, True, False],
         [False, True, False], [True, False, True]),
        ("slice_by_index negative stride with masks", [0, -1, 0], [0, 0, 0], [1, -1, -2], [True, True, True],
         [True, True, True], [False, False, False]),
        ("slice_by_index out of range clamps", [-10, 1, 1], [10, 100, 1], [1, 1, 1], [False, False, False],
         [False, False, False], [False, False, False]),
    ]
    for title, bg, en, st, bm, em, sm in slices:
        fam.case(title, "slice_by_index", {"x": x}, [slice_python(x, bg, en, st, bm, em, sm)],
                 args={"begin": i32(bg), "end": i32(en), "stride": i32(st), "begin_mask": b(bm), "end_mask": b(em),
                       "squeeze_mask": b(sm)})
    fam.case("slice_by_index int32 default stride", "slice_by_index", {"x": xi}, [xi[1:2, 0:2, 1:3]],
             args={"begin": i32([1, 0, 1]), "end": i32([2, 2, 3])})
    fam.case("slice_by_size", "slice_by_size", {"x": x}, [x[1:2, 1:, 0:2]],
             args={"begin": i32([1, 1, 0]), "size": i32([1, -1, 2])})
    fam.case("reverse axes", "reverse", {"x": x}, [np.flip(x, axis=(0, 2))], args={"axes": i32([0, -1])})
    fam.case("reverse every axis", "reverse", {"x": xi}, [np.flip(xi)])
    seq = rand(4, 2, 3)
    lengths = i32([3, 1])
    out = seq.copy()
    for bt, n in enumerate(lengths):
        out[:n, bt] = seq[:n, bt][::-1]
    fam.case("reverse_sequence", "reverse_sequence", {"x": seq}, [out],
             args={"lengths": lengths, "seq_axis": i32(0), "batch_axis": i32(1)})
    a = rand(2, 1, 4)
    c = rand(2, 2, 4)
    fam.case("concat negative axis", "concat", {"a": a, "c": c}, [np.concatenate([a, c], axis=1)],
             args={"values": ["@a", "@c"], "axis": i32(-2), "interleave": b(False)}, bind=[])
    d = rand(2, 1, 4)
    inter = np.stack([a, d], axis=2).reshape(2, 2, 4)
    fam.case("concat interleave", "concat", {"a": a, "d": d}, [inter],
             args={"values": ["@a", "@d"], "axis": i32(1), "interleave": b(True)}, bind=[])
    fam.case("concat with an empty part", "concat", {"a": a, "e": np.zeros((2, 0, 4), np.float32)}, [a],
             args={"values": ["@a", "@e"], "axis": i32(1)}, bind=[])
    fam.case("concat int32", "concat", {"p": i32([1, 2]), "q": i32([3])}, [i32([1, 2, 3])],
             args={"values": ["@p", "@q"], "axis": i32(0)}, bind=[])
    parts = np.split(x, 2, axis=2)
    fam.case("split num_splits", "split", {"x": x}, parts, args={"num_splits": i32(2), "axis": i32(-1)})
    fam.case("split sizes", "split", {"x": x}, [x[:, :1], x[:, 1:]], args={"split_sizes": i32([1, 2]), "axis": i32(1)})
    fam.case("stack negative axis", "stack", {"a": a, "d": d}, [np.stack([a, d], axis=-1)],
             args={"values": ["@a", "@d"], "axis": i32(-1)}, bind=[])
    fam.case("tile", "tile", {"x": xi[0]}, [np.tile(xi[0], (2, 3))], args={"reps": i32([2, 3])})
    p = rand(2, 3)
    for mode, npmode in [("constant", "constant"), ("reflect", "reflect"), ("replicate", "edge")]:
        kw = {"constant_values": 1.5} if mode == "constant" else {}
        fam.case("pad " + mode, "pad", {"x": p}, [np.pad(p, ((1, 0), (2, 1)), mode=npmode, **kw)],
                 args={"pad": i32([1, 0, 2, 1]), "mode": mode, "constant_val": f32(1.5)})
    fam.case("pad last axis only", "pad", {"x": xi}, [np.pad(xi, ((0, 0), (0, 0), (1, 2)))],
             args={"pad": i32([1, 2])})
    fam.case("fill", "fill", {}, [np.full((2, 3), 2.5, np.float32)], args={"shape": i32([2, 3]), "value": f32(2.5)})
    fam.case("fill int32", "fill", {}, [np.full((3,), 7, np.int32)], args={"shape": i32([3]), "value": i32(7)})
    fam.case("fill_like", "fill_like", {"r": x}, [np.full((2, 3, 4), -1.0, np.float32)],
             args={"ref_tensor": "@r", "value": f32(-1.0)}, opset="ios16", bind=[])
    fam.case("range_1d fp32", "range_1d", {}, [np.arange(0.5, 3.0, 0.5, dtype=np.float32)],
             args={"end": f32(3.0), "start": f32(0.5), "step": f32(0.5)})
    fam.case("range_1d int32 negative step", "range_1d", {}, [np.arange(10, 1, -3, dtype=np.int32)],
             args={"end": i32(1), "start": i32(10), "step": i32(-3)})
    fam.case("range_1d empty", "range_1d", {}, [np.zeros((0,), np.int32)],
             args={"end": i32(0), "start": i32(5), "step": i32(1)})
    fam.case("shape", "shape", {"x": x}, [i32([2, 3, 4])])
    fam.case("shape of a scalar", "shape", {"x": f32(1.0)}, [np.zeros((0,), np.int32)])
    fam.case("identity int8", "identity", {"x": xi.astype(np.int8)}, [xi.astype(np.int8)])
    bp = rand(2, 4, 5)
    rows = np.arange(4)[:, None]
    cols = np.arange(5)[None, :]
    keep = ((rows - cols) <= 1) & ((cols - rows) <= 2)
    fam.case("band_part", "band_part", {"x": bp}, [np.where(keep, bp, 0).astype(np.float32)],
             args={"lower": i32(1), "upper": i32(2)})
    keep_lower = (cols - rows) <= 0
    fam.case("band_part lower triangle", "band_part", {"x": bp}, [np.where(keep_lower, bp, 0).astype(np.float32)],
             args={"lower": i32(-1), "upper": i32(0)})
    fam.write()


# ---------------------------------------------------------------- gather, scatter and friends

def scatter_apply(out, index, value, mode):
    if mode == "update":
        out[index] = value
    elif mode == "add":
        out[index] += value
    elif mode == "sub":
        out[index] -= value
    elif mode == "mul":
        out[index] *= value
    elif mode == "div":
        out[index] /= value
    elif mode == "max":
        out[index] = max(out[index], value)
    elif mode == "min":
        out[index] = min(out[index], value)


def indexing():
    fam = Family("indexing")
    x = rand(3, 4, 2)
    idx = i32([[2, -1], [0, 0]])
    fam.case("gather axis 0 negative index", "gather", {"x": x}, [np.take(x, idx, axis=0)],
             args={"indices": idx, "axis": i32(0)})
    fam.case("gather axis -2", "gather", {"x": x}, [np.take(x, i32([3, 1]), axis=1)],
             args={"indices": i32([3, 1]), "axis": i32(-2)})
    fam.case("gather int32 data", "gather", {"x": i32([10, 20, 30])}, [i32([30, 10])],
             args={"indices": i32([2, 0]), "axis": i32(0)})
    bidx = i32([[1, 0], [3, 3], [2, 1]])
    bout = np.stack([np.take(x[i], bidx[i], axis=0) for i in range(3)])
    fam.case("gather batch_dims", "gather", {"x": x}, [bout],
             args={"indices": bidx, "axis": i32(1), "batch_dims": i32(1)}, opset="ios16")
    fam.case("gather empty indices", "gather", {"x": x}, [np.take(x, np.zeros((0,), np.int32), axis=0)],
             args={"indices": np.zeros((0,), np.int32), "axis": i32(0)})
    ga = i32([[[0, 1]], [[3, -1]], [[2, 2]]])
    fam.case("gather_along_axis negative index", "gather_along_axis", {"x": x}, [np.take_along_axis(x, ga % 4, 1)],
             args={"indices": ga, "axis": i32(1)})
    nd = i32([[0, 1], [2, -1]])
    fam.case("gather_nd", "gather_nd", {"x": x}, [np.stack([x[0, 1], x[2, 3]])], args={"indices": nd})
    nb = i32([[[1], [0]], [[3], [3]], [[0], [2]]])
    fam.case("gather_nd batch_dims", "gather_nd", {"x": x},
             [np.stack([np.stack([x[b_, nb[b_, j, 0]] for j in range(2)]) for b_ in range(3)])],
             args={"indices": nb, "batch_dims": i32(1)}, opset="ios16")
    data = rand(4, 3)
    sidx = i32([1, 3, 1])
    upd = rand(3, 3)
    for mode in ["update", "add", "sub", "mul", "div", "max", "min"]:
        out = data.copy()
        for j, i in enumerate(sidx):
            for c in range(3):
                scatter_apply(out, (i, c), upd[j, c], mode)
        fam.case("scatter " + mode, "scatter", {"data": data, "updates": upd}, [out],
                 args={"indices": sidx, "axis": i32(0), "mode": mode}, rtol=1e-6)
    out = data.copy()
    cidx = i32([2, -3])
    cupd = rand(4, 2)
    for r in range(4):
        for j, i in enumerate(cidx):
            out[r, i % 3] += cupd[r, j]
    fam.case("scatter axis 1 negative index", "scatter", {"data": data, "updates": cupd}, [out],
             args={"indices": cidx, "axis": i32(-1), "mode": "add"}, rtol=1e-6)
    di = i32([[1, 2], [3, 4]])
    fam.case("scatter int32 update", "scatter", {"data": di, "updates": i32([[9, 9]])}, [i32([[1, 2], [9, 9]])],
             args={"indices": i32([1]), "axis": i32(0), "mode": "update"})
    aidx = i32([[0, 2, 0], [3, 3, 1]])
    aupd = rand(2, 3)
    out = data.copy()
    for r in range(2):
        for c in range(3):
            out[aidx[r, c], c] += aupd[r, c]
    fam.case("scatter_along_axis add", "scatter_along_axis", {"data": data, "updates": aupd}, [out],
             args={"indices": aidx, "axis": i32(0), "mode": "add"}, rtol=1e-6)
    nidx = i32([[0, 1], [3, 2], [0, 1]])
    nupd = rand(3)
    out = data.copy()
    for j in range(3):
        out[tuple(nidx[j])] = nupd[j]
    fam.case("scatter_nd update repeats in order", "scatter_nd", {"data": data, "updates": nupd}, [out],
             args={"indices": nidx, "mode": "update"})
    rupd = rand(2, 3)
    out = data.copy()
    out[[2, 0]] *= rupd
    fam.case("scatter_nd rows mul", "scatter_nd", {"data": data, "updates": rupd}, [out],
             args={"indices": i32([[2], [0]]), "mode": "mul"}, rtol=1e-6)
    su = rand(2, 3, 4)
    upd2 = rand(2, 2, 2)
    out = su.copy()
    out[:, 1:3, ::2] = upd2
    fam.case("slice_update", "slice_update", {"x": su, "update": upd2}, [out],
             args={"begin": i32([0, 1, 0]), "end": i32([2, 3, 4]), "stride": i32([1, 1, 2])})
    out = su.copy()
    out[1, :, 3] = f32([7, 8, 9])
    fam.case("slice_update squeezed", "slice_update", {"x": su, "update": f32([7, 8, 9])}, [out],
             args={"begin": i32([1, 0, 3]), "end": i32([2, 3, 4]), "begin_mask": b([False, True, False]),
                   "end_mask": b([False, True, False]), "squeeze_mask": b([True, False, True])})
    oh = i32([[0, 2], [-1, 5]])
    depth = 3
    expected = np.zeros((2, 2, depth), np.float32)
    for i in range(2):
        for j in range(2):
            if 0 <= oh[i, j] < depth:
                expected[i, j, oh[i, j]] = 1
    fam.case("one_hot last axis", "one_hot", {"indices": oh}, [expected], args={"one_hot_vector_size": i32(depth)})
    exp1 = np.moveaxis(np.where(expected > 0, 4, -1).astype(np.int32), 2, 1)
    fam.case("one_hot axis 1 int32 values", "one_hot", {"indices": oh}, [exp1],
             args={"one_hot_vector_size": i32(depth), "axis": i32(1), "on_value": i32(4), "off_value": i32(-1)})
    nz = f32([[0, 1.5, 0], [2, 0, -1]])
    fam.case("non_zero", "non_zero", {"x": nz}, [i32(np.argwhere(nz))])
    fam.case("non_zero bool none set", "non_zero", {"x": b([False, False])}, [np.zeros((0, 1), np.int32)])
    t = f32([[3, 1, 4, 1, 5], [9, 2, 6, 5, 3]])
    order = np.argsort(-t, axis=1, kind="stable")[:, :3]
    fam.case("topk", "topk", {"x": t}, [np.take_along_axis(t, order, 1), i32(order)], args={"k": i32(3)})
    order_a = np.argsort(t, axis=0, kind="stable")[:1]
    fam.case("topk ascending axis 0", "topk", {"x": t}, [np.take_along_axis(t, order_a, 0), i32(order_a)],
             args={"k": i32(1), "axis": i32(0), "ascending": b(True)})
    ti = i32([5, -2, 5, 7])
    oi = np.argsort(-ti, kind="stable")[:2]
    fam.case("topk int32 ties keep order", "topk", {"x": ti}, [ti[oi], i32(oi)], args={"k": i32(2)})
    fam.case("argsort descending", "argsort", {"x": t}, [i32(np.argsort(-t, axis=-1, kind="stable"))])
    fam.case("argsort ascending axis 0", "argsort", {"x": t}, [i32(np.argsort(t, axis=0, kind="stable"))],
             args={"axis": i32(0), "ascending": b(True)})
    fam.case("argsort NaN last", "argsort", {"x": f32([2, np.nan, -1, 3])}, [i32([3, 0, 2, 1])])
    fam.write()


if __name__ == "__main__":
    elementwise()
    activation()
    reduction()
    tensor_ops()
    indexing()
