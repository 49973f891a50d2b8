/*
 * Assembles complete test model files out of model families. tiny_voice_files names each file kind
 * and lists the functions that add its keys and tensors; write_tiny_voice_file looks up a kind,
 * runs those functions in order on one seeded tiny_gguf_writer and writes the result. Sizes come
 * from shared constant structs, and keys and shapes are derived from the same fields so that they
 * cannot drift apart. Because the functions share the generator, their order determines the bytes
 * of the file.
 */
#include "tiny_voice_model_families.h"

#include "tiny_s3gen_family.h"
#include "tiny_voice_tokenizers.h"
#include "voice_mel_filterbanks.h"

#include <cstdio>
#include <random>

// Returns the struct's default sizes from one shared constant, so the writer and any caller see
// the same numbers.
const t3_tiny_sizes & t3_tiny() {
    static const t3_tiny_sizes z;
    return z;
}

const t3_turbo_tiny_sizes & t3_turbo_tiny() {
    static const t3_turbo_tiny_sizes z;
    return z;
}

const s3tokv2_tiny_sizes & s3tokv2_tiny() {
    static const s3tokv2_tiny_sizes z;
    return z;
}

// Starts from the default sizes and changes three fields. The speech position table and the
// context get the same length, and the speaker size stays as it was, so the voice encoder still
// fits.
const t3_tiny_sizes & t3_serve_tiny() {
    static const t3_tiny_sizes z = [] {
        t3_tiny_sizes s;
        s.speech_vocab = 258;  // start 256, stop 257: every other token is a decoder token
        s.speech_pos = 320;
        s.n_ctx = 320;
        return s;
    }();
    return z;
}

