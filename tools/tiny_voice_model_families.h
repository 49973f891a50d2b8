#pragma once
// What goes into each tiny voice model file: the key family and tensor table of every
// model, with random weights of small sizes and the real filter banks. The files mirror
// the real ones: the T3 file holds the speech-token model, its text tokenizer and the
// VoiceEncoder, the turbo T3 file its GPT-2 tokenizer, the S3Gen file the decoder,
// CAMPPlus and S3TokenizerV2.
#include "tiny_gguf_writer.h"

#include <string>
#include <vector>

struct tiny_voice_family {
    const char * name;
    void (*add)(tiny_gguf_writer & w);
};

struct tiny_voice_file {
    const char * name;  // as given to --file
    std::vector<tiny_voice_family> families;
};

const std::vector<tiny_voice_file> & tiny_voice_files();

// Sizes of the tiny multilingual T3 model, for tests that check the loaded shapes.
struct t3_tiny_sizes {
    int embd = 64, heads = 16, kv_heads = 8, head_dim = 4, inter = 96, layers = 14;
    int queries = 4, perceiver_heads = 4, speaker = 16, cond_prompt = 6;
    int text_vocab = 256, speech_vocab = 40, text_pos = 40, speech_pos = 64, n_ctx = 128;
};
const t3_tiny_sizes & t3_tiny();
// The tiny T3 of the end-to-end serving runs ("t3_serve"): a wider speech vocabulary whose
// tokens the decoder takes, and a context that holds a whole take of a short line.
const t3_tiny_sizes & t3_serve_tiny();

// Sizes of the tiny turbo T3 model; its text vocabulary is the tiny GPT-2 tokenizer's.
struct t3_turbo_tiny_sizes {
    int embd = 32, heads = 4, mlp = 80, layers = 3, speaker = 12, cond_prompt = 6;
    int speech_vocab = 48, positions = 72, n_ctx = 64;
};
const t3_turbo_tiny_sizes & t3_turbo_tiny();

// LSTM width of the tiny VoiceEncoder in the T3 file.
inline constexpr int ve_tiny_hidden = 8;
// TDNN width and context segment of the tiny CAMPPlus in the S3Gen files.
inline constexpr int campplus_tiny_init_channels = 16;
inline constexpr int campplus_tiny_seg_pool_len = 4;

// Sizes of the tiny S3TokenizerV2 in the S3Gen files: 3^3 = 27 codes, all below the tiny
// T3's start-of-speech token, so baked tokens condition the tiny T3.
struct s3tokv2_tiny_sizes {
    int state = 16, heads = 2, head_dim = 8, layers = 2, mlp_ratio = 2, fsmn_kernel = 9;
    int fsq_levels = 3, fsq_dim = 3;
};
const s3tokv2_tiny_sizes & s3tokv2_tiny();

// Writes the named file; false (with a line on standard error) for an unknown name or a
// file that cannot be written.
bool write_tiny_voice_file(const std::string & file, const std::string & path, uint32_t seed);
// A T3 file like "t3" with the model part of the given sizes (for the speed benchmarks).
bool write_sized_t3_file(const t3_tiny_sizes & sizes, const std::string & path, uint32_t seed);
