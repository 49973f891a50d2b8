#include "tiny_voice_model_families.h"

#include "tiny_s3gen_family.h"
#include "tiny_voice_tokenizers.h"
#include "voice_mel_filterbanks.h"

#include <cstdio>

const t3_tiny_sizes & t3_tiny() {
    static const t3_tiny_sizes z;
    return z;
}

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

// VoiceEncoder: so far its filter bank; the LSTM and projection tables join it here.
void add_voice_encoder(tiny_gguf_writer & w) { w.add_f32("voice_encoder/mel_fb", {201, 40}, voice_encoder_mel_fb()); }

// S3Gen decoder: the prompt-mel filter bank, the variant keys and the flow, CFM and HiFT
// tables; the mean-flow variant at tiny widths unless named otherwise.
void add_s3gen_fb(tiny_gguf_writer & w) { w.add_f32("s3gen/mel_fb/24k_80", {961, 80}, s3gen_mel_fb_24k_80()); }
void add_s3gen(tiny_gguf_writer & w) {
    add_s3gen_fb(w);
    add_s3gen_decoder(w, s3gen_tiny(), true);
}
void add_s3gen_guided(tiny_gguf_writer & w) {
    add_s3gen_fb(w);
    add_s3gen_decoder(w, s3gen_tiny(), false);
}
void add_s3gen_full(tiny_gguf_writer & w) {
    add_s3gen_fb(w);
    add_s3gen_decoder(w, s3gen_full(), true);
}

// CAMPPlus: so far its Kaldi filter bank; the "campplus.*" keys and weights join it here.
void add_campplus(tiny_gguf_writer & w) {
    w.add_f32("campplus/mel_fb_kaldi_80", {257, 80}, campplus_mel_fb_kaldi_80());
}

// Multilingual text tokenizer of the T3 file: the tokenizer.json text and the languages
// the file declares.
void add_mtl_tokenizer(tiny_gguf_writer & w) {
    w.set_str("tokenizer.ggml.mtl_json", tiny_mtl_tokenizer_json());
    w.set_str_array("tokenizer.ggml.mtl_languages", tiny_mtl_languages());
}

// GPT-2 byte-level tokenizer of the turbo T3 file.
void add_gpt2_tokenizer(tiny_gguf_writer & w) {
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

    const int64_t E = z.embd, HD = int64_t(z.heads) * z.head_dim, KD = int64_t(z.kv_heads) * z.head_dim;
    const float s = 0.2f;
    w.add_random_f32("chatterbox/text_emb", {E, z.text_vocab}, s);
    w.add_random_f32("chatterbox/speech_emb", {E, z.speech_vocab}, s);
    w.add_random_f32("chatterbox/text_pos_emb", {E, z.text_pos}, s);
    w.add_random_f32("chatterbox/speech_pos_emb", {E, z.speech_pos}, s);
    w.add_random_f32("chatterbox/text_head", {E, z.text_vocab}, s);
    w.add_random_f32("chatterbox/speech_head", {E, z.speech_vocab}, s);
    w.add_f32("model/norm/g", {E}, std::vector<float>(size_t(E), 1.0f));
    w.add_random_f32("chatterbox/cond_spkr/w", {z.speaker, E}, s);
    w.add_random_f32("chatterbox/cond_spkr/b", {E}, s);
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
    for (size_t i = 0; i < cond.size(); ++i) cond[i] = int32_t((7 * i + 1) % size_t(z.speech_vocab - 2));
    w.add_i32("chatterbox/builtin/cond_prompt_speech_tokens", {z.cond_prompt}, cond);
    for (int i = 0; i < z.layers; ++i) {
        const std::string h = "model/h" + std::to_string(i);
        w.add_f32(h + "/ln_attn/g", {E}, std::vector<float>(size_t(E), 1.0f));
        w.add_f32(h + "/ln_mlp/g", {E}, std::vector<float>(size_t(E), 1.0f));
        w.add_random_f32(h + "/attn/q/w", {E, HD}, s);
        w.add_random_f32(h + "/attn/k/w", {E, KD}, s);
        w.add_random_f32(h + "/attn/v/w", {E, KD}, s);
        w.add_random_f32(h + "/attn/o/w", {HD, E}, s);
        w.add_random_f32(h + "/mlp/gate/w", {E, z.inter}, s);
        w.add_random_f32(h + "/mlp/up/w", {E, z.inter}, s);
        w.add_random_f32(h + "/mlp/down/w", {z.inter, E}, s);
    }
}
void add_t3_mtl(tiny_gguf_writer & w) { add_t3_mtl_sized(w, t3_tiny()); }
void add_t3_mtl_serve(tiny_gguf_writer & w) { add_t3_mtl_sized(w, t3_serve_tiny()); }
}  // namespace

// One entry per model file; each model adds its keys and tensors through its own family
// function ("s3tokv2" takes its place beside these as it is built).
const std::vector<tiny_voice_file> & tiny_voice_files() {
    static const std::vector<tiny_voice_file> files = {
        {"t3", {{"t3_mtl", add_t3_mtl}, {"mtl_tokenizer", add_mtl_tokenizer}, {"voice_encoder", add_voice_encoder}}},
        {"t3_serve",
         {{"t3_mtl", add_t3_mtl_serve}, {"mtl_tokenizer", add_mtl_tokenizer}, {"voice_encoder", add_voice_encoder}}},
        {"t3_turbo", {{"gpt2_tokenizer", add_gpt2_tokenizer}}},
        {"s3gen", {{"s3gen", add_s3gen}, {"campplus", add_campplus}}},
        {"s3gen_guided", {{"s3gen", add_s3gen_guided}, {"campplus", add_campplus}}},
        {"s3gen_full", {{"s3gen", add_s3gen_full}, {"campplus", add_campplus}}},
    };
    return files;
}

bool write_tiny_voice_file(const std::string & file, const std::string & path, uint32_t seed) {
    for (const auto & f : tiny_voice_files()) {
        if (file != f.name) continue;
        tiny_gguf_writer w(seed);
        for (const auto & fam : f.families) fam.add(w);
        if (!w.write(path)) {
            std::fprintf(stderr, "make_tiny_voice_gguf: cannot write %s\n", path.c_str());
            return false;
        }
        return true;
    }
    std::fprintf(stderr, "make_tiny_voice_gguf: unknown file kind '%s'\n", file.c_str());
    return false;
}
