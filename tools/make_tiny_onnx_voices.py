#!/usr/bin/python3
"""Writes tiny packs for the voices the fast worker runs directly in ONNX Runtime, for tests.

"exact": an Arabic phoneme pack in the Kokoro layout ("model.int8.onnx" with the inputs
tokens, style and speed and one output "audio"; "voices.bin" of 510 x 256 float32 rows per
voice; "tokens.txt" with IPA symbols of Arabic, ASCII letters and punctuation).
"natural": a character-level pack ("model.int8.onnx" with the inputs x, sid, speed, noise
and, with --inputs 6, dscale and tail; "tokens.txt"; "voices.txt", one line per voice; ".ok").

--kind probe makes a model whose output repeats its inputs so tests can read back exactly
what each run received: for "exact" the ids, style[0], style[1] and the speed; for
"natural" the ids, the per-character scales (six inputs only), sid, speed, noise and the
tail (six inputs only); the exact probe's voice v has the value v in dimension 0 and the
row number in dimension 1 of every row. --kind tone (exact only) makes the sounding model
of make_tiny_kokoro_pack.py: a tone of 1200 samples per token over the speed; --kind bytes
(exact only) the probe's inputs with an output of bytes instead of float samples.
For "natural", --kind tone makes a sounding model: 2400 samples per id over the speed, a
tone whose frequency grows by the factor (1 + rise x t) over its last 400 ms (t in
seconds), at an amplitude of 0.5 that the noise input moves at random by up to 5 percent
of its value, so takes made with noise 0 are the same every time and others are not.
Its voices are 0: flat at 150 Hz; 1: rising (rise 2) from 150 Hz; 2: flat at 200 Hz.
A constant input of more than 1,000,000 bytes keeps every model above the size checks.

Only /usr/bin/python3 has the onnx and numpy modules this needs.
"""

import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_tiny_kokoro_pack as kokoro  # noqa: E402

ROWS = 510
DIM = 256
PAD_FLOATS = 300_000

# Symbols of Arabic in IPA as Kokoro phoneme strings spell them, after ASCII letters.
ARABIC_IPA = "ʔħʕθðʃɣχːˤɪʊæɑ"
PUNCT = {";": 1, ":": 2, ",": 3, ".": 4, "!": 5, "?": 6, " ": 16}


def exact_tokens():
    table = dict(PUNCT)
    table.update({chr(ord("a") + i): 43 + i for i in range(26)})
    table.update({c: 100 + i for i, c in enumerate(ARABIC_IPA)})
    return table


def natural_tokens():
    symbols = [" "] + list("!,.:;?'\"-")
    symbols += [chr(c) for c in range(ord("a"), ord("z") + 1)]
    symbols += [chr(c) for c in range(ord("A"), ord("Z") + 1)]
    symbols += [chr(c) for c in range(0x0621, 0x0653)] + ["\u060c", "\u061b", "\u061f"]
    return {s: i + 1 for i, s in enumerate(symbols)}


def write_tokens(path, table):
    with open(path, "w", encoding="utf-8") as f:
        for sym, idx in sorted(table.items(), key=lambda kv: kv[1]):
            # The space is written as an empty token: "tokens.txt" cuts at the last space.
            f.write(("" if sym == " " else sym) + f" {idx}\n")


