// ovvoice: the cloned-voice worker. The desktop application starts it with
// --model T3.gguf --s3gen-gguf S3GEN.gguf --serve --threads N.
#include "bake_mode.h"
#include "chatterbox_tts/s3gen_model.h"
#include "chatterbox_tts/voice_features.h"
#include "cli_params.h"
#include "cli_synth_mode.h"
#include "guarded_files.h"
#include "json_text.h"
#include "serve_synth.h"
#include "speech_token_mode.h"
#include "t3/t3_model.h"
#include "voice_override.h"

#include <ggml.h>

#include <cstdio>
#include <exception>
#include <string>
#include <thread>

namespace {

// The S3Gen preload thread; joined on every way out of the start-up, so an error
// before the join never ends the process on a joinable thread.
class s3gen_preloader {
public:
    void start(const std::string & path, int32_t n_gpu_layers) {
        thread_ = std::thread([path, n_gpu_layers] { zov_uri::chatterbox::s3gen_preload(path, n_gpu_layers); });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    ~s3gen_preloader() { join(); }

private:
    std::thread thread_;
};

// The model roads: T3 load, the decoder preload beside it, then the request loop or the
// text synthesis modes (which join the preload before their first decode).
int run_model_road(cli_params & params) {
    zov_uri::chatterbox::chatterbox_model model;
    const int64_t t0 = ggml_time_us();
    if (!zov_uri::chatterbox::load_model_gguf(params.model, model, params.context, params.n_gpu_layers)) {
        zov_uri::chatterbox::release_model_resources(model);
        return 1;
    }
    std::fprintf(stderr, "BENCH: T3_LOAD_MS=%lld\n", (long long)((ggml_time_us() - t0) / 1000));
    s3gen_preloader preload;
    int rc = 1;
    try {
        if (!params.s3gen_gguf.empty()) preload.start(params.s3gen_gguf, params.n_gpu_layers);
        std::vector<int32_t> prompt_tokens;  // the synthesis modes' S3Gen conditioning
        const bool voice_ok = (params.ref_dir.empty() && params.reference_audio.empty()) ||
                              apply_t3_voice_override(params, model, prompt_tokens);
        if (!voice_ok) {
            preload.join();
        } else if (params.serve) {
            preload.join();
            rc = ovserve::ov_serve(params, model);
        } else {
            rc = run_text_modes(params, model, [&preload] { preload.join(); }, prompt_tokens);
            preload.join();
        }
    } catch (...) {
        preload.join();
        zov_uri::chatterbox::release_model_resources(model);
        throw;
    }
    zov_uri::chatterbox::release_model_resources(model);
    return rc;
}

}  // namespace

int zov_uri_cli_main(int argc, char ** argv) {
    ovw::ignore_file_size_signal();
    ggml_time_init();
    const char * prog = argc > 0 ? argv[0] : "ovvoice";
    cli_params params;
    switch (parse_args(argc, argv, params)) {
        case cli_parse_result::exit_ok: return 0;
        case cli_parse_result::exit_error: return 1;
        case cli_parse_result::run: break;
    }
    if (!check_cli_modes(params, prog)) return 1;
    // The request loop's replies get a descriptor of their own before anything is loaded:
    // what the libraries print on standard output goes to standard error. The other modes
    // write their audio or tokens on standard output itself.
    if (params.serve) ovw::keep_replies_apart();
    zov_uri::chatterbox::g_log_verbose = params.verbose ? 1 : 0;
    ggml_log_set(zov_uri::chatterbox::chatterbox_log_cb, nullptr);
    if (params.threads < 1) params.threads = 1;
    if (!params.reference_audio.empty() && !zov_uri::chatterbox::detail::validate_reference_audio(params.reference_audio))
        return 1;
    // Baking needs both models: without the T3 file the profile would lack its speaker
    // embedding, and writing it would take a made voice's "speaker_emb.npy" away.
    if (is_bake_only(params) && (params.model.empty() || params.s3gen_gguf.empty())) {
        std::fputs("error: --save-voice needs both --model and --s3gen-gguf\n", stderr);
        return 1;
    }
    try {
        if (is_bake_only(params)) return run_bake_only(params);
        if (params.model.empty()) return run_speech_token_mode(params);
        return run_model_road(params);
    } catch (const std::exception & e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}

int main(int argc, char ** argv) { return zov_uri_cli_main(argc, argv); }
