#!/usr/bin/python3
"""Writes a tiny CATT diacritizer pair, "catt.onnx" (encoder) and "dec.onnx" (classifier),
with the inputs and outputs the text worker's CATT engine drives.

Encoder: inputs "src_mask" (bool [1, 1, n, n]) and "src" (int64 [1, n]); the mask comes
first so that the worker's reordering of the two names is exercised. Output "memory"
(float [1, n, D]) is the embedding row of each token times the largest mask value, so the
mask takes part in the graph. Decoder: input "enc", output "logits" (float [1, n, 20]) =
enc x W + b.

The weights make every token's class a fixed function of its id: token k scores 10 on
class 3 + k % 15 and 0 on the other classes from 3 to 17, while classes 0 to 2, 18 and 19
score 50 through the bias (a worker that looked outside classes 3 to 17 would pick them).
The rest of the embedding width is random filler that meets zero rows of W; it makes
"catt.onnx" larger than the 1000000 bytes below which the worker takes a model for an
unfinished download.

Variants (--variant):
  normal       as above
  one-input    the encoder has only "src" (the worker refuses it)
  failing-run  the decoder expects one more column than the encoder gives, so every run
               fails while the sessions load
  small        D = 24: "catt.onnx" is far below 1000000 bytes

--classes ID=CLASS,... gives the listed token ids those classes instead (for a model whose
marks on a known word are fixed, e.g. 24=13,10=3,27=13 writes fatha on the kaf and the nun
of "kan" and nothing on its alef).

Usage: make_tiny_catt_model.py OUTDIR [--variant NAME] [--seed N] [--classes ID=CLASS,...]
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

N_TOKENS = 48
N_OUT = 20
D_FULL = 6500


CLASS_OVERRIDES = {}


def token_class(k):
    return CLASS_OVERRIDES.get(k, 3 + k % 15)


def parse_classes(text):
    table = {}
    for item in filter(None, text.split(",")):
        token, cls = (int(x) for x in item.split("="))
        if not (0 <= token < N_TOKENS and 3 <= cls <= 17):
            raise SystemExit("make_tiny_catt_model: class override out of range: " + item)
        table[token] = cls
    return table


def encoder(width, with_mask, rng):
    emb = rng.uniform(-1.0, 1.0, size=(N_TOKENS, width)).astype(np.float32)
    emb[:, :N_OUT] = 0.0
    for k in range(N_TOKENS):
        emb[k, token_class(k)] = 1.0
    inits = [numpy_helper.from_array(emb, "embedding")]
    src = helper.make_tensor_value_info("src", TensorProto.INT64, [1, "n"])
    out = helper.make_tensor_value_info("memory", TensorProto.FLOAT, [1, "n", width])
    nodes = [helper.make_node("Gather", ["embedding", "src"], ["emb"], axis=0)]
    inputs = [src]
    if with_mask:
        mask = helper.make_tensor_value_info("src_mask", TensorProto.BOOL, [1, 1, "n", "n"])
        inputs = [mask, src]
        nodes += [
            helper.make_node("Cast", ["src_mask"], ["mask_f"], to=TensorProto.FLOAT),
            helper.make_node("ReduceMax", ["mask_f"], ["mask_max"], axes=[2, 3], keepdims=0),
            helper.make_node("Mul", ["emb", "mask_max"], ["memory"]),
        ]
    else:
        nodes += [helper.make_node("Identity", ["emb"], ["memory"])]
    graph = helper.make_graph(nodes, "catt_encoder", inputs, [out], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def decoder(width):
    w = np.zeros((width, N_OUT), dtype=np.float32)
    for c in range(N_OUT):
        w[c, c] = 10.0
    b = np.zeros(N_OUT, dtype=np.float32)
    b[[0, 1, 2, 18, 19]] = 50.0
    inits = [numpy_helper.from_array(w, "W"), numpy_helper.from_array(b, "b")]
    enc = helper.make_tensor_value_info("enc", TensorProto.FLOAT, [1, "n", width])
    out = helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "n", N_OUT])
    nodes = [
        helper.make_node("MatMul", ["enc", "W"], ["scores"]),
        helper.make_node("Add", ["scores", "b"], ["logits"]),
    ]
    graph = helper.make_graph(nodes, "catt_decoder", [enc], [out], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--variant", default="normal", choices=["normal", "one-input", "failing-run", "small"])
    ap.add_argument("--seed", type=int, default=5)
    ap.add_argument("--classes", default="")
    args = ap.parse_args()
    CLASS_OVERRIDES.update(parse_classes(args.classes))
    rng = np.random.default_rng(args.seed)
    width = 24 if args.variant == "small" else D_FULL
    enc = encoder(width, args.variant != "one-input", rng)
    dec = decoder(width + 1 if args.variant == "failing-run" else width)
    for m in (enc, dec):
        m.ir_version = 8
        onnx.checker.check_model(m)
    os.makedirs(args.outdir, exist_ok=True)
    onnx.save(enc, os.path.join(args.outdir, "catt.onnx"))
    onnx.save(dec, os.path.join(args.outdir, "dec.onnx"))


if __name__ == "__main__":
    main()
