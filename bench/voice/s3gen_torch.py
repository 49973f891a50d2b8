#!/usr/bin/python3
"""The S3Gen decoder written in PyTorch (float32) from the same GGUF weights, timed per
stage like bench_voice_s3gen: prints "stage milliseconds" lines (median of 5).

usage: s3gen_torch.py S3GEN.gguf N_TOKENS THREADS [vocoder]
  "vocoder" times the vocoder alone on the built-in prompt's mel repeated to the frames of a
  decode of N_TOKENS tokens, as bench_voice_s3gen --vocoder-only does.
"""
import math
import struct
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F


def read_gguf(path):
    with open(path, "rb") as f:
        buf = f.read()
    pos = 0

    def take(fmt):
        nonlocal pos
        v = struct.unpack_from("<" + fmt, buf, pos)
        pos += struct.calcsize("<" + fmt)
        return v[0]

    def string():
        nonlocal pos
        n = take("Q")
        s = buf[pos:pos + n].decode()
        pos += n
        return s

    scalar = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}

    def value(t):
        if t == 8:
            return string()
        if t == 9:
            it, n = take("I"), take("Q")
            return [value(it) for _ in range(n)]
        return take(scalar[t])

    assert buf[:4] == b"GGUF"
    pos = 4
    take("I")
    n_tensors, n_kv = take("Q"), take("Q")
    kv = {}
    for _ in range(n_kv):
        k = string()
        kv[k] = value(take("I"))
    infos = []
    for _ in range(n_tensors):
        name = string()
        nd = take("I")
        ne = [take("Q") for _ in range(nd)]
        typ, off = take("I"), take("Q")
        infos.append((name, ne, typ, off))
    align = kv.get("general.alignment", 32)
    data = (pos + align - 1) // align * align
    w = {}
    for name, ne, typ, off in infos:
        dt = np.float32 if typ == 0 else np.int32
        n = int(np.prod(ne))
        a = np.frombuffer(buf, dtype=dt, count=n, offset=data + off).reshape(list(reversed(ne)))
        w[name] = torch.from_numpy(a.copy())
    return kv, w


def ln(x, w, b, eps):  # x: [T, C]
    return F.layer_norm(x, (x.shape[-1],), w, b, eps)


def rel_pos(n, d):
    pos = torch.arange(n - 1, -n, -1, dtype=torch.float32)[:, None]
    f = torch.exp(torch.arange(0, d, 2, dtype=torch.float32) * (-math.log(10000.0) / d))
    pe = torch.zeros(2 * n - 1, d)
    pe[:, 0::2] = torch.sin(pos * f)
    pe[:, 1::2] = torch.cos(pos * f)
    return pe


def conformer(W, p, x, pe):  # x: [T, D]
    T, D = x.shape
    H, hd = 8, D // 8
    y = ln(x, W[p + "/norm_mha/w"], W[p + "/norm_mha/b"], 1e-12)
    q = F.linear(y, W[p + "/attn/q/w"], W[p + "/attn/q/b"]).view(T, H, hd)
    k = F.linear(y, W[p + "/attn/k/w"], W[p + "/attn/k/b"]).view(T, H, hd).transpose(0, 1)
    v = F.linear(y, W[p + "/attn/v/w"], W[p + "/attn/v/b"]).view(T, H, hd).transpose(0, 1)
    pp = F.linear(pe, W[p + "/attn/pos/w"]).view(2 * T - 1, H, hd).transpose(0, 1)
    qu = (q + W[p + "/attn/pos_bias_u"].view(H, hd)).transpose(0, 1)
    qv = (q + W[p + "/attn/pos_bias_v"].view(H, hd)).transpose(0, 1)
    ac = qu @ k.transpose(1, 2)  # [H, Tq, Tk]
    raw = qv @ pp.transpose(1, 2)  # [H, Tq, 2T-1]
    i = torch.arange(T)[:, None]
    j = torch.arange(T)[None, :]
    bd = torch.gather(raw, 2, (T - 1 + j - i).expand(H, T, T))
    a = torch.softmax((ac + bd) / math.sqrt(hd), dim=-1) @ v  # [H, T, hd]
    x = x + F.linear(a.transpose(0, 1).reshape(T, D), W[p + "/attn/o/w"], W[p + "/attn/o/b"])
    y = ln(x, W[p + "/norm_ff/w"], W[p + "/norm_ff/b"], 1e-12)
    return x + F.linear(F.silu(F.linear(y, W[p + "/ff/w1/w"], W[p + "/ff/w1/b"])), W[p + "/ff/w2/w"], W[p + "/ff/w2/b"])


