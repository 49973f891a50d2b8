#!/usr/bin/python3
"""Writes a tiny random-weight Whisper model in whisper.cpp's model file format.

The layout is the one whisper.cpp's loader reads: the "ggml" magic, eleven hyperparameters,
the mel filter bank, the vocabulary, then every tensor as (dims, name length, type, shape,
name, data). The vocabulary size is the multilingual one (51865), which places the special
tokens (end of text, start of transcript, the 99 language tokens, the task and timestamp
tokens) where whisper.cpp expects them; the file lists the 50257 text tokens and the loader
names the rest.

Weights are random with a fixed seed, shaped so that greedy decoding behaves like a real
model on a short take: text-token embeddings are large and special-token embeddings small,
so text tokens win with a clear margin; large decoder position embeddings make every
position pick a different word; reserved dimension 1 opens the segment with <|0.00|>; and
reserved dimension 0 turns on the timestamp token of 3.00 s after a dozen words, which ends
the segment at the end of a take of up to 3 s instead of running to the window's limit.

With --without-space-token the vocabulary lacks the lone space token, which whisper.cpp
looks up by text while decoding; such a file loads but fails inside recognition.

Usage: make_tiny_whisper_model.py OUT.bin [--seed N] [--without-space-token]
"""
import argparse
import struct

import numpy as np

N_VOCAB = 51865
N_TEXT_TOKENS = 50257  # ids below the end-of-text token of a multilingual vocabulary
TOKEN_BEG = 50364      # <|0.00|>: 50363 + 1 in a multilingual vocabulary of 99 languages
CLOSING_TS = TOKEN_BEG + 150  # <|3.00|>
PROMPT_LEN = 3         # start of transcript, language, task
WORDS_PER_SEGMENT = 12
N_AUDIO_CTX = 1500     # 30 s of mel frames after the stride-2 convolution
N_TEXT_CTX = 448
N_STATE = 32
N_HEAD = 2
N_LAYER = 1
N_MELS = 80
N_FFT = 201
FTYPE_F16 = 1
F32, F16 = 0, 1

SYLLABLES = [c + v for c in "bdfgklmnprstvz" for v in "aeiou"]