namespace {

// VoiceEncoder: a three-layer LSTM of small width whose embedding has the T3 speaker
// size, so a baked speaker embedding conditions the tiny T3; partials keep the real
// 160 frames.
void add_voice_encoder(tiny_gguf_writer & w) {
    const t3_tiny_sizes & z = t3_tiny();
    // G stacks the LSTM's four gates, so every weight and bias has 4 * H rows.
    const int64_t H = ve_tiny_hidden, G = 4 * H;
    w.set_u32("voice_encoder.hidden_size", uint32_t(H));
    w.set_u32("voice_encoder.num_layers", 3);
    w.set_u32("voice_encoder.n_mels", 40);
    w.set_u32("voice_encoder.embedding_size", uint32_t(z.speaker));
    w.set_u32("voice_encoder.partial_frames", 160);
    w.set_f32("voice_encoder.rate", 1.3f);
    for (int l = 0; l < 3; ++l) {
        const std::string s = "_l" + std::to_string(l);
        // The first layer reads the 40 mel bands, the later ones the H outputs of the layer below.
        w.add_random_f32("voice_encoder/lstm/weight_ih" + s, {l == 0 ? 40 : H, G}, 0.4f);
        w.add_random_f32("voice_encoder/lstm/weight_hh" + s, {H, G}, 0.4f);
        w.add_random_f32("voice_encoder/lstm/bias_ih" + s, {G}, 0.2f);
        w.add_random_f32("voice_encoder/lstm/bias_hh" + s, {G}, 0.2f);
    }
    // Projects to the T3 speaker size rather than to a width of its own. It is taken from
    // t3_tiny(), whichever T3 sizes the file uses.
    w.add_random_f32("voice_encoder/proj/weight", {H, z.speaker}, 0.5f);
    w.add_random_f32("voice_encoder/proj/bias", {z.speaker}, 0.1f);
    w.add_f32("voice_encoder/mel_fb", {201, 40}, voice_encoder_mel_fb());
}

// S3Gen decoder: the prompt-mel filter bank, the variant keys and the flow, CFM and HiFT
// tables; the mean-flow variant at tiny widths unless named otherwise.
void add_s3gen_fb(tiny_gguf_writer & w) { w.add_f32("s3gen/mel_fb/24k_80", {961, 80}, s3gen_mel_fb_24k_80()); }
// Writes the bank, then the mean-flow decoder at tiny widths. The bank is fixed data and takes
// nothing from the generator.
void add_s3gen(tiny_gguf_writer & w) {
    add_s3gen_fb(w);
    add_s3gen_decoder(w, s3gen_tiny(), true);
}
// Same widths as the plain kind, but without the time mixer and with the keys for 10 steps and
// guidance 0.7.
void add_s3gen_guided(tiny_gguf_writer & w) {
    add_s3gen_fb(w);
    add_s3gen_decoder(w, s3gen_tiny(), false);
}
// Only the decoder grows to full widths here; the CAMPPlus and tokenizer families in the same file
// stay small.
void add_s3gen_full(tiny_gguf_writer & w) {
    add_s3gen_fb(w);
    add_s3gen_decoder(w, s3gen_full(), true);
}

// A folded batch norm: scales near 1, small shifts.
void add_campplus_bn(tiny_gguf_writer & w, const std::string & p, int64_t channels) {
    // Two vectors replace the usual four of a batch norm: a factor from 0.8 to 1.2 and an offset
    // within 0.2 of zero. All factors are drawn before the offsets.
    std::uniform_real_distribution<float> d(-0.2f, 0.2f);
    std::vector<float> scale(static_cast<size_t>(channels)), shift(static_cast<size_t>(channels));
    for (float & v : scale) v = 1.0f + d(w.rng());
    for (float & v : shift) v = d(w.rng());
    w.add_f32(p + "/s", {channels}, scale);
    w.add_f32(p + "/b", {channels}, shift);
}

// CAMPPlus: the real front end and bottleneck widths, two dense layers per block from 16
// TDNN channels and 4-frame context segments, so a short input crosses segment edges; the
// embedding keeps its real 192 values.
void add_campplus(tiny_gguf_writer & w) {
    // growth is the number of channels each dense layer adds, and bottleneck the width inside it.
    // Both enter the shapes below, while the keys carry only the layer counts and the initial
    // width.
    const int64_t init = campplus_tiny_init_channels, growth = 32, bottleneck = 128, layers = 2;
    w.set_u32("campplus.embedding_size", 192);
    w.set_u32("campplus.feat_dim", 80);
    w.set_u32("campplus.seg_pool_len", campplus_tiny_seg_pool_len);
    w.set_u32("campplus.init_channels", uint32_t(init));
    for (const char * b : {"1", "2", "3"}) w.set_u32(std::string("campplus.block") + b + "_layers", uint32_t(layers));
    const std::string h = "campplus/head/";
    // Two-dimensional kernels in ggml order: width, height, input channels, output channels. The
    // input is a single plane.
    w.add_random_f32(h + "conv1/weight", {3, 3, 1, 32}, 0.4f);
    add_campplus_bn(w, h + "bn1", 32);
    for (const char * r : {"layer1/0", "layer1/1", "layer2/0", "layer2/1"}) {
        const std::string p = h + r;
        w.add_random_f32(p + "/conv1/weight", {3, 3, 32, 32}, 0.08f);
        add_campplus_bn(w, p + "/bn1", 32);
        w.add_random_f32(p + "/conv2/weight", {3, 3, 32, 32}, 0.08f);
        add_campplus_bn(w, p + "/bn2", 32);
        // Just the first unit of each layer, the names ending in 0, has a shortcut convolution
        // with its own norm.
        if (std::string(r).back() == '0') {
            w.add_random_f32(p + "/shortcut/0/weight", {1, 1, 32, 32}, 0.2f);
            add_campplus_bn(w, p + "/shortcut/1", 32);
        }
    }
    w.add_random_f32(h + "conv2/weight", {3, 3, 32, 32}, 0.08f);
    add_campplus_bn(w, h + "bn2", 32);
    const std::string x = "campplus/xvector/";
    // The 320 inputs are the head's 32 channels times 10 frequency rows.
    w.add_random_f32(x + "tdnn/linear/weight", {5, 320, init}, 0.05f);
    add_campplus_bn(w, x + "tdnn/nonlinear/batchnorm", init);
    // c follows the channel count through the blocks. From 16, the first block goes to 48 and 80
    // and its transit halves that to 40; the second goes to 72 and 104, then 52; the third to 84
    // and 116, then 58. Each weight below must use the value of c at its own point.
    int64_t c = init;
    for (const char * b : {"1", "2", "3"}) {
        for (int i = 1; i <= layers; ++i) {
            const std::string p = x + "block" + b + "/tdnnd" + std::to_string(i) + "/";
            add_campplus_bn(w, p + "nonlinear1/batchnorm", c);
            w.add_random_f32(p + "linear1/weight", {1, c, bottleneck}, 0.15f);
            add_campplus_bn(w, p + "nonlinear2/batchnorm", bottleneck);
            w.add_random_f32(p + "cam_layer/linear_local/weight", {3, bottleneck, growth}, 0.08f);
            // The context branch squeezes 128 channels to 64 and then gives one value per growth
            // channel, matching the output of linear_local.
            w.add_random_f32(p + "cam_layer/linear1/weight", {1, bottleneck, bottleneck / 2}, 0.1f);
            w.add_random_f32(p + "cam_layer/linear1/bias", {bottleneck / 2}, 0.1f);
            w.add_random_f32(p + "cam_layer/linear2/weight", {1, bottleneck / 2, growth}, 0.2f);
            w.add_random_f32(p + "cam_layer/linear2/bias", {growth}, 0.1f);
            // A dense layer's output is appended to its input, so the next layer sees growth more
            // channels.
            c += growth;
        }
        add_campplus_bn(w, x + "transit" + b + "/nonlinear/batchnorm", c);
        w.add_random_f32(x + "transit" + b + "/linear/weight", {1, c, c / 2}, 0.15f);
        // Has to follow the transit weight, which still needs the undivided count as its input
        // width.
        c /= 2;
    }
    add_campplus_bn(w, x + "out_nonlinear/batchnorm", c);
    // Takes two values per channel, 116 inputs for a final c of 58, and gives the 192 values
    // announced by the embedding_size key.
    w.add_random_f32(x + "dense/linear/weight", {1, 2 * c, 192}, 0.15f);
    add_campplus_bn(w, x + "dense/nonlinear/batchnorm", 192);
    w.add_f32("campplus/mel_fb_kaldi_80", {257, 80}, campplus_mel_fb_kaldi_80());
}

// S3TokenizerV2: the real 128-band front end and 16 kHz framing, a narrow encoder of two
// blocks, and a projection wide enough that the codes spread over the whole codebook.
void add_s3tokv2(tiny_gguf_writer & w) {
    const s3tokv2_tiny_sizes & z = s3tokv2_tiny();
    // The feed-forward width M follows from the ratio that is also written as a key, so a reader
    // computing it from the keys gets matching shapes.
    const int64_t S = z.state, M = int64_t(z.state) * z.mlp_ratio;
    // The codebook size is levels to the power of dimensions, computed here so that the key
    // follows the size struct. Three levels in eight dimensions would make 3^8 = 6561.
    int codes = 1;
    for (int i = 0; i < z.fsq_dim; ++i) codes *= z.fsq_levels;
    w.set_u32("s3tokv2.n_mels", 128);
    w.set_u32("s3tokv2.n_audio_state", uint32_t(S));
    w.set_u32("s3tokv2.n_audio_head", uint32_t(z.heads));
    w.set_u32("s3tokv2.n_audio_layer", uint32_t(z.layers));
    w.set_u32("s3tokv2.head_dim", uint32_t(z.head_dim));
    w.set_u32("s3tokv2.mlp_ratio", uint32_t(z.mlp_ratio));
    w.set_u32("s3tokv2.fsmn_kernel", uint32_t(z.fsmn_kernel));
    w.set_u32("s3tokv2.fsq_levels", uint32_t(z.fsq_levels));
    w.set_u32("s3tokv2.fsq_dim", uint32_t(z.fsq_dim));
    w.set_u32("s3tokv2.codebook_size", uint32_t(codes));
    w.set_u32("s3tokv2.conv_stride", 2);
    w.set_u32("s3tokv2.n_fft", 400);
    w.set_u32("s3tokv2.hop", 160);
    w.set_u32("s3tokv2.sample_rate", 16000);
    w.set_f32("s3tokv2.rope_theta", 10000.0f);
    w.set_u32("s3tokv2.rope_max_pos", 2048);
    // The bank matches the keys above: n_fft 400 gives 201 bins, n_mels 128 gives the rows, and
    // 8000 Hz is half the sample rate.
    w.add_f32("s3tokv2/mel_fb", {201, 128}, slaney_mel_filterbank(16000.0, 400, 128, 0.0, 8000.0));
    const std::string e = "s3tokv2/encoder/";
    w.add_random_f32(e + "conv1/weight", {3, 128, S}, 0.15f);
    w.add_random_f32(e + "conv1/bias", {S}, 0.1f);
    w.add_random_f32(e + "conv2/weight", {3, S, S}, 0.3f);
    w.add_random_f32(e + "conv2/bias", {S}, 0.1f);
    // Gains from 0.8 to 1.2, drawn from the writer's generator so that they repeat with the seed.
    const auto near_one = [&w](const std::string & name, int64_t n) {
        std::uniform_real_distribution<float> d(0.8f, 1.2f);
        std::vector<float> v(static_cast<size_t>(n));
        for (float & x : v) x = d(w.rng());
        w.add_f32(name, {n}, v);
    };
    for (int i = 0; i < z.layers; ++i) {
        const std::string p = e + "blocks/" + std::to_string(i);
        near_one(p + "/attn_ln/weight", S);
        w.add_random_f32(p + "/attn_ln/bias", {S}, 0.1f);
        for (const char * m : {"query", "key", "value", "out"}) {
            w.add_random_f32(p + "/attn/" + m + "/weight", {S, S}, 0.4f);
            // As in Whisper's attention, the key projection has no bias. A loader that expects one
            // must fail on this file as on a real one.
            if (std::string(m) != "key") w.add_random_f32(p + "/attn/" + m + "/bias", {S}, 0.1f);
        }
        // One input channel per filter makes this a depthwise convolution: each of the S channels
        // is filtered on its own.
        w.add_random_f32(p + "/attn/fsmn_block/weight", {z.fsmn_kernel, 1, S}, 0.2f);
        near_one(p + "/mlp_ln/weight", S);
        w.add_random_f32(p + "/mlp_ln/bias", {S}, 0.1f);
        w.add_random_f32(p + "/mlp/0/weight", {S, M}, 0.4f);
        w.add_random_f32(p + "/mlp/0/bias", {M}, 0.1f);
        w.add_random_f32(p + "/mlp/2/weight", {M, S}, 0.3f);
        w.add_random_f32(p + "/mlp/2/bias", {S}, 0.1f);
    }
    // Maps the encoder state to one value per quantizer dimension. The scale sets how far those
    // values spread, and with it how many different codes turn up.
    w.add_random_f32("s3tokv2/quantizer/_codebook/project_down/weight", {S, z.fsq_dim}, 0.25f);
    w.add_random_f32("s3tokv2/quantizer/_codebook/project_down/bias", {z.fsq_dim}, 0.05f);
}

// Multilingual text tokenizer of the T3 file: the tokenizer.json text and the languages
// the file declares.
void add_mtl_tokenizer(tiny_gguf_writer & w) {
    // Both values come from the functions that the tests compare against, and they use no random
    // numbers.
    w.set_str("tokenizer.ggml.mtl_json", tiny_mtl_tokenizer_json());
    w.set_str_array("tokenizer.ggml.mtl_languages", tiny_mtl_languages());
}

// GPT-2 byte-level tokenizer of the turbo T3 file.
void add_gpt2_tokenizer(tiny_gguf_writer & w) {
    // Tokens and merges are taken from one vocabulary object, since a merge is usable only if its
    // result is among the tokens.
    const tiny_gpt2_vocab v = tiny_gpt2_tokenizer();
    w.set_str_array("tokenizer.ggml.tokens", v.tokens);
    w.set_str_array("tokenizer.ggml.merges", v.merges);
}


// Multilingual T3: the "chatterbox.*" key family and the speech-token model's tensors at
// small sizes. 14 blocks of 16 query heads is the least the alignment heads need (layer 13,
// head 15); 8 key/value heads exercise grouped-query attention.
void add_t3_mtl_sized(tiny_gguf_writer & w, const t3_tiny_sizes & z) {
    w.set_str("chatterbox.variant", "t3_mtl");
    w.set_u32("chatterbox.text_vocab_size", uint32_t(z.text_vocab));
    w.set_u32("chatterbox.speech_vocab_size", uint32_t(z.speech_vocab));
    // The last two speech ids are start and stop, so everything below speech_vocab - 2 is an
    // ordinary speech token. A vocabulary of 258 gives 256 and 257.
    w.set_u32("chatterbox.start_speech_token", uint32_t(z.speech_vocab - 2));
    w.set_u32("chatterbox.stop_speech_token", uint32_t(z.speech_vocab - 1));
    w.set_u32("chatterbox.start_text_token", 3);  // "[START]" of the tiny tokenizer
    w.set_u32("chatterbox.stop_text_token", 0);   // "[STOP]"
    w.set_u32("chatterbox.speaker_embed_size", uint32_t(z.speaker));
    w.set_u32("chatterbox.cond_prompt_length", uint32_t(z.cond_prompt));
    w.set_u32("chatterbox.n_ctx", uint32_t(z.n_ctx));
    w.set_u32("chatterbox.n_embd", uint32_t(z.embd));
    w.set_u32("chatterbox.n_head", uint32_t(z.heads));
    w.set_u32("chatterbox.n_kv_head", uint32_t(z.kv_heads));
    w.set_u32("chatterbox.head_dim", uint32_t(z.head_dim));
    w.set_u32("chatterbox.intermediate_size", uint32_t(z.inter));
    w.set_u32("chatterbox.n_layer", uint32_t(z.layers));
    // Two fewer than the rows of the text position table, which leaves positions for two more
    // tokens than the announced maximum.
    w.set_u32("chatterbox.max_text_tokens", uint32_t(z.text_pos - 2));
    w.set_u32("chatterbox.max_speech_tokens", uint32_t(z.speech_pos));
    w.set_u32("chatterbox.speech_cond_prompt_len", uint32_t(z.cond_prompt));
    w.set_u32("chatterbox.perceiver_query_tokens", uint32_t(z.queries));
    w.set_u32("chatterbox.perceiver_num_heads", uint32_t(z.perceiver_heads));
    w.set_bool("chatterbox.emotion_adv", true);
    w.set_f32("chatterbox.rms_norm_eps", 1e-5f);
    w.set_f32("chatterbox.rope_theta", 500000.0f);
    w.set_f32("chatterbox.rope.scaling_factor", 8.0f);
    w.set_f32("chatterbox.rope.low_freq_factor", 1.0f);
    w.set_f32("chatterbox.rope.high_freq_factor", 4.0f);
    w.set_u32("chatterbox.rope.original_max_position", 8192);

    // Attention widths are heads times head_dim and need not equal the model width E. With 16
    // query heads and 8 key/value heads, KD is half of HD.
    const int64_t E = z.embd, HD = int64_t(z.heads) * z.head_dim, KD = int64_t(z.kv_heads) * z.head_dim;
    const float s = 0.2f;
    w.add_random_f32("chatterbox/text_emb", {E, z.text_vocab}, s);
    w.add_random_f32("chatterbox/speech_emb", {E, z.speech_vocab}, s);
    w.add_random_f32("chatterbox/text_pos_emb", {E, z.text_pos}, s);
    w.add_random_f32("chatterbox/speech_pos_emb", {E, z.speech_pos}, s);
    w.add_random_f32("chatterbox/text_head", {E, z.text_vocab}, s);
    w.add_random_f32("chatterbox/speech_head", {E, z.speech_vocab}, s);
    // Gains of one make the norm's scale neutral. Constant tensors take no draws, so they do not
    // disturb the random sequence.
    w.add_f32("model/norm/g", {E}, std::vector<float>(size_t(E), 1.0f));
    w.add_random_f32("chatterbox/cond_spkr/w", {z.speaker, E}, s);
    w.add_random_f32("chatterbox/cond_spkr/b", {E}, s);
    // A single emotion number goes in and a vector of model width comes out.
    w.add_random_f32("chatterbox/emotion_adv_fc/w", {1, E}, s);
    w.add_random_f32("chatterbox/perceiver/pre_attention_query", {E, z.queries}, s);
    w.add_f32("chatterbox/perceiver/attn/norm/g", {E}, std::vector<float>(size_t(E), 1.0f));
    w.add_random_f32("chatterbox/perceiver/attn/norm/b", {E}, 0.05f);
    for (const char * p : {"to_q", "to_k", "to_v", "proj_out"}) {
        w.add_random_f32(std::string("chatterbox/perceiver/attn/") + p + "/w", {E, E}, s);
        w.add_random_f32(std::string("chatterbox/perceiver/attn/") + p + "/b", {E}, 0.05f);
    }
    w.add_random_f32("chatterbox/builtin/speaker_emb", {z.speaker}, 1.0f);
    std::vector<int32_t> cond(size_t(z.cond_prompt));
    // Steps through the vocabulary as 1, 8, 15 and so on. The modulus leaves out the start and
    // stop ids, which must not appear inside a prompt.
    for (size_t i = 0; i < cond.size(); ++i) cond[i] = int32_t((7 * i + 1) % size_t(z.speech_vocab - 2));
    w.add_i32("chatterbox/builtin/cond_prompt_speech_tokens", {z.cond_prompt}, cond);
    for (int i = 0; i < z.layers; ++i) {
        const std::string h = "model/h" + std::to_string(i);
        w.add_f32(h + "/ln_attn/g", {E}, std::vector<float>(size_t(E), 1.0f));
        w.add_f32(h + "/ln_mlp/g", {E}, std::vector<float>(size_t(E), 1.0f));
        w.add_random_f32(h + "/attn/q/w", {E, HD}, s);
        w.add_random_f32(h + "/attn/k/w", {E, KD}, s);
        w.add_random_f32(h + "/attn/v/w", {E, KD}, s);
        // The output projection runs the other way, from all heads joined back to the model width.
        // Keys and values above use the smaller KD because query heads share them.
        w.add_random_f32(h + "/attn/o/w", {HD, E}, s);
        // The gate and up projections have the same shape because their outputs are multiplied
        // element by element before down.
        w.add_random_f32(h + "/mlp/gate/w", {E, z.inter}, s);
        w.add_random_f32(h + "/mlp/up/w", {E, z.inter}, s);
        w.add_random_f32(h + "/mlp/down/w", {z.inter, E}, s);
    }
}

// Turbo T3: the GPT-2 key family and blocks at small sizes. The norms get random gains
// and biases so that a swapped gain or a dropped bias shows in the logits; the position
// table is longer than the context, as the real one may be.
void add_t3_turbo(tiny_gguf_writer & w) {
    const t3_turbo_tiny_sizes & z = t3_turbo_tiny();
    // The text vocabulary is counted from the tokenizer itself, so the embedding has exactly one
    // row per token that add_gpt2_tokenizer writes.
    const int64_t E = z.embd, V = z.speech_vocab, text_vocab = int64_t(tiny_gpt2_tokenizer().tokens.size());
    w.set_str("chatterbox.variant", "t3_turbo");
    w.set_u32("chatterbox.text_vocab_size", uint32_t(text_vocab));
    w.set_u32("chatterbox.speech_vocab_size", uint32_t(V));
    w.set_u32("chatterbox.start_speech_token", uint32_t(V - 2));
    w.set_u32("chatterbox.stop_speech_token", uint32_t(V - 1));
    w.set_u32("chatterbox.speaker_embed_size", uint32_t(z.speaker));
    w.set_u32("chatterbox.cond_prompt_length", uint32_t(z.cond_prompt));
    w.set_f32("chatterbox.layer_norm_eps", 1e-5f);
    w.set_u32("chatterbox.n_ctx", uint32_t(z.n_ctx));
    w.set_u32("chatterbox.n_embd", uint32_t(E));
    w.set_u32("chatterbox.n_head", uint32_t(z.heads));
    w.set_u32("chatterbox.n_layer", uint32_t(z.layers));

    const float s = 0.25f;
    // Draws a norm gain for each of the E channels from the shared generator, between 0.8 and 1.2.
    auto gain = [&](const std::string & name) {
        std::uniform_real_distribution<float> u(0.8f, 1.2f);
        std::vector<float> g(static_cast<size_t>(E));
        for (float & v : g) v = u(w.rng());
        w.add_f32(name, {E}, g);
    };
    // The row count comes from positions, not from n_ctx, so a reader has to take the table's
    // length from its shape.
    w.add_random_f32("model/wpe", {E, z.positions}, s);
    gain("model/ln_f/g");
    w.add_random_f32("model/ln_f/b", {E}, 0.1f);
    w.add_random_f32("chatterbox/text_emb", {E, text_vocab}, s);
    w.add_random_f32("chatterbox/speech_emb", {E, V}, s);
    w.add_random_f32("chatterbox/speech_head", {E, V}, s);
    // The speech head has a bias in this model, unlike the multilingual one.
    w.add_random_f32("chatterbox/speech_head_bias", {V}, 0.1f);
    w.add_random_f32("chatterbox/cond_spkr/w", {z.speaker, E}, s);
    w.add_random_f32("chatterbox/cond_spkr/b", {E}, 0.1f);
    w.add_random_f32("chatterbox/builtin/speaker_emb", {z.speaker}, 1.0f);
    std::vector<int32_t> cond(size_t(z.cond_prompt));
    // Steps by five from token 2, again below the start and stop ids.
    for (size_t i = 0; i < cond.size(); ++i) cond[i] = int32_t((5 * i + 2) % size_t(V - 2));
    w.add_i32("chatterbox/builtin/cond_prompt_speech_tokens", {z.cond_prompt}, cond);
    for (int i = 0; i < z.layers; ++i) {
        const std::string h = "model/h" + std::to_string(i);
        gain(h + "/ln_1/g");
        w.add_random_f32(h + "/ln_1/b", {E}, 0.1f);
        gain(h + "/ln_2/g");
        w.add_random_f32(h + "/ln_2/b", {E}, 0.1f);
        // Query, key and value projections share one matrix, so it has 3 * E outputs that the
        // reader splits into three equal parts.
        w.add_random_f32(h + "/attn/c_attn/w", {E, 3 * E}, s);
        w.add_random_f32(h + "/attn/c_attn/b", {3 * E}, 0.1f);
        w.add_random_f32(h + "/attn/c_proj/w", {E, E}, s);
        w.add_random_f32(h + "/attn/c_proj/b", {E}, 0.1f);
        w.add_random_f32(h + "/mlp/c_fc/w", {E, z.mlp}, s);
        w.add_random_f32(h + "/mlp/c_fc/b", {z.mlp}, 0.1f);
        // Narrows from the feed-forward width back to E, the reverse of c_fc.
        w.add_random_f32(h + "/mlp/c_proj/w", {z.mlp, E}, s);
        w.add_random_f32(h + "/mlp/c_proj/b", {E}, 0.1f);
    }
}

// Binds the sizes, so that the function takes a writer alone, as the file table requires.
void add_t3_mtl(tiny_gguf_writer & w) { add_t3_mtl_sized(w, t3_tiny()); }
void add_t3_mtl_serve(tiny_gguf_writer & w) { add_t3_mtl_sized(w, t3_serve_tiny()); }
}  // namespace

