/*
 * Joins a fixed prefix, the block number and a suffix picked by the enumerator's value into a
 * tensor name.
 */
#include "t3/t3_names.h"

namespace zov_uri::chatterbox {

std::string t3_block_tensor_name(int block, t3_block_tensor which) {
    // Indexed by t3_block_tensor, so both orders must agree; count has no entry.
    static const char * const suffix[] = {"/ln_attn/g", "/ln_mlp/g",   "/attn/q/w",  "/attn/k/w",  "/attn/v/w",
                                          "/attn/o/w",  "/mlp/gate/w", "/mlp/up/w", "/mlp/down/w"};
    return "model/h" + std::to_string(block) + suffix[int(which)];
}

std::string t3_turbo_block_tensor_name(int block, t3_turbo_block_tensor which) {
    // Block 0 with fc_w, index 8, gives "model/h0/mlp/c_fc/w".
    static const char * const suffix[] = {"/ln_1/g",        "/ln_1/b",        "/ln_2/g",        "/ln_2/b",
                                          "/attn/c_attn/w", "/attn/c_attn/b", "/attn/c_proj/w", "/attn/c_proj/b",
                                          "/mlp/c_fc/w",    "/mlp/c_fc/b",    "/mlp/c_proj/w",  "/mlp/c_proj/b"};
    return "model/h" + std::to_string(block) + suffix[int(which)];
}

}  // namespace zov_uri::chatterbox
