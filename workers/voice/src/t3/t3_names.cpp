#include "t3/t3_names.h"

namespace zov_uri::chatterbox {

std::string t3_block_tensor_name(int block, t3_block_tensor which) {
    static const char * const suffix[] = {"/ln_attn/g", "/ln_mlp/g",   "/attn/q/w",  "/attn/k/w",  "/attn/v/w",
                                          "/attn/o/w",  "/mlp/gate/w", "/mlp/up/w", "/mlp/down/w"};
    return "model/h" + std::to_string(block) + suffix[int(which)];
}

}  // namespace zov_uri::chatterbox