// One entry per model file; each model adds its keys and tensors through its own family
// function.
const std::vector<tiny_voice_file> & tiny_voice_files() {
    // Families run from left to right, so inserting one ahead of another changes the random
    // tensors of all that follow it. Kinds that share a family reuse the same function, or one
    // with other sizes under the same family name.
    static const std::vector<tiny_voice_file> files = {
        {"t3", {{"t3_mtl", add_t3_mtl}, {"mtl_tokenizer", add_mtl_tokenizer}, {"voice_encoder", add_voice_encoder}}},
        {"t3_turbo", {{"t3_turbo", add_t3_turbo}, {"gpt2_tokenizer", add_gpt2_tokenizer}}},
        {"t3_serve",
         {{"t3_mtl", add_t3_mtl_serve}, {"mtl_tokenizer", add_mtl_tokenizer}, {"voice_encoder", add_voice_encoder}}},
        {"s3gen", {{"s3gen", add_s3gen}, {"campplus", add_campplus}, {"s3tokv2", add_s3tokv2}}},
        {"s3gen_guided", {{"s3gen", add_s3gen_guided}, {"campplus", add_campplus}, {"s3tokv2", add_s3tokv2}}},
        {"s3gen_full", {{"s3gen", add_s3gen_full}, {"campplus", add_campplus}, {"s3tokv2", add_s3tokv2}}},
    };
    return files;
}