def encoder(W, tokens):
    e = "flow/encoder/"
    x = W["flow/input_embedding"][tokens]
    T, D = x.shape
    h = ln(F.linear(x, W[e + "embed/linear/w"], W[e + "embed/linear/b"]), W[e + "embed/norm/w"], W[e + "embed/norm/b"], 1e-5) * math.sqrt(D)
    y = F.pad(h.T[None], (0, 3))
    y = F.leaky_relu(F.conv1d(y, W[e + "pre_lookahead/conv1/w"], W[e + "pre_lookahead/conv1/b"]), 0.01)
    y = F.conv1d(F.pad(y, (2, 0)), W[e + "pre_lookahead/conv2/w"], W[e + "pre_lookahead/conv2/b"])
    h = h + y[0].T
    pe = rel_pos(T, D)
    for i in range(6):
        h = conformer(W, e + "block%d" % i, h, pe)
    u = h.T[None].repeat_interleave(2, dim=2)
    u = F.conv1d(F.pad(u, (4, 0)), W[e + "up_layer/conv/w"], W[e + "up_layer/conv/b"])[0].T
    h = ln(F.linear(u, W[e + "up_embed/linear/w"], W[e + "up_embed/linear/b"]), W[e + "up_embed/norm/w"], W[e + "up_embed/norm/b"], 1e-5) * math.sqrt(D)
    pe = rel_pos(2 * T, D)
    for i in range(4):
        h = conformer(W, e + "up_block%d" % i, h, pe)
    h = ln(h, W[e + "after_norm/w"], W[e + "after_norm/b"], 1e-5)
    return F.linear(h, W["flow/encoder_proj/w"], W["flow/encoder_proj/b"])  # [2T, 80]


def time_mlp(W, t):
    f = torch.exp(torch.arange(160, dtype=torch.float32) * -0.0579266697)
    a = 1000.0 * t * f
    x = torch.cat([torch.sin(a), torch.cos(a)])
    h = F.silu(F.linear(x, W["cfm/time_mlp/linear_1/weight"], W["cfm/time_mlp/linear_1/bias"]))
    return F.linear(h, W["cfm/time_mlp/linear_2/weight"], W["cfm/time_mlp/linear_2/bias"])


def causal_block(W, p, x):  # x: [1, C, T]
    y = F.conv1d(F.pad(x, (2, 0)), W[p + "/0/weight"], W[p + "/0/bias"])
    y = F.layer_norm(y.transpose(1, 2), (y.shape[1],), W[p + "/2/weight"], W[p + "/2/bias"], 1e-5).transpose(1, 2)
    return F.mish(y)


def resnet(W, R, x, temb):
    h = causal_block(W, R + "/block1/block", x)
    h = h + F.linear(F.mish(temb), W[R + "/mlp/1/weight"], W[R + "/mlp/1/bias"])[None, :, None]
    h = causal_block(W, R + "/block2/block", h)
    return h + F.conv1d(x, W[R + "/res_conv/weight"], W[R + "/res_conv/bias"])


def tfm(W, S, x):  # x: [1, C, T]
    h = x[0].T
    T = h.shape[0]
    for j in range(4):
        p = "%s/%d" % (S, j)
        n = ln(h, W[p + "/norm1/weight"], W[p + "/norm1/bias"], 1e-5)
        q, k, v = (F.linear(n, W[p + "/attn1/%s/weight" % m]).view(T, 8, -1).transpose(0, 1) for m in ("to_q", "to_k", "to_v"))
        a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(q.shape[-1]), dim=-1) @ v
        a = a.transpose(0, 1).reshape(T, -1)
        h = h + F.linear(a, W[p + "/attn1/to_out/0/weight"], W[p + "/attn1/to_out/0/bias"])
        n = ln(h, W[p + "/norm3/weight"], W[p + "/norm3/bias"], 1e-5)
        h = h + F.linear(F.gelu(F.linear(n, W[p + "/ff/net/0/proj/weight"], W[p + "/ff/net/0/proj/bias"])), W[p + "/ff/net/2/weight"], W[p + "/ff/net/2/bias"])
    return h.T[None]


