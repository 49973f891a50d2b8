#pragma once
// The ovvoice command line: every option in one record, read strictly left to right.
#include <cstdint>
#include <string>

struct cli_params {
    std::string model;
    std::string tokens_file;
    std::string text;
    std::string output;
    std::string s3gen_gguf;
    std::string out;
    std::string ref_dir;
    std::string reference_audio;
    std::string save_voice;
    bool debug = false;
    bool verbose = false;
    bool dump_tokens_only = false;
    int32_t seed = 0;
    int32_t threads = default_threads();
    int32_t n_predict = 1000;
    int32_t context = 0;
    int32_t n_gpu_layers = 0;
    int32_t top_k = 1000;
    float top_p = 0.95f;
    float temp = 0.8f;
    float repeat_penalty = 1.2f;
    bool cfm_f16_kv_attn = false;
    float cfg_weight = 0.5f;
    float min_p = 0.05f;
    std::string language;
    float exaggeration = 0.5f;
    int32_t stream_chunk_tokens = 0;
    int32_t stream_first_chunk_tokens = 0;
    int32_t stream_cfm_steps = 0;
    int32_t cfm_steps = 0;
    int32_t max_sentence_chars = 180;
    int32_t crossfade_ms = 30;
    std::string input_file;
    std::string input_eof_marker;
    bool input_by_line = false;
    bool serve = false;

    // min(hardware threads, 4)
    static int32_t default_threads();
};

enum class cli_parse_result { run, exit_ok, exit_error };

// The option loop. Errors are written to standard error with the help hint; -h/--help
// writes the usage text and asks for exit code 0 at once.
cli_parse_result parse_args(int argc, char ** argv, cli_params & params);

// Whether the options form a valid mode; a refusal is written with the help hint.
bool check_cli_modes(const cli_params & params, const char * prog);

// Bake-only: --save-voice and --reference-audio without any text or token file.
bool is_bake_only(const cli_params & params);

void print_usage(const char * prog);
