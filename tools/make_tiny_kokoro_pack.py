#!/usr/bin/python3
"""Writes a tiny voice pack in the Kokoro layout, for tests.

The pack has what sherpa-onnx reads of a real Kokoro pack: "model.int8.onnx" with the
inputs (token ids, style row, speed), one audio output and the metadata sherpa-onnx
requires; "voices.bin" (510 x 256 float32 rows per voice); "tokens.txt";
"lexicon-us-en.txt"; and "espeak-ng-data" (a link to the system's data folder).

The model's audio is a deterministic tone: its length is HOP samples per token (pads
included) divided by the speed, and its pitch follows the mean of the style row, so
different voices, and derived voices, sound different. A constant input of more than
1,000,000 bytes keeps the file above the size checks made of real models.

Only /usr/bin/python3 has the onnx and numpy modules this needs.
"""

import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

ROWS = 510
DIM = 256
HOP = 1200
PAD_FLOATS = 300_000

# Punctuation and the space take the ids of the real Kokoro token table; letters get
# ids of their own.
PUNCT = {"$": 0, ";": 1, ":": 2, ",": 3, ".": 4, "!": 5, "?": 6, " ": 16}
LETTERS = {chr(ord("a") + i): 43 + i for i in range(26)}

# Words the tests speak: sherpa-onnx 2.0.3 skips every word missing from the lexicon.
WORDS = """
a an and are as at be but by chapter do end first five for four fox from go he hello her
his i in is it line more my no not of on one or our part quick read said say second she
so some that the their then there they third this three to two up very was we were what
when which who will with word world you your brown jumps over lazy dog test tests
story voice voices take takes time long short again once upon night day light sound
""".split()



def write_voices(path, voices):
    v = np.arange(voices, dtype=np.float64).reshape(voices, 1, 1)
    r = np.arange(ROWS, dtype=np.float64).reshape(1, ROWS, 1)
    d = np.arange(DIM, dtype=np.float64).reshape(1, 1, DIM)
    table = 0.01 * (v + 1) + 0.0001 * np.mod(r * 7 + d * 13, 97)
    table.astype("<f4").tofile(path)


def build_model(sample_rate, voices):
    tokens = helper.make_tensor_value_info("tokens", TensorProto.INT64, [1, "n"])
    style = helper.make_tensor_value_info("style", TensorProto.FLOAT, [1, DIM])
    speed = helper.make_tensor_value_info("speed", TensorProto.FLOAT, [1])
    audio = helper.make_tensor_value_info("audio", TensorProto.FLOAT, ["t"])

    def const(name, value, dtype=np.float32):
        return numpy_helper.from_array(np.array(value, dtype=dtype), name)

    pad = np.full(PAD_FLOATS, 0.25, dtype=np.float32)
    inits = [
        const("one_idx", [1], np.int64),
        const("hop", HOP),
        const("zero", 0.0),
        const("step", 1.0),
        const("base_hz", 120.0),
        const("spread_hz", 200.0),
        const("lo", 0.0),
        const("hi", 1.0),
        const("two_pi_over_sr", 2.0 * np.pi / sample_rate),
        const("amp", 0.5),
        numpy_helper.from_array(pad, "ballast"),
    ]
    nodes = [
        # length = token count * HOP / speed
        helper.make_node("Shape", ["tokens"], ["shape"]),
        helper.make_node("Gather", ["shape", "one_idx"], ["count1"], axis=0),
        helper.make_node("Cast", ["count1"], ["countf1"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["countf1"], ["countf"], keepdims=0),
        helper.make_node("ReduceSum", ["speed"], ["speed0"], keepdims=0),
        helper.make_node("Mul", ["countf", "hop"], ["frames"]),
        helper.make_node("Div", ["frames", "speed0"], ["limit"]),
        helper.make_node("Range", ["zero", "limit", "step"], ["t"]),
        # pitch = 120 Hz + 200 Hz * clip(mean(style), 0, 1)
        helper.make_node("ReduceMean", ["style"], ["style_mean"], keepdims=0),
        helper.make_node("Clip", ["style_mean", "lo", "hi"], ["style_c"]),
        helper.make_node("Mul", ["style_c", "spread_hz"], ["spread"]),
        helper.make_node("Add", ["spread", "base_hz"], ["hz"]),
        helper.make_node("Mul", ["hz", "two_pi_over_sr"], ["w"]),
        helper.make_node("Mul", ["t", "w"], ["phase"]),
        helper.make_node("Sin", ["phase"], ["wave"]),
        # The ballast joins the graph with weight zero so no optimiser drops it.
        helper.make_node("ReduceMean", ["ballast"], ["ballast_mean"], keepdims=0),
        helper.make_node("Mul", ["ballast_mean", "lo"], ["nothing"]),
        helper.make_node("Add", ["amp", "nothing"], ["gain"]),
        helper.make_node("Mul", ["wave", "gain"], ["audio"]),
    ]
    graph = helper.make_graph(nodes, "tiny_kokoro", [tokens, style, speed], [audio], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="make_tiny_kokoro_pack")
    model.ir_version = 8
    meta = {
        "model_type": "kokoro",
        "language": "English",
        "voice": "en-us",
        "has_espeak": "1",
        "version": "1",
        "sample_rate": str(sample_rate),
        "n_speakers": str(voices),
        "style_dim": f"{ROWS},1,{DIM}",
        "speaker_names": ",".join(f"v{i}" for i in range(voices)),
    }
    for k, v in meta.items():
        entry = model.metadata_props.add()
        entry.key = k
        entry.value = v
    onnx.checker.check_model(model)
    return model


def write_atomic(path, write):
    tmp = path + ".tmp"
    write(tmp)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out", help="pack folder to create")
    ap.add_argument("--voices", type=int, default=94)
    ap.add_argument("--sample-rate", type=int, default=24000)
    ap.add_argument("--espeak-data", default="/usr/lib/x86_64-linux-gnu/espeak-ng-data")
    ap.add_argument("--words", default="", help="extra lexicon words, comma separated")
    args = ap.parse_args()
    if args.voices < 1:
        sys.exit("--voices must be at least 1")

    os.makedirs(args.out, exist_ok=True)
    model = build_model(args.sample_rate, args.voices)
    write_atomic(os.path.join(args.out, "model.int8.onnx"), lambda p: onnx.save(model, p))
    write_atomic(os.path.join(args.out, "voices.bin"),
                 lambda p: write_voices(p, args.voices))

    table = dict(PUNCT)
    table.update(LETTERS)

    def write_tokens(p):
        with open(p, "w", encoding="utf-8") as f:
            for sym, idx in sorted(table.items(), key=lambda kv: kv[1]):
                f.write(f"{sym} {idx}\n")

    write_atomic(os.path.join(args.out, "tokens.txt"), write_tokens)

    words = sorted(set(WORDS + [w for w in args.words.split(",") if w]))

    def write_lexicon(p):
        with open(p, "w", encoding="utf-8") as f:
            for w in words:
                phones = [c for c in w.lower() if c in LETTERS]
                if phones:
                    f.write(w.lower() + " " + " ".join(phones) + "\n")

    write_atomic(os.path.join(args.out, "lexicon-us-en.txt"), write_lexicon)

    link = os.path.join(args.out, "espeak-ng-data")
    if not os.path.lexists(link):
        os.symlink(args.espeak_data, link)


if __name__ == "__main__":
    main()
