#!/usr/bin/python3
"""Writes a tiny voice pack in the Supertonic (style vector) layout, for tests.

The pack has what sherpa-onnx reads of a real Supertonic pack: four models with the real
input and output names in the real order ("duration_predictor.int8.onnx",
"text_encoder.int8.onnx", "vector_estimator.int8.onnx", "vocoder.int8.onnx"), "tts.json"
with the sample rate and latent sizes, "unicode_indexer.bin" (little-endian int32 id per
code point) and "voice.bin" (the style file: header of six int64 dimensions, then the
text-to-latent styles of every voice, then the duration styles of every voice).

What the models do, so tests can predict the audio:
- the duration predictor gives SECONDS_PER_CHAR seconds for every character the library
  hands it (the language tags included), so the sample count is exact;
- the vector estimator writes the flow step it was run for plus one into latent channel 0,
  so after the library's loop that channel holds the number of steps; channel 1 carries
  the library's starting noise through; channels 2 to 4 carry the voice's rise, noise
  weight and pitch from its style;
- the vocoder makes a tone of (pitch + STEP_HZ x steps) Hz whose frequency grows by the
  factor (1 + rise x t) over the last 400 ms (t in seconds), at an amplitude of 0.5 moved
  by the noise (times the noise weight), so voices with a weight of 0 are deterministic.

Voices (style rows): 0 flat at 150 Hz; 1 rising; 2 rising with noise; 3 to 9 flat at
160 to 220 Hz. A constant of more than 1,000,000 bytes keeps the vocoder above the size
checks made of real models.

Only /usr/bin/python3 has the onnx and numpy modules this needs.
"""

import argparse
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SECONDS_PER_CHAR = 0.0625
STEP_HZ = 10.0
RISE_SECONDS = 0.4
CHANNELS = 5  # latent_dim x chunk_compress_factor
PAD_FLOATS = 300_000

# rise per second, noise weight, pitch in Hz
VOICES = [(0.0, 0.0, 150.0), (2.0, 0.0, 150.0), (2.0, 1.0, 150.0)] + [
    (0.0, 0.0, 160.0 + 10.0 * i) for i in range(7)
]


def f32(name, value):
    return numpy_helper.from_array(np.array(value, dtype=np.float32), name)


def i64(name, value):
    return numpy_helper.from_array(np.array(value, dtype=np.int64), name)


def finish(nodes, inputs, outputs, inits, name):
    graph = helper.make_graph(nodes, name, inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="make_tiny_supertonic_pack")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def ids_input():
    return helper.make_tensor_value_info("text_ids", TensorProto.INT64, [1, "t"])


def mask_input(name, length):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, 1, length])


def duration_predictor():
    inputs = [ids_input(),
              helper.make_tensor_value_info("style_dp", TensorProto.FLOAT, [1, 1, 2]),
              mask_input("text_mask", "t")]
    out = helper.make_tensor_value_info("duration", TensorProto.FLOAT, [1])
    inits = [i64("axes12", [1, 2]), i64("first", [0]), i64("one", [1]), i64("last", [2]),
             i64("flat", [-1])]
    nodes = [
        helper.make_node("ReduceSum", ["text_mask", "axes12"], ["chars"], keepdims=0),
        helper.make_node("Slice", ["style_dp", "first", "one", "last"], ["per_char3"]),
        helper.make_node("Reshape", ["per_char3", "flat"], ["per_char"]),
        helper.make_node("Mul", ["chars", "per_char"], ["duration"]),
    ]
    return finish(nodes, inputs, [out], inits, "tiny_supertonic_duration")


def text_encoder():
    inputs = [ids_input(),
              helper.make_tensor_value_info("style_ttl", TensorProto.FLOAT, [1, 1, 4]),
              mask_input("text_mask", "t")]
    out = helper.make_tensor_value_info("text_emb", TensorProto.FLOAT, [1, 1, "t"])
    inits = []
    nodes = [
        helper.make_node("ReduceMean", ["style_ttl"], ["style_mean"], axes=[1, 2], keepdims=1),
        helper.make_node("Mul", ["text_mask", "style_mean"], ["text_emb"]),
    ]
    return finish(nodes, inputs, [out], inits, "tiny_supertonic_text")


