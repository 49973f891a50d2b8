// Writes small random-weight voice model files (the T3, turbo T3 and S3Gen GGUF) with the
// real key families, tensor names and filter banks, for tests of the voice worker.
//
//   make_tiny_voice_gguf --file t3|t3_turbo|s3gen|s3gen_guided|s3gen_full --out PATH [--seed N]
#include "tiny_voice_model_families.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage(const char * prog) {
    std::fprintf(stderr, "usage: %s --file t3|t3_turbo|s3gen|s3gen_guided|s3gen_full --out PATH [--seed N]\n", prog);
    return 2;
}

}  // namespace

int main(int argc, char ** argv) {
    std::string file, out;
    uint32_t seed = 1;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (!std::strcmp(argv[i], "--file") && has_value) {
            file = argv[++i];
        } else if (!std::strcmp(argv[i], "--out") && has_value) {
            out = argv[++i];
        } else if (!std::strcmp(argv[i], "--seed") && has_value) {
            char * end = nullptr;
            const unsigned long v = std::strtoul(argv[++i], &end, 10);
            if (!*argv[i] || *end) return usage(argv[0]);
            seed = uint32_t(v);
        } else {
            return usage(argv[0]);
        }
    }
    if (file.empty() || out.empty()) return usage(argv[0]);
    return write_tiny_voice_file(file, out, seed) ? 0 : 1;
}