def ballast_nodes(into):
    """The ballast joins the output with weight zero so no optimiser drops it."""
    inits = [numpy_helper.from_array(np.full(PAD_FLOATS, 0.25, dtype=np.float32), "ballast"),
             numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero_w")]
    nodes = [
        helper.make_node("ReduceMean", ["ballast"], ["ballast_mean"], keepdims=1),
        helper.make_node("Mul", ["ballast_mean", "zero_w"], ["nothing"]),
        helper.make_node("Add", [into, "nothing"], ["audio"]),
    ]
    return inits, nodes


def finish(graph_nodes, inputs, inits, name):
    audio = helper.make_tensor_value_info("audio", TensorProto.FLOAT, ["t"])
    graph = helper.make_graph(graph_nodes, name, inputs, [audio], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="make_tiny_onnx_voices")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def exact_probe_model():
    inputs = [helper.make_tensor_value_info("tokens", TensorProto.INT64, [1, "n"]),
              helper.make_tensor_value_info("style", TensorProto.FLOAT, [1, DIM]),
              helper.make_tensor_value_info("speed", TensorProto.FLOAT, [1])]
    inits = [numpy_helper.from_array(np.array([-1], dtype=np.int64), "flat"),
             numpy_helper.from_array(np.array([0], dtype=np.int64), "from"),
             numpy_helper.from_array(np.array([2], dtype=np.int64), "to")]
    nodes = [
        helper.make_node("Reshape", ["tokens", "flat"], ["ids"]),
        helper.make_node("Cast", ["ids"], ["idsf"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["style", "flat"], ["style_flat"]),
        helper.make_node("Slice", ["style_flat", "from", "to"], ["style_head"]),
        helper.make_node("Concat", ["idsf", "style_head", "speed"], ["probe"], axis=0),
    ]
    more_inits, more_nodes = ballast_nodes("probe")
    return finish(nodes + more_nodes, inputs, inits + more_inits, "tiny_exact_probe")


def exact_bytes_model():
    """The probe's inputs with an output of bytes, which no voice may read as samples."""
    inputs = [helper.make_tensor_value_info("tokens", TensorProto.INT64, [1, "n"]),
              helper.make_tensor_value_info("style", TensorProto.FLOAT, [1, DIM]),
              helper.make_tensor_value_info("speed", TensorProto.FLOAT, [1])]
    inits = [numpy_helper.from_array(np.array([-1], dtype=np.int64), "flat"),
             numpy_helper.from_array(np.full(PAD_FLOATS, 0.25, dtype=np.float32), "ballast")]
    nodes = [
        helper.make_node("Reshape", ["tokens", "flat"], ["ids"]),
        helper.make_node("ReduceMean", ["ballast"], ["ballast_mean"], keepdims=1),
        helper.make_node("Cast", ["ballast_mean"], ["ballast_i"], to=TensorProto.INT64),
        helper.make_node("Concat", ["ids", "ballast_i"], ["all"], axis=0),
        helper.make_node("Cast", ["all"], ["audio"], to=TensorProto.UINT8),
    ]
    out = helper.make_tensor_value_info("audio", TensorProto.UINT8, ["t"])
    graph = helper.make_graph(nodes, "tiny_exact_bytes", inputs, [out], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="make_tiny_onnx_voices")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def natural_inputs(six):
    inputs = [helper.make_tensor_value_info("x", TensorProto.INT64, [1, "n"]),
              helper.make_tensor_value_info("sid", TensorProto.INT64, [1]),
              helper.make_tensor_value_info("speed", TensorProto.FLOAT, [1]),
              helper.make_tensor_value_info("noise", TensorProto.FLOAT, [1])]
    if six:
        inputs += [helper.make_tensor_value_info("dscale", TensorProto.FLOAT, [1, "n"]),
                   helper.make_tensor_value_info("tail", TensorProto.FLOAT, [1])]
    return inputs


def natural_probe_model(six):
    inputs = natural_inputs(six)
    inits = [numpy_helper.from_array(np.array([-1], dtype=np.int64), "flat")]
    nodes = [
        helper.make_node("Reshape", ["x", "flat"], ["ids"]),
        helper.make_node("Cast", ["ids"], ["idsf"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["sid"], ["sidf"], to=TensorProto.FLOAT),
    ]
    parts = ["idsf"]
    if six:
        nodes.append(helper.make_node("Reshape", ["dscale", "flat"], ["scales"]))
        parts.append("scales")
    parts += ["sidf", "speed", "noise"] + (["tail"] if six else [])
    nodes.append(helper.make_node("Concat", parts, ["probe"], axis=0))
    more_inits, more_nodes = ballast_nodes("probe")
    return finish(nodes + more_nodes, inputs, inits + more_inits, "tiny_natural_probe")


NATURAL_HOP = 2400
# rise per second and pitch in Hz of each voice of the sounding natural model
NATURAL_VOICES = [(0.0, 150.0), (2.0, 150.0), (0.0, 200.0)]


def natural_tone_model(six):
    def f32(name, value):
        return numpy_helper.from_array(np.array(value, dtype=np.float32), name)

    inits = [
        numpy_helper.from_array(np.array([1], dtype=np.int64), "one_idx"),
        f32("rises", [r for r, _ in NATURAL_VOICES]),
        f32("pitches", [hz for _, hz in NATURAL_VOICES]),
        f32("hop", float(NATURAL_HOP)), f32("zero", 0.0), f32("step", 1.0),
        f32("rate", 24000.0), f32("rise_s", 0.4), f32("half", 0.5), f32("two_pi", 2.0 * np.pi),
        f32("amp", 0.5), f32("jitter", 0.05), f32("two", 2.0), f32("one", 1.0),
    ]
    nodes = [
        # n = ids x HOP / speed; t = sample index / 24000
        helper.make_node("Shape", ["x"], ["shape"]),
        helper.make_node("Gather", ["shape", "one_idx"], ["count1"], axis=0),
        helper.make_node("Cast", ["count1"], ["countf1"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["countf1"], ["countf"], keepdims=0),
        helper.make_node("ReduceSum", ["speed"], ["speed0"], keepdims=0),
        helper.make_node("Mul", ["countf", "hop"], ["frames"]),
        helper.make_node("Div", ["frames", "speed0"], ["n"]),
        helper.make_node("Range", ["zero", "n", "step"], ["idx"]),
        helper.make_node("Div", ["idx", "rate"], ["t"]),
        helper.make_node("Div", ["n", "rate"], ["end"]),
        helper.make_node("Sub", ["end", "rise_s"], ["glide_from"]),
        helper.make_node("Sub", ["t", "glide_from"], ["u0"]),
        helper.make_node("Relu", ["u0"], ["u"]),
        # the voice's rise and pitch
        helper.make_node("Gather", ["rises", "sid"], ["rise1"], axis=0),
        helper.make_node("ReduceSum", ["rise1"], ["rise"], keepdims=0),
        helper.make_node("Gather", ["pitches", "sid"], ["pitch1"], axis=0),
        helper.make_node("ReduceSum", ["pitch1"], ["pitch"], keepdims=0),
        # phase = 2 pi pitch (t + rise u^2 / 2)
        helper.make_node("Mul", ["u", "u"], ["u2"]),
        helper.make_node("Mul", ["u2", "rise"], ["ru2"]),
        helper.make_node("Mul", ["ru2", "half"], ["glide"]),
        helper.make_node("Add", ["t", "glide"], ["warped"]),
        helper.make_node("Mul", ["warped", "pitch"], ["cycles"]),
        helper.make_node("Mul", ["cycles", "two_pi"], ["phase"]),
        helper.make_node("Sin", ["phase"], ["wave"]),
        # amplitude = 0.5 + 0.05 noise (2 U - 1), U uniform in [0, 1)
        helper.make_node("RandomUniformLike", ["noise"], ["draw"], low=0.0, high=1.0),
        helper.make_node("Mul", ["draw", "two"], ["draw2"]),
        helper.make_node("Sub", ["draw2", "one"], ["centred"]),
        helper.make_node("Mul", ["centred", "noise"], ["scaled"]),
        helper.make_node("Mul", ["scaled", "jitter"], ["wobble"]),
        helper.make_node("Add", ["amp", "wobble"], ["gain"]),
        helper.make_node("Mul", ["wave", "gain"], ["tone"]),
    ]
    more_inits, more_nodes = ballast_nodes("tone")
    return finish(nodes + more_nodes, natural_inputs(six), inits + more_inits, "tiny_natural_tone")


def write_atomic(path, write):
    tmp = path + ".tmp"
    write(tmp)
    os.replace(tmp, path)


def write_probe_voices(path, voices):
    table = np.zeros((voices, ROWS, DIM), dtype="<f4")
    table[:, :, 2:] = 0.001
    table[:, :, 0] = np.arange(voices).reshape(voices, 1)
    table[:, :, 1] = np.arange(ROWS).reshape(1, ROWS)
    table.tofile(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("family", choices=["exact", "natural"])
    ap.add_argument("out", help="pack folder to create")
    ap.add_argument("--kind", choices=["probe", "tone", "bytes"], default="probe")
    ap.add_argument("--voices", type=int, default=3)
    ap.add_argument("--inputs", type=int, choices=[4, 6], default=6)
    args = ap.parse_args()
    if args.voices < 1:
        sys.exit("--voices must be at least 1")
    if args.family == "natural" and args.kind == "bytes":
        sys.exit("natural packs come as probes or tones")
    if args.family == "natural" and args.kind == "tone" and args.voices > len(NATURAL_VOICES):
        sys.exit(f"the natural tone model has {len(NATURAL_VOICES)} voices")

    os.makedirs(args.out, exist_ok=True)
    model_path = os.path.join(args.out, "model.int8.onnx")
    if args.family == "exact":
        if args.kind in ("probe", "bytes"):
            model = exact_probe_model() if args.kind == "probe" else exact_bytes_model()
            write_atomic(os.path.join(args.out, "voices.bin"),
                         lambda p: write_probe_voices(p, args.voices))
        else:
            model = kokoro.build_model(24000, args.voices)
            write_atomic(os.path.join(args.out, "voices.bin"),
                         lambda p: kokoro.write_voices(p, args.voices))
        write_atomic(os.path.join(args.out, "tokens.txt"),
                     lambda p: write_tokens(p, exact_tokens()))
    else:
        six = args.inputs == 6
        model = natural_probe_model(six) if args.kind == "probe" else natural_tone_model(six)
        write_atomic(os.path.join(args.out, "tokens.txt"),
                     lambda p: write_tokens(p, natural_tokens()))

        def write_voices(p):
            with open(p, "w", encoding="utf-8") as f:
                for i in range(args.voices):
                    f.write(f"voice{i}\n")

        write_atomic(os.path.join(args.out, "voices.txt"), write_voices)

        def write_ok(p):
            with open(p, "w", encoding="utf-8") as f:
                f.write("1\n")

        write_atomic(os.path.join(args.out, ".ok"), write_ok)
    write_atomic(model_path, lambda p: onnx.save(model, p))


if __name__ == "__main__":
    main()