def vector_estimator():
    inputs = [helper.make_tensor_value_info("noisy_latent", TensorProto.FLOAT, [1, CHANNELS, "l"]),
              helper.make_tensor_value_info("text_emb", TensorProto.FLOAT, [1, 1, "t"]),
              helper.make_tensor_value_info("style_ttl", TensorProto.FLOAT, [1, 1, 4]),
              mask_input("latent_mask", "l"),
              mask_input("text_mask", "t"),
              helper.make_tensor_value_info("current_step", TensorProto.FLOAT, [1]),
              helper.make_tensor_value_info("total_step", TensorProto.FLOAT, [1])]
    out = helper.make_tensor_value_info("denoised_latent", TensorProto.FLOAT, [1, CHANNELS, "l"])
    inits = [f32("one_f", 1.0), i64("scalar3", [1, 1, 1]), i64("c1", [1]), i64("c2", [2]),
             i64("c0", [0]), i64("c3", [3]), i64("ax1", [1]), i64("ax2", [2])]
    nodes = [
        helper.make_node("Add", ["current_step", "one_f"], ["step1"]),
        helper.make_node("Reshape", ["step1", "scalar3"], ["step3"]),
        helper.make_node("Mul", ["latent_mask", "step3"], ["ch_steps"]),
        helper.make_node("Slice", ["noisy_latent", "c1", "c2", "ax1"], ["ch_noise"]),
    ]
    # Style values 0, 1 and 2 (rise, noise weight, pitch) as rows over the latent length.
    rows = []
    for k in range(3):
        nodes += [
            helper.make_node("Slice", ["style_ttl", f"s{k}", f"e{k}", "ax2"], [f"style{k}"]),
            helper.make_node("Mul", ["latent_mask", f"style{k}"], [f"ch_style{k}"]),
        ]
        inits += [i64(f"s{k}", [k]), i64(f"e{k}", [k + 1])]
        rows.append(f"ch_style{k}")
    nodes.append(helper.make_node("Concat", ["ch_steps", "ch_noise"] + rows, ["denoised_latent"], axis=1))
    return finish(nodes, inputs, [out], inits, "tiny_supertonic_flow")