bool write_tiny_voice_file(const std::string & file, const std::string & path, uint32_t seed) {
    for (const auto & f : tiny_voice_files()) {
        if (file != f.name) continue;
        // Each file gets a fresh writer, so its content depends on the kind and the seed and not
        // on files written before. A refused tensor throws out of the loop before anything is
        // written.
        tiny_gguf_writer w(seed);
        for (const auto & fam : f.families) fam.add(w);
        if (!w.write(path)) {
            std::fprintf(stderr, "make_tiny_voice_gguf: cannot write %s\n", path.c_str());
            return false;
        }
        return true;
    }
    // Reached only when no entry has this name; no file is created then.
    std::fprintf(stderr, "make_tiny_voice_gguf: unknown file kind '%s'\n", file.c_str());
    return false;
}

// Writes the same families in the same order as the "t3" kind, so t3_tiny() sizes and an equal
// seed give the same content. The voice encoder keeps the speaker size of t3_tiny(), so its
// embedding fits the model only if sizes.speaker has that value too.
bool write_sized_t3_file(const t3_tiny_sizes & sizes, const std::string & path, uint32_t seed) {
    tiny_gguf_writer w(seed);
    add_t3_mtl_sized(w, sizes);
    add_mtl_tokenizer(w);
    add_voice_encoder(w);
    if (!w.write(path)) {
        std::fprintf(stderr, "make_tiny_voice_gguf: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}
