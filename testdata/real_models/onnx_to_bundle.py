#!/usr/bin/python3
"""Converts a real voice-activity network from its ONNX graph into a compiled
ML-program bundle with the engine's VAD interface.

The graph is partially evaluated: everything that depends only on constants
and on the fixed input shapes (shape arithmetic, the sample-rate conditional,
the tensors' own If branches) is folded here with numpy, and only the tensor
operations that read the audio or the recurrent state become program
operations. The script writes a description (JSON, with the weights in a raw
float32 file beside it) and hands it to the C++ bundle writer the tests use
(`--writer`), so the bundle goes through the same container, description,
weight and program-text writers as every synthetic test bundle.

v5 (silero_vad_v5.onnx): the 16 kHz branch, over the eight 512-sample windows
of a 4096-sample chunk, each with the 64 samples before it as context. The
stateless front (short-time transform and encoder) runs once over the eight
windows as a batch; the one-step recurrent cell becomes one recurrent layer
over the eight windows as a sequence, so the state is carried from window to
window. Interface: "audio_input" fp32 [1, 4160], "hidden_state" and
"cell_state" fp32 [1, 128] in; "vad_output" [1, 1] (the largest of the eight
window probabilities), "new_hidden_state", "new_cell_state" [1, 128] out.

Usage: onnx_to_bundle.py [--if-present] --writer TOOL MODEL.onnx OUT_DIR
With --if-present a missing MODEL.onnx removes any earlier bundle and exits 0
(the tests that need it then fail naming the file).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import onnx
from onnx import numpy_helper

BUNDLE_NAME = "silero-vad-unified-256ms-v6.2.1.mlmodelc"
CHUNK = 4096
WINDOW = 512
CONTEXT = 64
WINDOWS = CHUNK // WINDOW
STATE = 128


class Sym:
    """A value known only at run time: a program variable of a fixed shape."""

    def __init__(self, name, shape, dtype="fp32"):
        self.name = name
        self.shape = list(shape)
        self.dtype = dtype


class Program:
    def __init__(self):
        self.operations = []
        self.constants = []
        self.weights = []
        self.weight_count = 0
        self.counter = 0

    def fresh(self, hint):
        self.counter += 1
        hint = hint.split("__Inline_0__")[-1].removesuffix("_output_0")
        clean = "".join(c if c.isalnum() else "_" for c in hint).strip("_")[-40:]
        return f"v{self.counter}_{clean}"

    def op(self, type_, args, result_shapes, hint, dtype="fp32"):
        results = [Sym(self.fresh(hint), shape, dtype) for shape in result_shapes]
        self.operations.append(
            {
                "type": type_,
                "args": args,
                "results": [{"name": r.name, "type": r.dtype, "shape": r.shape} for r in results],
            }
        )
        return results

    def constant(self, array, hint):
        """A float constant the program reads (weights, folded tensors)."""
        array = np.ascontiguousarray(array, dtype=np.float32)
        name = self.fresh(hint)
        self.constants.append(
            {"name": name, "type": "fp32", "shape": list(array.shape), "offset": self.weight_count, "count": int(array.size)}
        )
        self.weights.append(array.ravel())
        self.weight_count += array.size
        return Sym(name, array.shape)


def value(sym):
    return {"v": sym.name}


def ints(values):
    values = [int(v) for v in values]
    return {"t": {"type": "int32", "shape": [len(values)], "values": values}}


def i32(v):
    return {"i32": int(v)}


def attribute(node, name, default=None):
    for a in node.attribute:
        if a.name == name:
            return onnx.helper.get_attribute_value(a)
    return default


class Converter:
    """Walks an ONNX graph with known shapes, folding constants and emitting
    program operations for the rest. `lstm_hook` replaces the recurrent cell."""

    def __init__(self, program, lstm_hook):
        self.p = program
        self.lstm_hook = lstm_hook

    def sym_of(self, v, hint):
        return v if isinstance(v, Sym) else self.p.constant(v, hint)

    def run_graph(self, graph, env):
        for init in graph.initializer:
            env[init.name] = numpy_helper.to_array(init)
        for node in graph.node:
            ins = [env[i] if i else None for i in node.input]
            outs = self.run_node(node, ins, env)
            for name, v in zip(node.output, outs):
                env[name] = v
        return [env[o.name] for o in graph.output]

    def run_node(self, node, ins, env):
        t = node.op_type
        known = all(v is None or not isinstance(v, Sym) for v in ins)
        if t == "Constant":
            return [numpy_helper.to_array(attribute(node, "value"))]
        if t == "If":
            cond = ins[0]
            if isinstance(cond, Sym):
                raise SystemExit(f"If on a run-time value ({node.name}) cannot be folded")
            branch = attribute(node, "then_branch" if bool(np.asarray(cond).ravel()[0]) else "else_branch")
            return self.run_graph(branch, dict(env))
        if t == "Identity":
            return [ins[0]]
        if t == "Shape":
            return [np.array(ins[0].shape if isinstance(ins[0], Sym) else np.shape(ins[0]), dtype=np.int64)]
        if t == "Size":
            shape = ins[0].shape if isinstance(ins[0], Sym) else np.shape(ins[0])
            return [np.array(int(np.prod(shape)), dtype=np.int64)]
        if t == "LSTM":
            return self.lstm_hook(self, node, ins)
        if known:
            return self.fold(node, ins)
        return self.emit(node, ins)

    # Constant folding with numpy.
    def fold(self, node, ins):
        t = node.op_type
        if t == "Gather":
            return [np.take(ins[0], ins[1], axis=attribute(node, "axis", 0))]
        if t == "Squeeze":
            return [np.squeeze(ins[0], axis=tuple(int(a) for a in ins[1])) if len(ins) > 1 else np.squeeze(ins[0])]
        if t == "Unsqueeze":
            out = ins[0]
            rank = np.ndim(out) + len(ins[1])
            for a in sorted(int(a) % rank for a in ins[1]):
                out = np.expand_dims(out, a)
            return [out]
        if t == "Equal":
            return [np.equal(ins[0], ins[1])]
        if t == "Not":
            return [np.logical_not(ins[0])]
        if t == "Cast":
            to = attribute(node, "to")
            return [np.asarray(ins[0]).astype(onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[to])]
        if t == "Concat":
            return [np.concatenate([np.atleast_1d(v) for v in ins], axis=attribute(node, "axis"))]
        if t == "ConstantOfShape":
            fill = numpy_helper.to_array(attribute(node, "value"))
            return [np.full([int(d) for d in ins[0]], fill.ravel()[0], dtype=fill.dtype)]
        if t == "Reshape":
            return [np.reshape(ins[0], [int(d) for d in ins[1]])]
        if t == "Transpose":
            return [np.transpose(ins[0], attribute(node, "perm"))]
        if t == "Slice":
            return [ins[0][self.slices(np.shape(ins[0]), ins)]]
        if t == "Add":
            return [ins[0] + ins[1]]
        raise SystemExit(f"cannot fold {t} ({node.name})")

    def slices(self, shape, ins):
        starts, ends = ins[1], ins[2]
        axes = ins[3] if len(ins) > 3 and ins[3] is not None else range(len(starts))
        steps = ins[4] if len(ins) > 4 and ins[4] is not None else [1] * len(starts)
        index = [slice(0, d, 1) for d in shape]
        for s, e, a, st in zip(starts, ends, axes, steps):
            a = int(a) % len(shape)
            if int(st) <= 0:
                # numpy reads huge or negative bounds of a backward slice
                # the way ONNX does; only forward slices are normalised.
                index[a] = slice(int(s), int(e), int(st))
            else:
                index[a] = slice(*slice(int(s), int(e), int(st)).indices(shape[a]))
        return tuple(index)

    # Program operations for run-time values.
    def emit(self, node, ins):
        t = node.op_type
        p = self.p
        x = ins[0]
        hint = node.output[0]
        if t in ("Relu", "Sigmoid", "Sqrt"):
            return p.op(t.lower(), {"x": value(x)}, [x.shape], hint)
        if t in ("Add", "Mul", "Pow"):
            a, b = ins
            if t == "Pow" and not isinstance(b, Sym) and float(b) == 2.0:
                return p.op("square", {"x": value(a)}, [a.shape], hint)
            sa, sb = self.sym_of(a, hint), self.sym_of(b, hint)
            shape = list(np.broadcast_shapes(tuple(sa.shape), tuple(sb.shape)))
            return p.op({"Add": "add", "Mul": "mul", "Pow": "pow"}[t], {"x": value(sa), "y": value(sb)}, [shape], hint)
        if t == "Unsqueeze":
            rank = len(x.shape) + len(ins[1])
            axes = sorted(int(a) % rank for a in ins[1])
            shape = list(x.shape)
            for a in axes:
                shape.insert(a, 1)
            return p.op("expand_dims", {"x": value(x), "axes": ints(axes)}, [shape], hint)
        if t == "Squeeze":
            axes = [int(a) % len(x.shape) for a in ins[1]]
            shape = [d for i, d in enumerate(x.shape) if i not in axes]
            return p.op("squeeze", {"x": value(x), "axes": ints(axes)}, [shape], hint)
        if t == "Cast":
            if attribute(node, "to") != onnx.TensorProto.FLOAT:
                raise SystemExit(f"cast of a run-time value to {attribute(node, 'to')} ({node.name})")
            return [x]
        if t == "Pad":
            mode = attribute(node, "mode", b"constant").decode()
            pads = [int(v) for v in ins[1]]
            rank = len(x.shape)
            begin, end = pads[:rank], pads[rank:]
            shape = [d + b + e for d, b, e in zip(x.shape, begin, end)]
            interleaved = [v for pair in zip(begin, end) for v in pair]
            return p.op("pad", {"x": value(x), "pad": ints(interleaved), "mode": {"s": mode}}, [shape], hint)
        if t == "Conv":
            w = ins[1]
            b = ins[2] if len(ins) > 2 else None
            strides = attribute(node, "strides", [1] * (len(x.shape) - 2))
            dil = attribute(node, "dilations", [1] * (len(x.shape) - 2))
            pads = attribute(node, "pads", [0] * (2 * (len(x.shape) - 2)))
            group = attribute(node, "group", 1)
            spatial = len(x.shape) - 2
            out = [x.shape[0], w.shape[0]]
            for i in range(spatial):
                k = (w.shape[2 + i] - 1) * dil[i] + 1
                out.append((x.shape[2 + i] + pads[i] + pads[i + spatial] - k) // strides[i] + 1)
            custom = [v for i in range(spatial) for v in (pads[i], pads[i + spatial])]
            args = {
                "x": value(x),
                "weight": value(self.sym_of(w, hint + "_weight")),
                "strides": ints(strides),
                "pad_type": {"s": "custom"},
                "pad": ints(custom),
                "dilations": ints(dil),
                "groups": i32(group),
            }
            if b is not None:
                args["bias"] = value(self.sym_of(b, hint + "_bias"))
            return p.op("conv", args, [out], hint)
        if t == "Slice":
            index = self.slices(x.shape, ins)
            if any(s.step <= 0 for s in index):
                raise SystemExit(f"backward slice of a run-time value ({node.name})")
            begin = [s.start for s in index]
            end = [s.stop for s in index]
            stride = [s.step for s in index]
            shape = [len(range(s.start, s.stop, s.step)) for s in index]
            if all(s == 1 for s in stride) and shape == x.shape:
                return [x]
            return p.op(
                "slice_by_index",
                {"x": value(x), "begin": ints(begin), "end": ints(end), "stride": ints(stride)},
                [shape],
                hint,
            )
        if t == "Concat":
            parts = [self.sym_of(v, hint) for v in ins]
            axis = attribute(node, "axis") % len(parts[0].shape)
            shape = list(parts[0].shape)
            shape[axis] = sum(v.shape[axis] for v in parts)
            return p.op("concat", {"values": {"list": [value(v) for v in parts]}, "axis": i32(axis)}, [shape], hint)
        if t == "ReduceMean":
            axes = [int(a) % len(x.shape) for a in attribute(node, "axes")]
            keep = bool(attribute(node, "keepdims", 1))
            shape = [1 if i in axes else d for i, d in enumerate(x.shape)] if keep else [
                d for i, d in enumerate(x.shape) if i not in axes
            ]
            return p.op(
                "reduce_mean", {"x": value(x), "axes": ints(axes), "keep_dims": {"b": keep}}, [shape], hint
            )
        raise SystemExit(f"operation {t} on run-time values is not converted ({node.name})")


def onnx_lstm_gates(w):
    """ONNX stacks gates as input, output, forget, cell; the program's order is
    input, forget, output, cell."""
    i, o, f, c = np.split(w, 4, axis=0)
    return np.concatenate([i, f, o, c], axis=0)


def convert_v5(model):
    p = Program()
    audio = Sym("audio_input", [1, CONTEXT + CHUNK])
    hidden = Sym("hidden_state", [1, STATE])
    cell = Sym("cell_state", [1, STATE])

    # Window k: samples [k * 512, k * 512 + 576) of the input, its 64 context
    # samples first.
    (windows,) = p.op(
        "sliding_windows",
        {"x": value(audio), "axis": i32(1), "size": i32(WINDOW + CONTEXT), "stride": i32(WINDOW)},
        [[1, WINDOWS, WINDOW + CONTEXT]],
        "windows",
    )
    (batch,) = p.op(
        "reshape", {"x": value(windows), "shape": ints([WINDOWS, WINDOW + CONTEXT])}, [[WINDOWS, WINDOW + CONTEXT]], "batch"
    )
    final = {}

    def lstm(conv, node, ins):
        # The cell of one step over a batch of windows becomes one layer over
        # the windows in order, starting from the chunk's state.
        x = ins[0]
        if x.shape != [1, WINDOWS, STATE]:
            raise SystemExit(f"unexpected recurrent input {x.shape} " + str([(o["type"], o["results"][0]["shape"]) for o in p.operations]))
        w = onnx_lstm_gates(ins[1][0])
        r = onnx_lstm_gates(ins[2][0])
        bias = onnx_lstm_gates(ins[3][0][: 4 * STATE] + ins[3][0][4 * STATE :])
        (seq,) = p.op("reshape", {"x": value(x), "shape": ints([WINDOWS, 1, STATE])}, [[WINDOWS, 1, STATE]], "seq")
        y, h, c = p.op(
            "lstm",
            {
                "x": value(seq),
                "initial_h": value(hidden),
                "initial_c": value(cell),
                "weight_ih": value(p.constant(w, "lstm_weight_ih")),
                "weight_hh": value(p.constant(r, "lstm_weight_hh")),
                "bias": value(p.constant(bias, "lstm_bias")),
                "direction": {"s": "forward"},
                "output_sequence": {"b": True},
            },
            [[WINDOWS, 1, STATE], [1, STATE], [1, STATE]],
            "lstm",
        )
        final["h"], final["c"] = h, c
        # Y [seq 1, directions 1, batch, hidden] and the per-window states:
        # the window's hidden state is its output; the per-window cell states
        # feed only the graph's own state output, which is not used.
        (y4,) = p.op("reshape", {"x": value(y), "shape": ints([1, 1, WINDOWS, STATE])}, [[1, 1, WINDOWS, STATE]], "y")
        (yh,) = p.op("reshape", {"x": value(y), "shape": ints([1, WINDOWS, STATE])}, [[1, WINDOWS, STATE]], "yh")
        return [y4, yh, yh]

    conv = Converter(p, lstm)
    env = {
        "input": batch,
        # The cell starts from the chunk's own state inputs (see lstm above).
        "state": np.zeros([2, WINDOWS, STATE], dtype=np.float32),
        "sr": np.array(16000, dtype=np.int64),
    }
    probability, _ = conv.run_graph(model.graph, env)
    if probability.shape != [WINDOWS, 1]:
        raise SystemExit(f"unexpected probability shape {probability.shape}")
    p.op(
        "reduce_max",
        {"x": value(probability), "axes": ints([0]), "keep_dims": {"b": True}},
        [[1, 1]],
        "vad_output",
    )
    p.operations[-1]["results"][0]["name"] = "vad_output"
    for key, name in (("h", "new_hidden_state"), ("c", "new_cell_state")):
        p.op("identity", {"x": value(final[key])}, [[1, STATE]], name)
        p.operations[-1]["results"][0]["name"] = name
    return p, [audio, hidden, cell], ["vad_output", "new_hidden_state", "new_cell_state"]


def prune(p, outputs):
    """Drops operations and constants no output depends on."""
    needed = set(outputs)
    kept = []
    for op in reversed(p.operations):
        if not any(r["name"] in needed for r in op["results"]):
            continue
        kept.append(op)
        stack = list(op["args"].values())
        while stack:
            a = stack.pop()
            if "v" in a:
                needed.add(a["v"])
            elif "list" in a:
                stack.extend(a["list"])
    p.operations = list(reversed(kept))
    p.constants = [c for c in p.constants if c["name"] in needed]


def write(p, inputs, outputs, out_dir, writer):
    prune(p, outputs)
    os.makedirs(out_dir, exist_ok=True)
    weights = np.concatenate(p.weights).astype("<f4") if p.weights else np.zeros(0, "<f4")
    weights.tofile(os.path.join(out_dir, "description.weights"))
    description = {
        "name": BUNDLE_NAME,
        "weights": "description.weights",
        "inputs": [{"name": s.name, "type": s.dtype, "shape": s.shape} for s in inputs],
        "outputs": outputs,
        "constants": p.constants,
        "operations": p.operations,
    }
    with open(os.path.join(out_dir, "description.json"), "w") as f:
        json.dump(description, f, indent=1)
    shutil.rmtree(os.path.join(out_dir, BUNDLE_NAME), ignore_errors=True)
    subprocess.run([writer, os.path.join(out_dir, "description.json"), out_dir], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--if-present", action="store_true")
    parser.add_argument("--writer", required=True)
    parser.add_argument("model")
    parser.add_argument("out_dir")
    args = parser.parse_args()
    if not os.path.exists(args.model):
        if not args.if_present:
            sys.exit(f"{args.model} is missing")
        print(f"onnx_to_bundle: {args.model} is missing; its bundle is not written", file=sys.stderr)
        shutil.rmtree(os.path.join(args.out_dir, BUNDLE_NAME), ignore_errors=True)
        return
    model = onnx.load(args.model)
    p, inputs, outputs = convert_v5(model)
    write(p, inputs, outputs, args.out_dir, args.writer)


if __name__ == "__main__":
    main()
