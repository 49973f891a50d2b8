// ovvoice: the cloned-voice worker. The desktop application starts it with
// --model T3.gguf --s3gen-gguf S3GEN.gguf --serve --threads N.
#include "cli_params.h"
#include "speech_token_mode.h"
#include "t3/t3_model.h"

#include <ggml.h>

#include <cstdio>
#include <exception>

int zov_uri_cli_main(int argc, char ** argv) {
    ggml_time_init();
    const char * prog = argc > 0 ? argv[0] : "ovvoice";
    cli_params params;
    switch (parse_args(argc, argv, params)) {
        case cli_parse_result::exit_ok: return 0;
        case cli_parse_result::exit_error: return 1;
        case cli_parse_result::run: break;
    }
    if (!check_cli_modes(params, prog)) return 1;
    zov_uri::chatterbox::g_log_verbose = params.verbose ? 1 : 0;
    ggml_log_set(zov_uri::chatterbox::chatterbox_log_cb, nullptr);
    try {
        if (!is_bake_only(params) && params.model.empty()) return run_speech_token_mode(params);
        // The model roads (serve, bake-only, text synthesis) are not part
        // of this build yet.
        std::fprintf(stderr, "error: model loading is not available in this build\n");
        return 1;
    } catch (const std::exception & e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}

int main(int argc, char ** argv) { return zov_uri_cli_main(argc, argv); }
