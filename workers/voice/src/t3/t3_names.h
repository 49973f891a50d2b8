/*
 * Ties C++ identifiers to the literal strings stored in a model file, with metadata keys in t3_key
 * and tensor names in t3_tensor. Names that occur once are constants, while per-block names are
 * built from a block number and an enumerator whose value selects a suffix from a table, so enum
 * order and table order have to agree. Changing a string breaks lookup in files written with the
 * old one, whereas renaming an identifier touches source only.
 */
#pragma once
// Every key and tensor name of the T3 GGUF (multilingual and turbo), in one place, so that the loader,
// the test-model writer and a reader of either see the whole file layout at a glance.
#include <string>

namespace zov_uri::chatterbox {

namespace t3_key {
inline constexpr const char * variant = "chatterbox.variant";
// An exclusive upper bound for text ids: the turbo prompt pass refuses a prompt holding an id
// outside the vocabulary, because ids are used directly as row numbers of the embedding.
inline constexpr const char * text_vocab_size = "chatterbox.text_vocab_size";
inline constexpr const char * speech_vocab_size = "chatterbox.speech_vocab_size";
// The turbo prompt ends with this token, looked up in the speech embedding, so it must lie below
// speech_vocab_size.
inline constexpr const char * start_speech_token = "chatterbox.start_speech_token";
inline constexpr const char * stop_speech_token = "chatterbox.stop_speech_token";
inline constexpr const char * start_text_token = "chatterbox.start_text_token";
inline constexpr const char * stop_text_token = "chatterbox.stop_text_token";
inline constexpr const char * speaker_embed_size = "chatterbox.speaker_embed_size";
// In the turbo prompt this many built-in speech tokens stand before the text, each taking one
// position of the context; zero leaves them out.
inline constexpr const char * cond_prompt_length = "chatterbox.cond_prompt_length";
inline constexpr const char * n_ctx = "chatterbox.n_ctx";
inline constexpr const char * n_embd = "chatterbox.n_embd";
// The turbo graph uses n_embd / n_head as the head width and slices tensors by it, so the division
// must be exact: 1024 and 16 give 64.
inline constexpr const char * n_head = "chatterbox.n_head";
inline constexpr const char * n_kv_head = "chatterbox.n_kv_head";
inline constexpr const char * head_dim = "chatterbox.head_dim";
inline constexpr const char * intermediate_size = "chatterbox.intermediate_size";
inline constexpr const char * n_layer = "chatterbox.n_layer";
inline constexpr const char * max_text_tokens = "chatterbox.max_text_tokens";
inline constexpr const char * max_speech_tokens = "chatterbox.max_speech_tokens";
inline constexpr const char * speech_cond_prompt_len = "chatterbox.speech_cond_prompt_len";
inline constexpr const char * perceiver_query_tokens = "chatterbox.perceiver_query_tokens";
inline constexpr const char * perceiver_num_heads = "chatterbox.perceiver_num_heads";
inline constexpr const char * emotion_adv = "chatterbox.emotion_adv";
inline constexpr const char * rms_norm_eps = "chatterbox.rms_norm_eps";
inline constexpr const char * layer_norm_eps = "chatterbox.layer_norm_eps";
inline constexpr const char * rope_theta = "chatterbox.rope_theta";
// In the llama3 scheme, wavelengths below original_max_position / high_freq_factor keep factor 1,
// those above original_max_position / low_freq_factor get the full scaling factor, and those
// between are blended. With 8192, 4 and 1 the bounds are 2048 and 8192.
inline constexpr const char * rope_scaling_factor = "chatterbox.rope.scaling_factor";
inline constexpr const char * rope_low_freq_factor = "chatterbox.rope.low_freq_factor";
inline constexpr const char * rope_high_freq_factor = "chatterbox.rope.high_freq_factor";
inline constexpr const char * rope_original_max_position = "chatterbox.rope.original_max_position";
inline constexpr const char * mtl_json = "tokenizer.ggml.mtl_json";
inline constexpr const char * mtl_languages = "tokenizer.ggml.mtl_languages";
// Order carries meaning in both GPT-2 lists: a token's position is its id, and a merge's position
// is its priority.
inline constexpr const char * gpt2_tokens = "tokenizer.ggml.tokens";
inline constexpr const char * gpt2_merges = "tokenizer.ggml.merges";
}  // namespace t3_key

namespace t3_tensor {
inline constexpr const char * text_emb = "chatterbox/text_emb";
// Turbo uses this one table for the conditioning tokens, the start token and the tokens generated
// later.
inline constexpr const char * speech_emb = "chatterbox/speech_emb";
inline constexpr const char * text_pos_emb = "chatterbox/text_pos_emb";
inline constexpr const char * speech_pos_emb = "chatterbox/speech_pos_emb";
inline constexpr const char * text_head = "chatterbox/text_head";
inline constexpr const char * speech_head = "chatterbox/speech_head";
inline constexpr const char * norm_g = "model/norm/g";
// Projects the speaker vector to the model width, so that it can fill one prompt position like a
// token embedding.
inline constexpr const char * cond_spkr_w = "chatterbox/cond_spkr/w";
inline constexpr const char * cond_spkr_b = "chatterbox/cond_spkr/b";
inline constexpr const char * emotion_adv_fc_w = "chatterbox/emotion_adv_fc/w";
inline constexpr const char * perceiver_query = "chatterbox/perceiver/pre_attention_query";
inline constexpr const char * perceiver_norm_g = "chatterbox/perceiver/attn/norm/g";
inline constexpr const char * perceiver_norm_b = "chatterbox/perceiver/attn/norm/b";
inline constexpr const char * perceiver_to_q_w = "chatterbox/perceiver/attn/to_q/w";
inline constexpr const char * perceiver_to_q_b = "chatterbox/perceiver/attn/to_q/b";
inline constexpr const char * perceiver_to_k_w = "chatterbox/perceiver/attn/to_k/w";
inline constexpr const char * perceiver_to_k_b = "chatterbox/perceiver/attn/to_k/b";
inline constexpr const char * perceiver_to_v_w = "chatterbox/perceiver/attn/to_v/w";
inline constexpr const char * perceiver_to_v_b = "chatterbox/perceiver/attn/to_v/b";
inline constexpr const char * perceiver_proj_out_w = "chatterbox/perceiver/attn/proj_out/w";
inline constexpr const char * perceiver_proj_out_b = "chatterbox/perceiver/attn/proj_out/b";
inline constexpr const char * builtin_speaker_emb = "chatterbox/builtin/speaker_emb";
// Holds token ids rather than embeddings; turbo looks them up in speech_emb, and their number must
// match cond_prompt_length.
inline constexpr const char * builtin_cond_tokens = "chatterbox/builtin/cond_prompt_speech_tokens";
inline constexpr const char * builtin_cond_tokens_override = "chatterbox/builtin/cond_prompt_speech_tokens_override";
// Turbo (GPT-2) model only.
inline constexpr const char * wpe = "model/wpe";
// Scale and shift of the normalisation applied once, after the last turbo block.
inline constexpr const char * ln_f_g = "model/ln_f/g";
inline constexpr const char * ln_f_b = "model/ln_f/b";
inline constexpr const char * speech_head_bias = "chatterbox/speech_head_bias";
// Made by the loader, never in the file.
inline constexpr const char * rope_freq_factors = "rope_freq_factors";
}  // namespace t3_tensor

// The nine tensors of block i, in the order the loader fills a llama_layer.
enum class t3_block_tensor { ln_attn_g, ln_mlp_g, attn_q, attn_k, attn_v, attn_o, mlp_gate, mlp_up, mlp_down, count };

// "model/h<i>/ln_attn/g" and its siblings.
std::string t3_block_tensor_name(int block, t3_block_tensor which);

// The twelve tensors of turbo block i, in the order the loader fills a gpt2_layer.
enum class t3_turbo_block_tensor {
    // The file calls two different layers c_proj: the attention output here fills c_proj_w and
    // c_proj_b of gpt2_layer, the feed-forward output fills proj_w and proj_b.
    ln_1_g, ln_1_b, ln_2_g, ln_2_b, c_attn_w, c_attn_b, attn_c_proj_w, attn_c_proj_b, fc_w, fc_b, mlp_c_proj_w,
    mlp_c_proj_b, count
};

// "model/h<i>/ln_1/g" and its siblings.
std::string t3_turbo_block_tensor_name(int block, t3_turbo_block_tensor which);

}  // namespace zov_uri::chatterbox
