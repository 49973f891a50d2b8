/*
 * Decodes a file of speech tokens to audio with the S3Gen decoder. The command line is copied into
 * decoder options, a reference recording may override the voice in them, and the decoder then
 * either writes the WAV itself or fills a buffer that is sent to standard output. The notes
 * printed here go to standard error, which keeps them out of the samples.
 */
#include "speech_token_mode.h"

#include "chatterbox_tts/s3gen_synthesize.h"
#include "chatterbox_tts/voice_features.h"
#include "stream_plan.h"
#include "token_file.h"

#include <csignal>
#include <cstdio>
#include <stdexcept>

using zov_uri::chatterbox::s3gen_synthesize_opts;

s3gen_synthesize_opts s3gen_options_from_cli(const cli_params & p) {
    s3gen_synthesize_opts o;
    o.s3gen_gguf_path = p.s3gen_gguf;
    o.out_wav_path = p.out;
    o.ref_dir = p.ref_dir;
    o.seed = p.seed;
    o.n_threads = p.threads;
    o.debug = p.debug;
    o.verbose = p.verbose;
    o.n_gpu_layers = p.n_gpu_layers;
    o.cfm_steps = p.cfm_steps;
    o.cfm_f16_kv_attn = p.cfm_f16_kv_attn;
    return o;
}

int run_speech_token_mode(const cli_params & p) {
    const std::vector<int32_t> tokens = read_token_file(p.tokens_file);
    // Checked before the recording is analysed or anything is decoded, so an empty list ends the
    // run without output.
    if (tokens.empty()) throw std::runtime_error("empty speech tokens file");
    s3gen_synthesize_opts o = s3gen_options_from_cli(p);
    if (!p.reference_audio.empty()) {
        // The recording's prompt features, speaker embedding and prompt tokens replace the
        // decoder's built-in voice; a step that fails ends the run rather than speaking in a
        // voice the user did not ask for.
        namespace d = zov_uri::chatterbox::detail;
        int frames = 0;
        if (!d::compute_prompt_feat_native(p.reference_audio, p.s3gen_gguf, o.prompt_feat_override, frames, p.verbose))
            throw std::runtime_error("failed to compute prompt_feat from --reference-audio");
        // The frame count belongs to the features computed just above and has to be set together
        // with them.
        o.prompt_feat_frames = frames;
        if (!d::compute_embedding_native(p.reference_audio, p.s3gen_gguf, o.embedding_override, nullptr, p.verbose))
            throw std::runtime_error("failed to compute the speaker embedding from --reference-audio");
        std::vector<int32_t> cond_tokens;
        if (!d::compute_speech_tokens_native(p.reference_audio, p.s3gen_gguf, -1, o.prompt_token_override, cond_tokens,
                                             p.threads, nullptr, p.verbose))
            throw std::runtime_error("failed to compute the prompt tokens from --reference-audio");
    }
    if (p.out != "-") return zov_uri::chatterbox::s3gen_synthesize_to_wav(tokens, o);
    // "-" is standard output, as everywhere else on the command line: raw 16-bit PCM.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<float> pcm;
    // The options still hold "-" from p.out; clearing it keeps it from being taken as a file name,
    // and pcm_out collects the samples instead.
    o.out_wav_path.clear();
    o.pcm_out = &pcm;
    // A decoder error returns its code before any sample is sent, while a closed reader below is
    // only noted and the run still ends with 0.
    if (const int rc = zov_uri::chatterbox::s3gen_synthesize_to_wav(tokens, o)) return rc;
    if (!stream_emit_pcm_stdout(pcm))
        std::fprintf(stderr, "note: standard output was closed by its reader; streaming stopped\n");
    else
        std::fprintf(stderr, "Streamed to stdout (raw s16le @ 24 kHz mono)\n");
    return 0;
}