def vocoder(sample_rate, chunk):
    inputs = [helper.make_tensor_value_info("latent", TensorProto.FLOAT, [1, CHANNELS, "l"])]
    out = helper.make_tensor_value_info("wav_tts", TensorProto.FLOAT, [1, "n"])
    inits = [
        i64("two", [2]), i64("ax1", [1]), i64("shape_out", [1, -1]),
        f32("chunk", float(chunk)), f32("zero", 0.0), f32("step", 1.0), f32("rate", float(sample_rate)),
        f32("rise_s", RISE_SECONDS), f32("half", 0.5), f32("two_pi", 2.0 * np.pi),
        f32("step_hz", STEP_HZ), f32("lo_hz", 60.0), f32("hi_hz", 800.0), f32("amp", 0.5),
        f32("jitter", 0.05), f32("nothing_w", 0.0),
        numpy_helper.from_array(np.full(PAD_FLOATS, 0.25, dtype=np.float32), "ballast"),
    ]
    nodes = [
        # n = latent length x chunk samples; t = sample index / rate
        helper.make_node("Shape", ["latent"], ["shape"]),
        helper.make_node("Gather", ["shape", "two"], ["len1"], axis=0),
        helper.make_node("Cast", ["len1"], ["lenf1"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["lenf1"], ["lenf"], keepdims=0),
        helper.make_node("Mul", ["lenf", "chunk"], ["n"]),
        helper.make_node("Range", ["zero", "n", "step"], ["idx"]),
        helper.make_node("Div", ["idx", "rate"], ["t"]),
        helper.make_node("Div", ["n", "rate"], ["end"]),
        helper.make_node("Sub", ["end", "rise_s"], ["glide_from"]),
        helper.make_node("Sub", ["t", "glide_from"], ["u0"]),
        helper.make_node("Relu", ["u0"], ["u"]),
    ]
    # The mean of every latent channel.
    for k in range(CHANNELS):
        nodes += [
            helper.make_node("Slice", ["latent", f"k{k}", f"k{k + 1}", "ax1"], [f"ch{k}"]),
            helper.make_node("ReduceMean", [f"ch{k}"], [f"m{k}3"], axes=[1, 2], keepdims=0),
            helper.make_node("ReduceSum", [f"m{k}3"], [f"m{k}"], keepdims=0),
        ]
    inits += [i64(f"k{k}", [k]) for k in range(CHANNELS + 1)]
    nodes += [
        # f0 = clip(pitch) + STEP_HZ x steps
        helper.make_node("Clip", ["m4", "lo_hz", "hi_hz"], ["pitch"]),
        helper.make_node("Mul", ["m0", "step_hz"], ["step_shift"]),
        helper.make_node("Add", ["pitch", "step_shift"], ["f0"]),
        # phase = 2 pi f0 (t + rise u^2 / 2)
        helper.make_node("Mul", ["u", "u"], ["u2"]),
        helper.make_node("Mul", ["u2", "m2"], ["ru2"]),
        helper.make_node("Mul", ["ru2", "half"], ["glide"]),
        helper.make_node("Add", ["t", "glide"], ["warped"]),
        helper.make_node("Mul", ["warped", "f0"], ["cycles"]),
        helper.make_node("Mul", ["cycles", "two_pi"], ["phase"]),
        helper.make_node("Sin", ["phase"], ["wave"]),
        # amplitude = 0.5 + 0.05 tanh(mean noise) x noise weight
        helper.make_node("Tanh", ["m1"], ["noise_t"]),
        helper.make_node("Mul", ["noise_t", "m3"], ["noise_w"]),
        helper.make_node("Mul", ["noise_w", "jitter"], ["wobble"]),
        helper.make_node("Add", ["amp", "wobble"], ["gain0"]),
        # The ballast joins the graph with weight zero so no optimiser drops it.
        helper.make_node("ReduceMean", ["ballast"], ["ballast_mean"], keepdims=0),
        helper.make_node("Mul", ["ballast_mean", "nothing_w"], ["nothing"]),
        helper.make_node("Add", ["gain0", "nothing"], ["gain"]),
        helper.make_node("Mul", ["wave", "gain"], ["wav_flat"]),
        helper.make_node("Reshape", ["wav_flat", "shape_out"], ["wav_tts"]),
    ]
    return finish(nodes, inputs, [out], inits, "tiny_supertonic_vocoder")


def write_style(path):
    n = len(VOICES)
    ttl = np.array([[[r, w, hz, 0.0]] for r, w, hz in VOICES], dtype="<f4")
    dp = np.array([[[SECONDS_PER_CHAR, 0.0]] for _ in VOICES], dtype="<f4")
    header = np.array([n, 1, 4, n, 1, 2], dtype="<i8")
    with open(path, "wb") as f:
        f.write(header.tobytes())
        f.write(ttl.tobytes())
        f.write(dp.tobytes())


def write_indexer(path):
    # Printable ASCII gets ids of its own; everything else is unknown (-1).
    table = np.full(256, -1, dtype="<i4")
    table[32:127] = np.arange(1, 96)
    table.tofile(path)


def write_atomic(path, write):
    tmp = path + ".tmp"
    write(tmp)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out", help="pack folder to create")
    ap.add_argument("--sample-rate", type=int, default=44100)
    ap.add_argument("--base-chunk", type=int, default=441)
    args = ap.parse_args()
    if args.sample_rate <= 0 or args.base_chunk <= 0:
        sys.exit("--sample-rate and --base-chunk must be positive")

    os.makedirs(args.out, exist_ok=True)
    models = {
        "duration_predictor.int8.onnx": duration_predictor(),
        "text_encoder.int8.onnx": text_encoder(),
        "vector_estimator.int8.onnx": vector_estimator(),
    }
    for name, model in models.items():
        write_atomic(os.path.join(args.out, name), lambda p, m=model: onnx.save(m, p))
    config = {"ae": {"sample_rate": args.sample_rate, "base_chunk_size": args.base_chunk},
              "ttl": {"chunk_compress_factor": 1, "latent_dim": CHANNELS}}

    def write_config(p):
        with open(p, "w", encoding="utf-8") as f:
            json.dump(config, f)

    write_atomic(os.path.join(args.out, "tts.json"), write_config)
    write_atomic(os.path.join(args.out, "unicode_indexer.bin"), write_indexer)
    write_atomic(os.path.join(args.out, "voice.bin"), write_style)
    # The vocoder comes last: the worker takes a pack whose vocoder opens as installed.
    voc = vocoder(args.sample_rate, args.base_chunk)
    write_atomic(os.path.join(args.out, "vocoder.int8.onnx"), lambda p: onnx.save(voc, p))


if __name__ == "__main__":
    main()