def text_token(i, space_token=True):
    """A readable token text for id i: most begin a word, some continue one, a few are
    punctuation that attaches to the word before."""
    if i == 220 and space_token:
        return " "
    if i % 11 == 0:
        return ","
    s = SYLLABLES[i % len(SYLLABLES)] + SYLLABLES[(i // len(SYLLABLES)) % len(SYLLABLES)]
    return (" " + s) if i % 3 else s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--without-space-token", action="store_true")
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)

    def rnd(shape, scale):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    tensors = []  # (name, numpy array in row-major order, ggml shape ne[0..], type)

    def add(name, ne, scale=0.02, ttype=F32, data=None):
        shape = tuple(reversed(ne))
        arr = data if data is not None else rnd(shape, scale)
        tensors.append((name, arr.reshape(shape), ne, ttype))

    def ones(ne):
        return np.ones(tuple(reversed(ne)), dtype=np.float32)

    def zeros(ne):
        return np.zeros(tuple(reversed(ne)), dtype=np.float32)

    s = N_STATE
    add("encoder.positional_embedding", [s, N_AUDIO_CTX])
    add("encoder.conv1.weight", [3, N_MELS, s], ttype=F16)
    add("encoder.conv1.bias", [1, s], data=zeros([1, s]))
    add("encoder.conv2.weight", [3, s, s], ttype=F16)
    add("encoder.conv2.bias", [1, s], data=zeros([1, s]))
    add("encoder.ln_post.weight", [s], data=ones([s]))
    add("encoder.ln_post.bias", [s], data=zeros([s]))
    for i in range(N_LAYER):
        p = f"encoder.blocks.{i}."
        add(p + "mlp_ln.weight", [s], data=ones([s]))
        add(p + "mlp_ln.bias", [s], data=zeros([s]))
        add(p + "mlp.0.weight", [s, 4 * s], ttype=F16)
        add(p + "mlp.0.bias", [4 * s], data=zeros([4 * s]))
        add(p + "mlp.2.weight", [4 * s, s], ttype=F16)
        add(p + "mlp.2.bias", [s], data=zeros([s]))
        add(p + "attn_ln.weight", [s], data=ones([s]))
        add(p + "attn_ln.bias", [s], data=zeros([s]))
        add(p + "attn.query.weight", [s, s], ttype=F16)
        add(p + "attn.query.bias", [s], data=zeros([s]))
        add(p + "attn.key.weight", [s, s], ttype=F16)
        add(p + "attn.value.weight", [s, s], ttype=F16)
        add(p + "attn.value.bias", [s], data=zeros([s]))
        add(p + "attn.out.weight", [s, s], ttype=F16)
        add(p + "attn.out.bias", [s], data=zeros([s]))

    pos = rnd((N_TEXT_CTX, s), 4.0)
    pos[:, 0] = np.where(np.arange(N_TEXT_CTX) < PROMPT_LEN + WORDS_PER_SEGMENT, -20.0, 20.0)
    pos[:, 1] = 20.0
    pos[PROMPT_LEN - 1, 1] = -20.0  # the last prompt position yields the first token
    add("decoder.positional_embedding", [s, N_TEXT_CTX], data=pos)
    emb = rnd((N_VOCAB, s), 1.0)
    emb[N_TEXT_TOKENS:] *= 0.01
    emb[:, 0:2] = 0.0
    emb[CLOSING_TS, 0] = 10.0
    emb[TOKEN_BEG, 1] = -10.0
    add("decoder.token_embedding.weight", [s, N_VOCAB], ttype=F16, data=emb)
    # A wide logit spread makes the greedy choice confident, so decoding passes whisper.cpp's
    # log-probability check at the first temperature instead of falling back five times.
    add("decoder.ln.weight", [s], data=3 * ones([s]))
    add("decoder.ln.bias", [s], data=zeros([s]))
    for i in range(N_LAYER):
        p = f"decoder.blocks.{i}."
        for part in ("", "cross_"):
            add(p + part + "attn_ln.weight", [s], data=ones([s]))
            add(p + part + "attn_ln.bias", [s], data=zeros([s]))
            add(p + part + "attn.query.weight", [s, s], ttype=F16)
            add(p + part + "attn.query.bias", [s], data=zeros([s]))
            add(p + part + "attn.key.weight", [s, s], ttype=F16)
            add(p + part + "attn.value.weight", [s, s], ttype=F16)
            add(p + part + "attn.value.bias", [s], data=zeros([s]))
            add(p + part + "attn.out.weight", [s, s], ttype=F16)
            add(p + part + "attn.out.bias", [s], data=zeros([s]))
        add(p + "mlp_ln.weight", [s], data=ones([s]))
        add(p + "mlp_ln.bias", [s], data=zeros([s]))
        add(p + "mlp.0.weight", [s, 4 * s], ttype=F16)
        add(p + "mlp.0.bias", [4 * s], data=zeros([4 * s]))
        add(p + "mlp.2.weight", [4 * s, s], ttype=F16)
        add(p + "mlp.2.bias", [s], data=zeros([s]))

    with open(args.out, "wb") as f:
        f.write(struct.pack("<I", 0x67676D6C))
        f.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, s, N_HEAD, N_LAYER,
                            N_TEXT_CTX, s, N_HEAD, N_LAYER, N_MELS, FTYPE_F16))
        f.write(struct.pack("<2i", N_MELS, N_FFT))
        f.write(rng.uniform(0.0, 0.02, N_MELS * N_FFT).astype("<f4").tobytes())
        f.write(struct.pack("<i", N_TEXT_TOKENS))
        for i in range(N_TEXT_TOKENS):
            b = text_token(i, not args.without_space_token).encode()
            f.write(struct.pack("<I", len(b)) + b)
        for name, arr, ne, ttype in tensors:
            nb = name.encode()
            f.write(struct.pack("<3i", len(ne), len(nb), ttype))
            f.write(struct.pack(f"<{len(ne)}i", *ne))
            f.write(nb)
            f.write(arr.astype("<f2" if ttype == F16 else "<f4").tobytes())


if __name__ == "__main__":
    main()
