/*
 * Loads a speaker-embedding network from a GGUF file and runs it in plain CPU loops, turning a
 * matrix of filterbank frames into one vector. campplus_load takes the sizes from the metadata,
 * derives the shape of each tensor from them and copies the weights, noting faults in one shared
 * flag. campplus_embed needs those weights; it sends one activation buffer through a 2-D front
 * end, a strided 1-D convolution, three densely connected blocks with channel-halving transitions,
 * pooling over time and a last projection. Its backend argument is ignored.
 */
#include "campplus.h"

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

constexpr int kHeadChannels = 32;

// Reads only the campplus tensors' bytes from the file, not the whole decoder's data.
struct loader {
    // Both contexts are released by the closer in campplus_load, not by this struct.
    gguf_context * g = nullptr;
    ggml_context * data = nullptr;  // tensor descriptions only
    std::ifstream file;
    // Once false it stays false; loading goes on after a fault, so one run reports several bad
    // tensors, and campplus_load returns this flag at the end.
    bool ok = true;

    // An F32 tensor copied out; `want` >= 0 checks its element count.
    const ggml_tensor * find(const std::string & name) {
        const ggml_tensor * t = ggml_get_tensor(data, name.c_str());
        if (!t) {
            std::fprintf(stderr, "campplus_load: missing tensor %s\n", name.c_str());
            ok = false;
            return nullptr;
        }
        if (t->type != GGML_TYPE_F32) {
            std::fprintf(stderr, "campplus_load: %s is not F32\n", name.c_str());
            ok = false;
            return nullptr;
        }
        return t;
    }
    // Expects a tensor that find() accepted: being F32, its byte count equals the size of the
    // vector. On a failed read the vector still has full length, but ok turns false.
    std::vector<float> copy(const ggml_tensor * t) {
        std::vector<float> v(size_t(ggml_nelements(t)));
        const int64_t id = gguf_find_tensor(g, ggml_get_name(t));
        // A short read leaves the stream in a failed state, in which later seeks and reads would
        // fail too; clearing it lets each tensor be judged on its own.
        file.clear();
        // Tensor offsets count from the start of the data section, so the section's own offset is
        // added to get a file position.
        file.seekg(std::streamoff(gguf_get_data_offset(g) + gguf_get_tensor_offset(g, id)));
        file.read(reinterpret_cast<char *>(v.data()), std::streamsize(ggml_nbytes(t)));
        if (!file) {
            std::fprintf(stderr, "campplus_load: cannot read %s\n", ggml_get_name(t));
            ok = false;
        }
        return v;
    }
    // Batch norms and biases are sized by their channel count, so a short vector can never
    // be read past its end.
    void vec(const std::string & name, int64_t want, std::vector<float> & out) {
        const ggml_tensor * t = find(name);
        if (!t) return;
        if (ggml_nelements(t) != want) {
            std::fprintf(stderr, "campplus_load: %s size mismatch (have %zu, want %d)\n", name.c_str(),
                         size_t(ggml_nelements(t)), int(want));
            ok = false;
            return;
        }
        out = copy(t);
    }
    // Each norm is stored as one factor and one addend per channel, applied as x * s + b, so
    // nothing has to be combined at run time.
    void bn(const std::string & p, int channels, campplus_bn & b) {
        vec(p + "/s", channels, b.scale);
        vec(p + "/b", channels, b.shift);
    }
    // Only the row (frequency) stride is set; the time stride keeps the struct's default. The
    // kernel is square, and the sizes are recorded even if the tensor turns out to be missing or
    // wrong.
    void conv2d(const std::string & name, int out, int in, int k, int stride_h, int pad, campplus_conv & c) {
        c.is_2d = true;
        c.out_channels = out;
        c.in_channels = in;
        c.kernel_h = c.kernel_w = k;
        c.stride[0] = stride_h;
        c.padding[0] = c.padding[1] = pad;
        const ggml_tensor * t = find(name);
        if (!t) return;
        // The first factor is widened to 64 bits, so the whole product is computed in 64 bits.
        if (ggml_nelements(t) != int64_t(out) * in * k * k) {
            std::fprintf(stderr, "campplus_load: %s size mismatch\n", name.c_str());
            ok = false;
            return;
        }
        c.weight = copy(t);
    }
    // Index 1 of stride, padding and dilation is the time axis. No bias is loaded here: a layer
    // that has one gets it by a separate vec() call, and conv() takes an empty bias as zero.
    void conv1d(const std::string & name, int out, int in, int k, int stride, int pad, int dil, campplus_conv & c) {
        c.out_channels = out;
        c.in_channels = in;
        c.kernel = c.kernel_w = k;
        c.stride[1] = stride;
        c.padding[1] = pad;
        c.dilation[1] = dil;
        vec(name, int64_t(k) * in * out, c.weight);
    }
};

