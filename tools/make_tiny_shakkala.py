#!/usr/bin/python3
"""Writes a tiny random-weight Shakkala diacritizer: "shakkala.bin" (magic "SHK3"),
"shakkala-in.json" and "shakkala-out.json", plus "shakkala-reference.json" with what an
independent float64 implementation of the network (numpy) computes from the same weights.

The network has the shape the text worker expects: three bidirectional LSTM layers with
hard-sigmoid gates over chunks of 315 steps, the first 2 x 288 wide followed by a scale and
shift of 576, the last 2 x 96 wide, and a dense layer of 192 x 28 classes. The embedding
(V = 40, E = 24) and the middle layer (2 x 64) are small. Gate slope and offset are 0.25
and 0.45 rather than the usual 0.2 and 0.5, so a reader that ignored them would differ.
The embedding row of the padding id 0 is zero.

The reference holds:
  probe_ids, probe_hidden  a 315-step id sequence and the last LSTM layer's output for it
  lines                    request lines with the output the reference predicts for them,
                           including the rules around the network: marks stripped, lines
                           with enough marks or no Arabic letter unchanged, chunks of at
                           most 301 code points cut after a space
  min_margin               the smallest gap between the best and second-best logit of any
                           classified letter (the tool refuses to write a reference whose
                           predictions float32 rounding could flip)

Usage: make_tiny_shakkala.py OUTDIR [--seed N]
"""
import argparse
import json
import os
import struct

import numpy as np

STEPS = 315
V, E = 40, 24
HIDDEN = [288, 64, 96]
CLASSES = 28
SLOPE, OFFSET = 0.25, 0.45

LETTERS = list(range(0x0621, 0x063B)) + list(range(0x0641, 0x064B))
VOWEL_MARKS = set(range(0x064B, 0x0653)) | {0x0670}

# Class -> marks text; the special words and the tatweel give no marks.
OUT_VOCAB = {
    "0": "<PAD>", "1": "\u0640", "2": "\u064e", "3": "\u064b", "4": "\u064f", "5": "\u064c",
    "6": "\u0650", "7": "\u064d", "8": "\u0652", "9": "\u0651", "10": "\u0651\u064e",
    "11": "\u0651\u064b", "12": "\u0651\u064f", "13": "\u0651\u064c", "14": "\u0651\u0650",
    "15": "\u0651\u064d", "16": "<GO>", "17": "<EOS>", "18": "<UNK>", "19": "\u064e",
    "20": "\u064f", "21": "\u0650", "22": "\u0652", "23": "\u064e", "24": "\u064f",
    "25": "\u0650", "26": "\u0651", "27": 7,  # not a string: no marks
    "64": "\u064e", "-1": "\u064e",  # outside the 64 classes: ignored
}


def in_vocab():
    v = {" ": 2}
    for i, cp in enumerate(LETTERS):
        v[chr(cp)] = 3 + i
    v["."] = 39
    v["<UNK>"] = 1
    v["<PAD>"] = 0  # not one character: ignored
    v["!"] = True   # reads as 1
    return v


def out_marks():
    marks = [""] * 64
    for key, value in OUT_VOCAB.items():
        c = int(key)
        if not 0 <= c < 64:
            continue
        text = value if isinstance(value, str) else ""
        marks[c] = "" if text in ("\u0640", "<GO>", "<PAD>", "<UNK>", "<EOS>") else text
    return marks


def make_weights(rng):
    f32 = lambda a: np.asarray(a, dtype=np.float32)
    emb = f32(rng.normal(0.0, 1.0, size=(V, E)))
    emb[0] = 0.0
    layers = []
    width = E
    for h in HIDDEN:
        dirs = []
        for _ in range(2):
            wx = f32(rng.normal(0.0, 4.0 / np.sqrt(width), size=(width, 4 * h)))
            wh = f32(rng.normal(0.0, 0.7 / np.sqrt(h), size=(h, 4 * h)))
            b = f32(rng.normal(0.0, 0.1, size=4 * h))
            dirs.append((wx, wh, b))
        layers.append((h, width, dirs))
        width = 2 * h
    scale = f32(rng.uniform(0.5, 1.5, size=576))
    shift = f32(rng.normal(0.0, 0.1, size=576))
    dense = f32(rng.normal(0.0, 3.0 / np.sqrt(192), size=(192, CLASSES)))
    # A bias that centres the logits over random text lets every class win somewhere.
    ids = rng.integers(2, V, size=STEPS)
    y = hidden((emb, layers, scale, shift, dense, None), ids)
    bias = f32(-(y @ dense.astype(np.float64)).mean(axis=0))
    return emb, layers, scale, shift, dense, bias


def write_bin(path, emb, layers, scale, shift, dense, bias):
    with open(path, "wb") as f:
        f.write(b"SHK3")
        f.write(struct.pack("<ffii", SLOPE, OFFSET, V, E))
        f.write(emb.astype("<f4").tobytes())
        for h, width, dirs in layers:
            f.write(struct.pack("<ii", h, width))
            for wx, wh, b in dirs:
                for a in (wx, wh, b):
                    f.write(a.astype("<f4").tobytes())
        for a in (scale, shift, dense, bias):
            f.write(a.astype("<f4").tobytes())