def estimator(W, x, mu, spks, cond, temb):  # [1, 80, T] each, spks [80]
    h = torch.cat([x, mu, spks[None, :, None].expand_as(x), cond], dim=1)
    h = resnet(W, "cfm/down_blocks/0/0", h, temb)
    h = tfm(W, "cfm/down_blocks/0/1", h)
    skip = h
    h = F.conv1d(F.pad(h, (2, 0)), W["cfm/down_blocks/0/2/weight"], W["cfm/down_blocks/0/2/bias"])
    for i in range(12):
        h = resnet(W, "cfm/mid_blocks/%d/0" % i, h, temb)
        h = tfm(W, "cfm/mid_blocks/%d/1" % i, h)
    h = torch.cat([h, skip], dim=1)
    h = resnet(W, "cfm/up_blocks/0/0", h, temb)
    h = tfm(W, "cfm/up_blocks/0/1", h)
    h = F.conv1d(F.pad(h, (2, 0)), W["cfm/up_blocks/0/2/weight"], W["cfm/up_blocks/0/2/bias"])
    h = causal_block(W, "cfm/final_block/block", h)
    return F.conv1d(h, W["cfm/final_proj/weight"], W["cfm/final_proj/bias"])


def snake(x, a):
    a = a[None, :, None]
    return x + torch.sin(a * x) ** 2 / (a + 1e-9)