// A missing key is no error: out keeps the default the caller put there. A wrong type or a value
// above 2^20 clears ok, which campplus_load tests once after all the reads instead of checking
// each result. The bound also keeps the cast to int32_t from wrapping.
bool read_u32(gguf_context * g, const char * key, int32_t & out, bool & ok) {
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) return true;
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_UINT32 || gguf_get_val_u32(g, id) > 1u << 20) {
        std::fprintf(stderr, "campplus_load: key %s must be a UINT32 below 2^20\n", key);
        ok = false;
        return false;
    }
    out = int32_t(gguf_get_val_u32(g, id));
    return true;
}

}  // namespace

bool campplus_load(const std::string & path, campplus_weights & w) {
    loader L;
    // The true flag asks for tensor descriptions without their data; loader::copy fetches the
    // bytes later.
    L.g = gguf_init_from_file(path.c_str(), gguf_init_params{true, &L.data});
    if (!L.g) {
        std::fprintf(stderr, "campplus_load: cannot open %s\n", path.c_str());
        return false;
    }
    // Declared after the null check, so it runs only with an open context, and after L, so it is
    // destroyed before the loader it refers to.
    struct closer {
        loader & l;
        ~closer() {
            gguf_free(l.g);
            if (l.data) ggml_free(l.data);
        }
    } close_on_return{L};
    // Without this key the file counts as having no such network, and the function returns false
    // without printing a message.
    if (gguf_find_key(L.g, "campplus.embedding_size") < 0) return false;
    L.file.open(path, std::ios::binary);

    // Defaults for keys the file leaves out; the two arrays hold one entry per dense block.
    int32_t init_channels = 128, growth = 32, bn_size = 4, kernel = 3;
    int32_t layers[3] = {12, 24, 16}, dil[3] = {1, 2, 2};
    bool ok = true;
    read_u32(L.g, "campplus.embedding_size", w.embedding_size, ok);
    read_u32(L.g, "campplus.feat_dim", w.feat_dim, ok);
    read_u32(L.g, "campplus.seg_pool_len", w.seg_pool_len, ok);
    read_u32(L.g, "campplus.sample_rate", w.sample_rate, ok);
    read_u32(L.g, "campplus.init_channels", init_channels, ok);
    read_u32(L.g, "campplus.growth_rate", growth, ok);
    read_u32(L.g, "campplus.bn_size", bn_size, ok);
    read_u32(L.g, "campplus.kernel_size", kernel, ok);
    const char * names[3] = {"1", "2", "3"};
    for (int b = 0; b < 3; ++b) {
        read_u32(L.g, (std::string("campplus.block") + names[b] + "_layers").c_str(), layers[b], ok);
        read_u32(L.g, (std::string("campplus.block") + names[b] + "_dilation").c_str(), dil[b], ok);
    }
    // The network is defined for 80 bins and the 32-channel front end; the other widths are
    // free as long as the tensors agree with them.
    if (!ok || w.feat_dim != 80 || w.seg_pool_len < 1 || w.embedding_size < 1 || init_channels < 1 || growth < 1 ||
        bn_size < 1 || kernel < 1 || kernel % 2 == 0) {
        // If ok is already false, read_u32 has printed the reason. The kernel has to be odd
        // because the dense layers pad by (kernel - 1) / 2 on each side to keep the number of
        // frames.
        if (ok) std::fprintf(stderr, "campplus_load: unsupported sizes in %s\n", path.c_str());
        return false;
    }

    const std::string h = "campplus/head/";
    L.conv2d(h + "conv1/weight", kHeadChannels, 1, 3, 1, 1, w.head.conv1);
    L.bn(h + "bn1", kHeadChannels, w.head.bn1);
    for (int part = 0; part < 2; ++part) {
        auto & blocks = part == 0 ? w.head.layer1 : w.head.layer2;
        blocks.assign(2, campplus_res_block{});
        for (int i = 0; i < 2; ++i) {
            campplus_res_block & r = blocks[size_t(i)];
            const std::string p = h + (part == 0 ? "layer1/" : "layer2/") + std::to_string(i);
            // The first block of each part halves the rows and the second keeps them.
            r.stride = i == 0 ? 2 : 1;
            L.conv2d(p + "/conv1/weight", kHeadChannels, kHeadChannels, 3, r.stride, 1, r.conv1);
            L.bn(p + "/bn1", kHeadChannels, r.bn1);
            L.conv2d(p + "/conv2/weight", kHeadChannels, kHeadChannels, 3, 1, 1, r.conv2);
            L.bn(p + "/bn2", kHeadChannels, r.bn2);
            // Where the stride is 2 the input no longer has the shape of the output, so it needs
            // its own strided 1x1 convolution. The second block leaves the shortcut weight empty,
            // which tells res_block to add the input itself.
            if (i == 0) {
                L.conv2d(p + "/shortcut/0/weight", kHeadChannels, kHeadChannels, 1, 2, 0, r.shortcut);
                L.bn(p + "/shortcut/1", kHeadChannels, r.shortcut_bn);
            }
        }
    }
    L.conv2d(h + "conv2/weight", kHeadChannels, kHeadChannels, 3, 2, 1, w.head.conv2);
    L.bn(h + "bn2", kHeadChannels, w.head.bn2);

    const std::string x = "campplus/xvector/";
    // Three strides of 2 (layer1, layer2 and conv2) take the 80 rows to 40, 20 and 10, so
    // flattening gives 32 * 10 = 320 channels.
    const int head_out = kHeadChannels * (w.feat_dim / 8);
    // Kernel 5, stride 2 and padding 2 halve the frames, rounding up: 98 frames become 49.
    L.conv1d(x + "tdnn/linear/weight", init_channels, head_out, 5, 2, 2, 1, w.tdnn);
    L.bn(x + "tdnn/nonlinear/batchnorm", init_channels, w.tdnn_bn);
    // Running width that the tensors must match. With the defaults, 128 grows by 12 * 32 to 512
    // and is halved to 256; the second block goes to 1024 and 512, the third to 1024 and 512
    // again.
    int channels = init_channels;
    campplus_cam_block * blocks[3] = {&w.block1, &w.block2, &w.block3};
    campplus_transit * transits[3] = {&w.transit1, &w.transit2, &w.transit3};
    const int bottleneck = bn_size * growth;
    for (int b = 0; b < 3; ++b) {
        campplus_cam_block & B = *blocks[b];
        B.num_layers = layers[b];
        B.kernel_size = kernel;
        B.dilation = dil[b];
        B.layers.assign(size_t(layers[b]), campplus_cam_dense_tdnn_layer{});
        for (int i = 0; i < layers[b]; ++i) {
            campplus_cam_dense_tdnn_layer & D = B.layers[size_t(i)];
            // Layer names in the file count from 1, the vector from 0.
            const std::string p = x + "block" + names[b] + "/tdnnd" + std::to_string(i + 1) + "/";
            L.bn(p + "nonlinear1/batchnorm", channels, D.nonlinear1);
            L.conv1d(p + "linear1/weight", bottleneck, channels, 1, 1, 0, 1, D.linear1);
            L.bn(p + "nonlinear2/batchnorm", bottleneck, D.nonlinear2);
            // Padding grows with the dilation so that the length stays the same: kernel 3 with
            // dilation 2 pads by 2, and T + 4 - 4 = T frames come out. Both the mask and
            // append_channels need equal lengths.
            L.conv1d(p + "cam_layer/linear_local/weight", growth, bottleneck, kernel, 1, (kernel - 1) / 2 * dil[b],
                     dil[b], D.linear_local);
            L.conv1d(p + "cam_layer/linear1/weight", bottleneck / 2, bottleneck, 1, 1, 0, 1, D.cam_linear1);
            L.vec(p + "cam_layer/linear1/bias", bottleneck / 2, D.cam_linear1.bias);
            L.conv1d(p + "cam_layer/linear2/weight", growth, bottleneck / 2, 1, 1, 0, 1, D.cam_linear2);
            L.vec(p + "cam_layer/linear2/bias", growth, D.cam_linear2.bias);
            channels += growth;
        }
        const std::string t = x + "transit" + names[b] + "/";
        L.bn(t + "nonlinear/batchnorm", channels, transits[b]->bn);
        L.conv1d(t + "linear/weight", channels / 2, channels, 1, 1, 0, 1, transits[b]->linear);
        channels /= 2;
    }
    L.bn(x + "out_nonlinear/batchnorm", channels, w.out_bn);
    // Twice the channels, since pooling delivers a mean and a deviation for each.
    L.conv1d(x + "dense/linear/weight", w.embedding_size, channels * 2, 1, 1, 0, 1, w.dense);
    L.bn(x + "dense/nonlinear/batchnorm", w.embedding_size, w.dense_bn);
    // On false, w may be partly filled and must not be used.
    return L.ok;
}