def hard_sigmoid(z):
    return np.clip(SLOPE * z + OFFSET, 0.0, 1.0)


def lstm(x, wx, wh, b, reverse):
    h_size = wh.shape[0]
    wx, wh, b = (a.astype(np.float64) for a in (wx, wh, b))
    h = np.zeros(h_size)
    c = np.zeros(h_size)
    out = np.zeros((STEPS, h_size))
    order = range(STEPS - 1, -1, -1) if reverse else range(STEPS)
    for t in order:
        z = b + x[t] @ wx + h @ wh
        i, f, g, o = np.split(z, 4)
        c = np.tanh(g) * hard_sigmoid(i) + hard_sigmoid(f) * c
        h = np.tanh(c) * hard_sigmoid(o)
        out[t] = h
    return out


def hidden(weights, ids):
    emb, layers, scale, shift, _, _ = weights
    x = emb.astype(np.float64)[ids]
    for n, (_, _, dirs) in enumerate(layers):
        x = np.concatenate([lstm(x, *dirs[0], False), lstm(x, *dirs[1], True)], axis=1)
        if n == 0:
            x = x * scale.astype(np.float64) + shift.astype(np.float64)
    return x


class Reference:
    def __init__(self, weights):
        self.weights = weights
        self.vocab = {k: int(v) for k, v in in_vocab().items() if len(k) == 1}
        self.marks = out_marks()
        self.min_margin = np.inf

    def chunk(self, text):
        ids = np.zeros(STEPS, dtype=np.int64)
        for t, ch in enumerate(text[:STEPS]):
            ids[t] = self.vocab.get(ch, 1)
        y = hidden(self.weights, ids)
        dense, bias = self.weights[4].astype(np.float64), self.weights[5].astype(np.float64)
        out = []
        for t, ch in enumerate(text):
            out.append(ch)
            if 0x0621 <= ord(ch) <= 0x064A:
                logits = bias + y[t] @ dense
                top = np.sort(logits)[::-1]
                self.min_margin = min(self.min_margin, top[0] - top[1])
                out.append(self.marks[int(np.argmax(logits))])
        return "".join(out)

    def line(self, text):
        marks = sum(1 for ch in text if ord(ch) in VOWEL_MARKS)
        base = "".join(ch for ch in text if ord(ch) not in VOWEL_MARKS)
        letters = sum(1 for ch in base if 0x0621 <= ord(ch) <= 0x064A)
        if letters == 0 or 3 * marks > letters:
            return text
        out, p = [], 0
        while p < len(base):
            end = len(base)
            if p + 300 < len(base):
                spaces = [s for s in range(p + 51, p + 301) if base[s] == " "]
                end = spaces[-1] + 1 if spaces else p + 300
            out.append(self.chunk(base[p:end]))
            p = end
        return "".join(out)


def test_lines(rng):
    word = lambda n: "".join(chr(LETTERS[int(i)]) for i in rng.integers(0, len(LETTERS), size=n))
    sentence = " ".join(word(int(n)) for n in rng.integers(2, 7, size=80))
    return [
        "hello, world 123",
        "\u0643\u062a\u0628 \u0627\u0644\u0648\u0644\u062f \u0627\u0644\u062f\u0631\u0633.",
        # 10 letters and 3 vowel marks: stripped and predicted again
        "\u0643\u064e\u062a\u064e\u0628\u064e \u0639\u0644\u064a \u0627\u0644\u062f\u0631\u0633",
        # 10 letters and 4 marks: unchanged
        "\u0643\u064e\u062a\u064e\u0628\u064e \u0639\u0644\u0650\u064a \u0627\u0644\u062f\u0631\u0633",
        # superscript alef goes with the vowels; maddah above stays (an unknown character)
        "\u0647\u0670\u0630\u0627 \u0622\u0653\u0645\u0646 x\u0644\u0645",
        sentence,  # several chunks cut after spaces
        word(700),  # chunks of 300, 300 and 100
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)
    weights = make_weights(rng)
    os.makedirs(args.outdir, exist_ok=True)
    write_bin(os.path.join(args.outdir, "shakkala.bin"), *weights)
    with open(os.path.join(args.outdir, "shakkala-in.json"), "w", encoding="utf-8") as f:
        json.dump(in_vocab(), f, ensure_ascii=False)
    with open(os.path.join(args.outdir, "shakkala-out.json"), "w", encoding="utf-8") as f:
        json.dump(OUT_VOCAB, f, ensure_ascii=False)

    ref = Reference(weights)
    probe = np.zeros(STEPS, dtype=np.int64)
    probe[:260] = rng.integers(0, V, size=260)
    lines = [{"in": t, "out": ref.line(t)} for t in test_lines(rng)]
    if ref.min_margin < 1e-3:
        raise SystemExit("reference predictions too close to call (%g); choose another seed" % ref.min_margin)
    reference = {
        "slope": SLOPE,
        "offset": OFFSET,
        "probe_ids": probe.tolist(),
        "probe_hidden": [[round(float(v), 9) for v in row] for row in hidden(weights, probe)],
        "lines": lines,
        "min_margin": float(ref.min_margin),
    }
    with open(os.path.join(args.outdir, "shakkala-reference.json"), "w", encoding="utf-8") as f:
        json.dump(reference, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