def resblock(W, P, k, x):
    for n, d in enumerate((1, 3, 5)):
        t = snake(x, W["%s/activations1/%d/alpha" % (P, n)])
        t = F.conv1d(t, W["%s/convs1/%d/weight" % (P, n)], W["%s/convs1/%d/bias" % (P, n)], padding=(k - 1) * d // 2, dilation=d)
        t = snake(t, W["%s/activations2/%d/alpha" % (P, n)])
        t = F.conv1d(t, W["%s/convs2/%d/weight" % (P, n)], W["%s/convs2/%d/bias" % (P, n)], padding=(k - 1) // 2)
        x = x + t
    return x


def sine_source(W, f0, seed):
    g = torch.Generator().manual_seed(seed)
    h = torch.arange(1, 10, dtype=torch.float64)[:, None]
    phase = torch.cumsum(h * f0.double()[None] / 24000.0, dim=1)
    off = torch.rand(9, 1, generator=g, dtype=torch.float64) * 2 * math.pi - math.pi
    off[0] = 0
    voiced = (f0 > 10).float()[None]
    y = 0.1 * torch.sin(2 * math.pi * (phase - torch.floor(phase)) + off).float() * voiced
    noise = torch.randn(9, f0.shape[0], generator=g) * (voiced * 0.003 + (1 - voiced) * (0.1 / 3))
    c = y + noise
    return torch.tanh(F.linear(c.T, W["hift/m_source/l_linear/weight"].view(1, -1), W["hift/m_source/l_linear/bias"]))[:, 0]


def vocoder(W, mel):  # mel [1, 80, T]
    x = mel
    for c in range(0, 10, 2):
        x = F.elu(F.conv1d(x, W["hift/f0_predictor/condnet/%d/weight" % c], W["hift/f0_predictor/condnet/%d/bias" % c], padding=1))
    f0 = F.linear(x[0].T, W["hift/f0_predictor/classifier/weight"].view(1, -1), W["hift/f0_predictor/classifier/bias"]).abs()[:, 0]
    src = sine_source(W, f0.repeat_interleave(480), 2)
    win = torch.hann_window(16, periodic=True)
    s = torch.stft(src, 16, 4, 16, window=win, center=True, return_complex=True)
    s = torch.cat([s.real, s.imag], dim=0)[None]
    x = F.conv1d(mel, W["hift/conv_pre/weight"], W["hift/conv_pre/bias"], padding=3)
    for i, (rate, ss, sp, sk) in enumerate(((8, 15, 7, 7), (5, 3, 1, 7), (3, 1, 0, 11))):
        x = F.leaky_relu(x, 0.1)
        k = W["hift/ups/%d/weight" % i].shape[2]
        x = F.conv_transpose1d(x, W["hift/ups/%d/weight" % i], W["hift/ups/%d/bias" % i], stride=rate, padding=(k - rate) // 2)
        if i == 2:
            x = F.pad(x, (1, 0), mode="reflect")
        e = F.conv1d(s, W["hift/source_downs/%d/weight" % i], W["hift/source_downs/%d/bias" % i], stride=ss, padding=sp)
        x = x + resblock(W, "hift/source_resblocks/%d" % i, sk, e)
        x = sum(resblock(W, "hift/resblocks/%d" % (3 * i + j), kk, x) for j, kk in enumerate((3, 7, 11))) / 3
    x = F.conv1d(F.leaky_relu(x, 0.01), W["hift/conv_post/weight"], W["hift/conv_post/bias"], padding=3)[0]
    mag = torch.exp(torch.clamp(x[:9], max=100.0))
    ph = torch.sin(x[9:])
    spec = torch.complex(mag * torch.cos(ph), mag * torch.sin(ph))
    return torch.clamp(torch.istft(spec, 16, 4, 16, window=win, center=True), -0.99, 0.99)


def run_once(W, n_tokens):
    rng = np.random.default_rng(1)
    prompt = W["s3gen/builtin/prompt_token"].long()
    tokens = torch.cat([prompt, torch.from_numpy(rng.integers(0, 6561, n_tokens))])
    pf = W["s3gen/builtin/prompt_feat"]  # [frames, 80]
    t = {}
    t0 = time.perf_counter()
    mu = encoder(W, tokens).T[None]
    t["encoder"] = time.perf_counter() - t0
    t1 = time.perf_counter()
    T_mu = mu.shape[2]
    cond = torch.zeros_like(mu)
    cond[0, :, : pf.shape[0]] = pf.T
    x = torch.randn(mu.shape, generator=torch.Generator().manual_seed(0))
    spks = torch.full((80,), 0.1)
    for k in range(2):
        tk, rk = 0.5 * k, 0.5 * k + 0.5
        temb = F.linear(torch.cat([time_mlp(W, tk), time_mlp(W, rk)]), W["cfm/time_embed_mixer/weight"])
        x = x + 0.5 * estimator(W, x, mu, spks, cond, temb)
    t["cfm"] = time.perf_counter() - t1
    t1 = time.perf_counter()
    vocoder(W, x[:, :, pf.shape[0]:].contiguous())
    t["vocoder"] = time.perf_counter() - t1
    t["total"] = time.perf_counter() - t0
    return t


def run_vocoder_once(W, n_tokens):
    pf = W["s3gen/builtin/prompt_feat"]  # [frames, 80]
    frames = pf.shape[0]
    T = 2 * (W["s3gen/builtin/prompt_token"].shape[0] + n_tokens) - frames
    mel = pf[torch.arange(T) % frames].T[None].contiguous()
    t0 = time.perf_counter()
    vocoder(W, mel)
    return {"vocoder": time.perf_counter() - t0}


def main():
    path, n_tokens, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    torch.set_num_threads(threads)
    _, W = read_gguf(path)
    if len(sys.argv) > 4 and sys.argv[4] == "vocoder":
        with torch.inference_mode():
            run_vocoder_once(W, n_tokens)
            runs = [run_vocoder_once(W, n_tokens) for _ in range(5)]
        print("vocoder %.3f" % (sorted(r["vocoder"] for r in runs)[2] * 1000.0))
        return
    with torch.inference_mode():
        run_once(W, n_tokens)
        runs = [run_once(W, n_tokens) for _ in range(5)]
    for k in ("encoder", "cfm", "vocoder", "total"):
        print("%s %.3f" % (k, sorted(r[k] for r in runs)[2] * 1000.0))


if __name__ == "__main__":
    main()