namespace {

// Activations: channels x rows x time (rows = 1 for 1-D), row-major.
struct act {
    // Time varies fastest and channel slowest, so each channel is one contiguous run of f * t
    // values; bn, append_channels and the flattening in campplus_embed depend on this order.
    int c = 0, f = 1, t = 0;
    std::vector<float> v;
    act() = default;
    act(int c_, int f_, int t_) : c(c_), f(f_), t(t_), v(size_t(c_) * size_t(f_) * size_t(t_), 0.0f) {}
    float & at(int ci, int fi, int ti) { return v[(size_t(ci) * size_t(f) + size_t(fi)) * size_t(t) + size_t(ti)]; }
    float at(int ci, int fi, int ti) const { return v[(size_t(ci) * size_t(f) + size_t(fi)) * size_t(t) + size_t(ti)]; }
};

// Direct convolution for both kinds of layer; a 1-D one reads row 0 only and yields a single row.
// x must have at least k.in_channels channels, which is not checked here.
act conv(const campplus_conv & k, const act & x) {
    const int kh = k.is_2d ? k.kernel_h : 1, kw = k.is_2d ? k.kernel_w : k.kernel;
    const int sh = k.stride[0], sw = k.stride[1], ph = k.padding[0], pw = k.padding[1], dw = k.dilation[1];
    const int fo = k.is_2d ? (x.f + 2 * ph - kh) / sh + 1 : 1;
    // A dilated kernel spans dw * (kw - 1) + 1 frames, so kernel 3 with dilation 2 covers 5.
    const int to = (x.t + 2 * pw - dw * (kw - 1) - 1) / sw + 1;
    act y(k.out_channels, fo, to);
    for (int o = 0; o < k.out_channels; ++o)
        for (int fi = 0; fi < fo; ++fi)
            for (int ti = 0; ti < to; ++ti) {
                float s = k.bias.empty() ? 0.0f : k.bias[size_t(o)];
                for (int i = 0; i < k.in_channels; ++i)
                    for (int a = 0; a < kh; ++a) {
                        const int src_f = k.is_2d ? fi * sh + a - ph : 0;
                        // Positions outside the input are skipped, which amounts to padding with
                        // zeros; the time test below does the same.
                        if (src_f < 0 || src_f >= x.f) continue;
                        const float * wrow = k.weight.data() + ((size_t(o) * size_t(k.in_channels) + size_t(i)) * size_t(kh) + size_t(a)) * size_t(kw);
                        for (int b = 0; b < kw; ++b) {
                            const int src_t = ti * sw + b * dw - pw;
                            if (src_t >= 0 && src_t < x.t) s += wrow[b] * x.at(i, src_f, src_t);
                        }
                    }
                y.at(o, fi, ti) = s;
            }
    return y;
}

// Works in place, so a caller that still needs the input must pass a copy.
void bn(const campplus_bn & b, act & x, bool relu) {
    for (int c = 0; c < x.c; ++c) {
        float * p = x.v.data() + size_t(c) * size_t(x.f) * size_t(x.t);
        for (size_t i = 0; i < size_t(x.f) * size_t(x.t); ++i) {
            const float y = p[i] * b.scale[size_t(c)] + b.shift[size_t(c)];
            p[i] = relu ? std::max(y, 0.0f) : y;
        }
    }
}

act res_block(const campplus_res_block & r, const act & x) {
    act y = conv(r.conv1, x);
    bn(r.bn1, y, true);
    y = conv(r.conv2, y);
    // No ReLU yet: it comes after the shortcut has been added, so negative values still count in
    // the sum.
    bn(r.bn2, y, false);
    act s;
    if (!r.shortcut.weight.empty()) {
        s = conv(r.shortcut, x);
        bn(r.shortcut_bn, s, false);
    }
    const act & add = r.shortcut.weight.empty() ? x : s;
    for (size_t i = 0; i < y.v.size(); ++i) y.v[i] = std::max(y.v[i] + add.v[i], 0.0f);
    return y;
}

// One dense layer: its 32 new channels, context-masked.
act dense_layer(const campplus_cam_dense_tdnn_layer & D, const act & x, int seg_len) {
    // A copy, because bn changes its argument and the caller goes on to append the new channels to
    // the untouched x.
    act h = x;
    bn(D.nonlinear1, h, true);
    h = conv(D.linear1, h);
    bn(D.nonlinear2, h, true);
    const act y = conv(D.linear_local, h);
    const int T = h.t;
    act context(h.c, 1, T);
    for (int c = 0; c < h.c; ++c) {
        double g = 0.0;
        for (int t = 0; t < T; ++t) g += h.at(c, 0, t);
        const float global = float(g / T);
        // The last segment may be shorter and is averaged over its own length: 250 frames with
        // seg_len 100 make segments of 100, 100 and 50. seg_len must be at least 1 or the loop
        // would not advance; campplus_load enforces that.
        for (int s0 = 0; s0 < T; s0 += seg_len) {
            const int s1 = std::min(T, s0 + seg_len);
            float sum = 0.0f;
            for (int t = s0; t < s1; ++t) sum += h.at(c, 0, t);
            const float seg = sum / float(s1 - s0);
            // Each frame's context is the channel's mean over the whole recording plus the mean of
            // its own segment.
            for (int t = s0; t < s1; ++t) context.at(c, 0, t) = global + seg;
        }
    }
    act m = conv(D.cam_linear1, context);
    for (float & v : m.v) v = std::max(v, 0.0f);
    m = conv(D.cam_linear2, m);
    act out = y;
    // The sigmoid turns m into a factor between 0 and 1 for each new channel and frame. The
    // element-by-element product works because y and m both have growth channels and T frames.
    for (size_t i = 0; i < out.v.size(); ++i) out.v[i] *= 1.0f / (1.0f + std::exp(-m.v[i]));
    return out;
}

// Appending at the end is enough because channels are the outermost dimension; rows and frames of
// both must be equal.
void append_channels(act & x, const act & more) {
    x.v.insert(x.v.end(), more.v.begin(), more.v.end());
    x.c += more.c;
}

}  // namespace

