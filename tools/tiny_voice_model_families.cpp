#include "tiny_voice_model_families.h"

#include "tiny_voice_tokenizers.h"
#include "voice_mel_filterbanks.h"

#include <cstdio>

namespace {

// VoiceEncoder: so far its filter bank; the LSTM and projection tables join it here.
void add_voice_encoder(tiny_gguf_writer & w) { w.add_f32("voice_encoder/mel_fb", {201, 40}, voice_encoder_mel_fb()); }

// S3Gen decoder: so far the prompt-mel filter bank; the flow, CFM and HiFT tables and the
// variant keys join it here.
void add_s3gen(tiny_gguf_writer & w) { w.add_f32("s3gen/mel_fb/24k_80", {961, 80}, s3gen_mel_fb_24k_80()); }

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

}  // namespace

// One entry per model file; each model adds its keys and tensors through its own family
// function ("t3" and "s3tokv2" take their places beside these as they are built).
const std::vector<tiny_voice_file> & tiny_voice_files() {
    static const std::vector<tiny_voice_file> files = {
        {"t3", {{"mtl_tokenizer", add_mtl_tokenizer}, {"voice_encoder", add_voice_encoder}}},
        {"t3_turbo", {{"gpt2_tokenizer", add_gpt2_tokenizer}}},
        {"s3gen", {{"s3gen", add_s3gen}, {"campplus", add_campplus}}},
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
