/*
 * Lays out the S3Gen decoder's keys and tensors in a tiny_gguf_writer for a given set of widths.
 * add_s3gen_decoder writes the variant keys, then runs the flow, CFM, HiFT and built-in voice
 * parts, which all draw from the writer's one generator. Small helpers turn a layer's input and
 * output sizes into a weight and bias pair with suitable ranges. The order of calls is therefore
 * part of the result: reordering them gives other bytes for the same seed.
 */
#include "tiny_s3gen_family.h"

#include <cmath>
#include <string>
#include <vector>

// The initialiser is positional and must follow the field order of s3gen_sizes. The vocabulary
// stays at 6561 even here, because the built-in prompt tokens run up to 6560 and index that table.
const s3gen_sizes & s3gen_tiny() {
    static const s3gen_sizes z{32, 48, 6561, 16, 32, 24, 24, 32, 12, {8, 6, 4}, 8, 4};
    return z;
}

const s3gen_sizes & s3gen_full() {
    static const s3gen_sizes z{512, 2048, 6561, 256, 512, 1024, 1024, 1024, 512, {256, 128, 64}, 512, 50};
    return z;
}

namespace {

// Mel bands, shared by the flow output, the estimator's input and output, the vocoder input and
// the built-in prompt features.
constexpr int kMel = 80;
std::string idx(int i) { return std::to_string(i); }

// Weights scaled by the fan-in so that activations stay of order one through the depth.
void weight(tiny_gguf_writer & w, const std::string & name, const std::vector<int64_t> & ne, int64_t fan_in,
            float gain = 0.8f) {
    // Uniform values in [-a, a] have variance a * a / 3, so this range gives a variance of gain *
    // gain / fan_in, and a sum over fan_in unit inputs has a deviation of about gain. For fan_in
    // 32 and gain 0.8 the range is about 0.245.
    w.add_random_f32(name, ne, gain * std::sqrt(3.0f / float(fan_in)));
}

void bias(tiny_gguf_writer & w, const std::string & name, int64_t n) { w.add_random_f32(name, {n}, 0.05f); }

// Norm scales and Snake alphas near one.
void near_one(tiny_gguf_writer & w, const std::string & name, int64_t n, float spread) {
    // Drawn from the writer's generator, so the values follow the seed. A spread of 0.1 gives
    // gains from 0.9 to 1.1.
    std::uniform_real_distribution<float> d(1.0f - spread, 1.0f + spread);
    std::vector<float> v(static_cast<size_t>(n));
    for (float & x : v) x = d(w.rng());
    w.add_f32(name, {n}, v);
}

// The shape is {in, out} in ggml order. The suffixes are parameters because the flow tensors end
// in /w and /b, the CFM and HiFT ones in /weight and /bias.
void linear(tiny_gguf_writer & w, const std::string & p, int64_t in, int64_t out, const char * wn = "/w",
            const char * bn = "/b") {
    weight(w, p + wn, {in, out}, in);
    bias(w, p + bn, out);
}

void layer_norm(tiny_gguf_writer & w, const std::string & p, int64_t n, const char * wn = "/w", const char * bn = "/b") {
    near_one(w, p + wn, n, 0.1f);
    bias(w, p + bn, n);
}

// Each output sums over k * in values, which is the fan-in: kernel 3 over 80 channels gives 240.
void conv(tiny_gguf_writer & w, const std::string & p, int64_t k, int64_t in, int64_t out, const char * wn = "/w",
          const char * bn = "/b", float gain = 0.8f) {
    weight(w, p + wn, {k, in, out}, k * in, gain);
    bias(w, p + bn, out);
}

void add_flow(tiny_gguf_writer & w, const s3gen_sizes & z) {
    const int64_t D = z.flow_width;
    w.add_random_f32("flow/input_embedding", {D, z.flow_vocab}, 1.0f);
    linear(w, "flow/encoder/embed/linear", D, D);
    layer_norm(w, "flow/encoder/embed/norm", D);
    conv(w, "flow/encoder/pre_lookahead/conv1", 4, D, D);
    conv(w, "flow/encoder/pre_lookahead/conv2", 3, D, D);
    // One attention block: two norms, four projections of full width, the position weight without
    // a bias, two position bias vectors and a feed-forward pair that widens to flow_ff and back.
    const auto block = [&](const std::string & p) {
        layer_norm(w, p + "/norm_mha", D);
        layer_norm(w, p + "/norm_ff", D);
        for (const char * m : {"q", "k", "v", "o"}) linear(w, p + "/attn/" + m, D, D);
        weight(w, p + "/attn/pos/w", {D, D}, D);
        w.add_random_f32(p + "/attn/pos_bias_u", {D}, 0.1f);
        w.add_random_f32(p + "/attn/pos_bias_v", {D}, 0.1f);
        linear(w, p + "/ff/w1", D, z.flow_ff);
        linear(w, p + "/ff/w2", z.flow_ff, D);
    };
    // Six blocks come before the upsampling layer and four after it, under separate name prefixes.
    for (int i = 0; i < 6; ++i) block("flow/encoder/block" + idx(i));
    conv(w, "flow/encoder/up_layer/conv", 5, D, D);
    linear(w, "flow/encoder/up_embed/linear", D, D);
    layer_norm(w, "flow/encoder/up_embed/norm", D);
    for (int i = 0; i < 4; ++i) block("flow/encoder/up_block" + idx(i));
    layer_norm(w, "flow/encoder/after_norm", D);
    linear(w, "flow/encoder_proj", D, kMel);
    // 192 is the length of the speaker embedding, the same as the built-in one below and the
    // CAMPPlus output.
    linear(w, "flow/spk_embed_affine", 192, kMel);
}

void add_cfm(tiny_gguf_writer & w, const s3gen_sizes & z, bool meanflow) {
    const int64_t C = z.cfm_width, I = z.cfm_inner, E = z.time_embed;
    linear(w, "cfm/time_mlp/linear_1", 320, z.time_hidden, "/weight", "/bias");
    linear(w, "cfm/time_mlp/linear_2", z.time_hidden, E, "/weight", "/bias");
    // Only the mean-flow variant has this tensor. Its 2 * E inputs take two time embeddings side
    // by side. Its draws also shift the random values of everything written later.
    if (meanflow) weight(w, "cfm/time_embed_mixer/weight", {2 * E, E}, 2 * E);
    // The first convolution and the kernel-1 res_conv both map cin to C channels, so the two paths
    // can be added. res_conv is written even where cin already equals C.
    const auto resnet = [&](const std::string & R, int64_t cin) {
        conv(w, R + "/block1/block/0", 3, cin, C, "/weight", "/bias");
        layer_norm(w, R + "/block1/block/2", C, "/weight", "/bias");
        conv(w, R + "/block2/block/0", 3, C, C, "/weight", "/bias");
        layer_norm(w, R + "/block2/block/2", C, "/weight", "/bias");
        linear(w, R + "/mlp/1", E, C, "/weight", "/bias");
        conv(w, R + "/res_conv", 1, cin, C, "/weight", "/bias");
    };
    const auto stack = [&](const std::string & S) {
        for (int j = 0; j < 4; ++j) {
            const std::string p = S + "/" + idx(j);
            layer_norm(w, p + "/norm1", C, "/weight", "/bias");
            // The three projections go from C to the inner width and have no bias; to_out brings
            // the result back to C and has one.
            for (const char * m : {"to_q", "to_k", "to_v"}) weight(w, p + "/attn1/" + m + "/weight", {C, I}, C);
            linear(w, p + "/attn1/to_out/0", I, C, "/weight", "/bias");
            layer_norm(w, p + "/norm3", C, "/weight", "/bias");
            linear(w, p + "/ff/net/0/proj", C, z.cfm_ff, "/weight", "/bias");
            linear(w, p + "/ff/net/2", z.cfm_ff, C, "/weight", "/bias");
        }
    };
    // Four 80-channel inputs stacked give 320 channels.
    resnet("cfm/down_blocks/0/0", 4 * kMel);
    stack("cfm/down_blocks/0/1");
    conv(w, "cfm/down_blocks/0/2", 3, C, C, "/weight", "/bias");
    for (int i = 0; i < 12; ++i) {
        resnet("cfm/mid_blocks/" + idx(i) + "/0", C);
        stack("cfm/mid_blocks/" + idx(i) + "/1");
    }
    // Takes twice the usual channels, 32 at the tiny widths, to make room for a skip input beside
    // the main path.
    resnet("cfm/up_blocks/0/0", 2 * C);
    stack("cfm/up_blocks/0/1");
    conv(w, "cfm/up_blocks/0/2", 3, C, C, "/weight", "/bias");
    conv(w, "cfm/final_block/block/0", 3, C, C, "/weight", "/bias");
    layer_norm(w, "cfm/final_block/block/2", C, "/weight", "/bias");
    conv(w, "cfm/final_proj", 1, C, kMel, "/weight", "/bias");
}

void add_hift(tiny_gguf_writer & w, const s3gen_sizes & z) {
    const int64_t D = z.f0_width;
    // The convolutions are numbered 0, 2, 4, 6 and 8. Only the first reads the mel bands; the
    // others stay at width D.
    for (int c = 0; c <= 8; c += 2)
        conv(w, "hift/f0_predictor/condnet/" + idx(c), 3, c == 0 ? kMel : D, D, "/weight", "/bias");
    weight(w, "hift/f0_predictor/classifier/weight", {D, 1}, D);
    // A bias well above the 10 Hz voicing threshold, so that the source is voiced.
    w.add_f32("hift/f0_predictor/classifier/bias", {1}, {120.0f});
    weight(w, "hift/m_source/l_linear/weight", {9, 1}, 9, 1.0f);
    bias(w, "hift/m_source/l_linear/bias", 1);

    conv(w, "hift/conv_pre", 7, kMel, z.hift_width0, "/weight", "/bias");
    // The first two tables go by upsampling stage, as does src_block_kernel; block_kernel below
    // goes by the parallel block within a stage.
    const int up_kernel[3] = {16, 11, 7}, src_kernel[3] = {30, 6, 1}, src_block_kernel[3] = {7, 7, 11};
    const int block_kernel[3] = {3, 7, 11};
    const auto resblock = [&](const std::string & P, int k, int64_t ch) {
        for (int n = 0; n < 3; ++n) {
            near_one(w, P + "/activations1/" + idx(n) + "/alpha", ch, 0.5f);
            near_one(w, P + "/activations2/" + idx(n) + "/alpha", ch, 0.5f);
            conv(w, P + "/convs1/" + idx(n), k, ch, ch, "/weight", "/bias", 0.5f);
            conv(w, P + "/convs2/" + idx(n), k, ch, ch, "/weight", "/bias", 0.5f);
        }
    };
    int64_t prev = z.hift_width0;
    for (int i = 0; i < 3; ++i) {
        const int64_t ch = z.hift_widths[i];
        // Transposed convolutions store output channels before input channels. An output sample
        // meets only part of the kernel, so a quarter of it is counted: 12 * 16 / 4 = 48 for the
        // first tiny stage.
        weight(w, "hift/ups/" + idx(i) + "/weight", {up_kernel[i], ch, prev}, prev * up_kernel[i] / 4);
        bias(w, "hift/ups/" + idx(i) + "/bias", ch);
        conv(w, "hift/source_downs/" + idx(i), src_kernel[i], 18, ch, "/weight", "/bias");
        resblock("hift/source_resblocks/" + idx(i), src_block_kernel[i], ch);
        // Three blocks per stage, numbered on through the stages: stage 1 holds blocks 3, 4 and 5.
        for (int j = 0; j < 3; ++j) resblock("hift/resblocks/" + idx(3 * i + j), block_kernel[j], ch);
        // The next stage reads this stage's channels, so the tiny widths run 12, 8, 6, 4, and
        // conv_post starts from the last.
        prev = ch;
    }
    conv(w, "hift/conv_post", 7, prev, 18, "/weight", "/bias", 0.3f);
}

void add_builtin_voice(tiny_gguf_writer & w, const s3gen_sizes & z) {
    w.add_random_f32("s3gen/builtin/embedding", {192}, 1.0f);
    std::vector<int32_t> tokens(size_t(z.builtin_prompt_tokens));
    // Gives 31, 1008, 1985 and 2962 for the four tiny tokens. The modulus keeps each one a valid
    // row of the flow embedding.
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = int32_t((977 * i + 31) % 6561);
    w.add_i32("s3gen/builtin/prompt_token", {int64_t(tokens.size())}, tokens);
    // Two mel frames per token, so 4 tokens need shape {80, 8}.
    w.add_random_f32("s3gen/builtin/prompt_feat", {kMel, 2 * int64_t(tokens.size())}, 1.0f);
}

}  // namespace

void add_s3gen_decoder(tiny_gguf_writer & w, const s3gen_sizes & z, bool meanflow) {
    w.set_bool("s3gen.meanflow", meanflow);
    // These keys must agree with the tensors: 2 steps and no guidance go with the mixer weight
    // that add_cfm writes for the same flag.
    w.set_u32("s3gen.n_timesteps", meanflow ? 2 : 10);
    w.set_f32("s3gen.cfg_rate", meanflow ? 0.0f : 0.7f);
    add_flow(w, z);
    add_cfm(w, z, meanflow);
    add_hift(w, z);
    add_builtin_voice(w, z);
}