// Returns false with a message, leaving embedding untouched, when the feature count doesn't fit or
// the weights look unloaded.
bool campplus_embed(const std::vector<float> & features, int frames, const campplus_weights & w, ggml_backend_t,
                    std::vector<float> & embedding) {
    if (frames < 1 || features.size() != size_t(frames) * size_t(w.feat_dim)) {
        std::fprintf(stderr, "campplus_embed: fbank has %zu elts, expected %d*%d\n", features.size(), frames,
                     w.feat_dim);
        return false;
    }
    if (w.head.conv1.weight.empty() || w.dense.weight.empty() || w.dense_bn.scale.empty() ||
        w.block3.layers.size() != size_t(w.block3.num_layers)) {
        std::fprintf(stderr, "campplus_embed: weights are not loaded\n");
        return false;
    }
    // The features come frame by frame, whereas act keeps all frames of one bin together, so this
    // transposes them.
    act x(1, w.feat_dim, frames);
    for (int t = 0; t < frames; ++t)
        for (int f = 0; f < w.feat_dim; ++f) x.at(0, f, t) = features[size_t(t) * size_t(w.feat_dim) + size_t(f)];

    x = conv(w.head.conv1, x);
    bn(w.head.bn1, x, true);
    for (const auto * blocks : {&w.head.layer1, &w.head.layer2})
        for (const campplus_res_block & r : *blocks) x = res_block(r, x);
    x = conv(w.head.conv2, x);
    bn(w.head.bn2, x, true);
    // Channel c, row f becomes channel c x rows + f: the same memory order.
    x.c *= x.f;
    x.f = 1;

    x = conv(w.tdnn, x);
    bn(w.tdnn_bn, x, true);
    const campplus_cam_block * blocks[3] = {&w.block1, &w.block2, &w.block3};
    const campplus_transit * transits[3] = {&w.transit1, &w.transit2, &w.transit3};
    for (int b = 0; b < 3; ++b) {
        // Each layer sees the block's input plus the output of all layers before it, which is why
        // campplus_load raises the expected width by growth per layer.
        for (const auto & D : blocks[b]->layers) append_channels(x, dense_layer(D, x, w.seg_pool_len));
        bn(transits[b]->bn, x, true);
        x = conv(transits[b]->linear, x);
    }
    bn(w.out_bn, x, true);

    const int T = x.t;
    // Means fill the first x.c channels and standard deviations the second half, the order in
    // which the dense weights meet them.
    act pooled(2 * x.c, 1, 1);
    for (int c = 0; c < x.c; ++c) {
        double sum = 0.0;
        for (int t = 0; t < T; ++t) sum += x.at(c, 0, t);
        const double mean = sum / T;
        double sq = 0.0;
        for (int t = 0; t < T; ++t) sq += (x.at(c, 0, t) - mean) * (x.at(c, 0, t) - mean);
        pooled.at(c, 0, 0) = float(mean);
        // Divides by T - 1, the sample deviation; with a single frame the lower limit of 1 gives 0
        // instead of 0 / 0.
        pooled.at(x.c + c, 0, 0) = float(std::sqrt(sq / std::max(T - 1, 1)));
    }
    act e = conv(w.dense, pooled);
    // No ReLU here, so the embedding keeps its negative values.
    bn(w.dense_bn, e, false);
    embedding = std::move(e.v);
    return true;
}
