/*
 * Turns the ovvoice argument list into a cli_params record, decides whether the chosen options fit
 * together, and prints the usage text. parse_args walks argv once and looks each argument up in
 * tables that pair an option name with a field, so the typed read helpers store values straight
 * into the caller's record. It judges single values only. check_cli_modes looks at combinations
 * and so needs the finished record of a parse that returned run. Refusals go to standard error and
 * end with the help hint.
 */
#include "cli_params.h"

#include "options.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

int32_t cli_params::default_threads() {
    // hardware_concurrency may return 0 when the count is unknown, and that counts as one thread.
    // So 0 gives 1, 2 gives 2 and 16 gives 4.
    const unsigned hw = std::thread::hardware_concurrency();
    return int32_t(std::min(hw == 0 ? 1u : hw, 4u));
}

namespace {

void help_hint(const char * prog) { std::fprintf(stderr, "Run `%s --help` for the full list of options.\n", prog); }

// The index i is the loop variable of parse_args, passed down by reference, so a step made by
// take_value while fetching the value carries over into the loop. The read helpers for numbers
// start here too, which keeps the message for a missing argument the same for each type.
bool read_cli_string(int argc, char ** argv, int & i, const char * name, std::string & out) {
    if (ovw::take_value(argc, argv, i, out)) return true;
    std::fprintf(stderr, "error: %s requires an argument\n", name);
    return false;
}

// The field is assigned only after the whole text has parsed, so a refused value leaves the
// earlier one in place. Text without digits and numbers beyond long long make stoll throw, and
// both end in the same error line as the check below.
bool read_cli_int(int argc, char ** argv, int & i, const char * name, int32_t & out) {
    std::string v;
    if (!read_cli_string(argc, argv, i, name, v)) return false;
    try {
        size_t pos = 0;
        const long long n = std::stoll(v, &pos, 10);
        // stoll stops at the first character it can't use, so the end position has to be compared:
        // "12abc" stops at 2 of 5 characters and is refused. Leading blanks are skipped by stoll
        // itself, so " 5" passes while "5 " does not.
        if (pos != v.size()) throw std::invalid_argument("trailing garbage");
        // Going through unsigned types reduces the number modulo 2^32: -1 stays -1, and 4294967297
        // is stored as 1.
        out = int32_t(uint32_t(uint64_t(n)));  // the low 32 bits
    } catch (const std::exception & e) {
        std::fprintf(stderr, "error: %s expects an integer value, got '%s' (%s)\n", name, v.c_str(), e.what());
        return false;
    }
    return true;
}

// Works like read_cli_int, with stof accepting forms such as "1e-1". A number too large for a
// float makes stof throw and is reported. Limits that belong to one option are not known here;
// parse_args tests them after the value is stored.
bool read_cli_float(int argc, char ** argv, int & i, const char * name, float & out) {
    std::string v;
    if (!read_cli_string(argc, argv, i, name, v)) return false;
    try {
        size_t pos = 0;
        const float f = std::stof(v, &pos);
        if (pos != v.size()) throw std::invalid_argument("trailing garbage");
        out = f;
    } catch (const std::exception & e) {
        std::fprintf(stderr, "error: %s expects a number, got '%s' (%s)\n", name, v.c_str(), e.what());
        return false;
    }
    return true;
}

// std::isspace is defined only for unsigned char values and EOF, so the cast is needed for bytes
// of UTF-8 text, which are negative where char is signed.
bool all_space(const char * s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (!std::isspace(static_cast<unsigned char>(*s))) return false;
    return true;
}

}  // namespace

// Options are stored as they are met, so after exit_error or exit_ok the record may be partly
// filled. Callers must look at the result before using it.
cli_parse_result parse_args(int argc, char ** argv, cli_params & p) {
    const char * prog = argc > 0 ? argv[0] : "ovvoice";
    // The tables hold pointers to members rather than to variables, so they are tied to no
    // particular record and p is applied only at the moment of storing. A new option of an
    // existing type needs just a field and a row.
    struct string_opt {
        const char * name;
        std::string cli_params::*field;
    };
    struct int_opt {
        const char * name;
        int32_t cli_params::*field;
    };
    struct float_opt {
        const char * name;
        float cli_params::*field;
    };
    struct flag_opt {
        const char * name;
        bool cli_params::*field;
    };
    static const string_opt strings[] = {
        {"--model", &cli_params::model},
        {"--tokens-file", &cli_params::tokens_file},
        {"--text", &cli_params::text},
        {"--output", &cli_params::output},
        {"--s3gen-gguf", &cli_params::s3gen_gguf},
        {"--out", &cli_params::out},
        {"--ref-dir", &cli_params::ref_dir},
        {"--reference-audio", &cli_params::reference_audio},
        {"--save-voice", &cli_params::save_voice},
        {"--language", &cli_params::language},
        {"--input-file", &cli_params::input_file},
        {"--input-eof-marker", &cli_params::input_eof_marker},
    };
    // Except for --threads, integers get no range check in this function. Zero or negative values
    // reach the code that uses the field, where 0 often selects a default or switches a feature
    // off, as with --max-sentence-chars.
    static const int_opt ints[] = {
        {"--seed", &cli_params::seed},
        {"--threads", &cli_params::threads},
        {"--n-predict", &cli_params::n_predict},
        {"--context", &cli_params::context},
        {"--n-gpu-layers", &cli_params::n_gpu_layers},
        {"--top-k", &cli_params::top_k},
        {"--max-sentence-chars", &cli_params::max_sentence_chars},
        {"--crossfade-ms", &cli_params::crossfade_ms},
        {"--stream-chunk-tokens", &cli_params::stream_chunk_tokens},
        {"--stream-first-chunk-tokens", &cli_params::stream_first_chunk_tokens},
        {"--stream-cfm-steps", &cli_params::stream_cfm_steps},
        {"--cfm-steps", &cli_params::cfm_steps},
    };
    static const float_opt floats[] = {
        {"--top-p", &cli_params::top_p},
        {"--temp", &cli_params::temp},
        {"--repeat-penalty", &cli_params::repeat_penalty},
        {"--min-p", &cli_params::min_p},
        {"--cfg-weight", &cli_params::cfg_weight},
        {"--exaggeration", &cli_params::exaggeration},
    };
    // A flag takes no value and can only be switched on; nothing on the command line turns it off
    // again. Two names may share one field, as --verbose and -v do.
    static const flag_opt flags[] = {
        {"--debug", &cli_params::debug},
        {"--verbose", &cli_params::verbose},
        {"-v", &cli_params::verbose},
        {"--cfm-f16-kv-attn", &cli_params::cfm_f16_kv_attn},
        {"--input-by-line", &cli_params::input_by_line},
        {"--serve", &cli_params::serve},
        {"--dump-tokens-only", &cli_params::dump_tokens_only},
    };

    // The specific message has to be printed before this is called, since it adds only the hint
    // and supplies the result.
    auto fail = [&] {
        help_hint(prog);
        return cli_parse_result::exit_error;
    };

    for (int i = 1; i < argc; ++i) {
        const char * a = argv[i];
        // The whole argument must match. "--text=hello" equals no name in the tables and ends up
        // as an unknown argument; the value has to follow separately.
        auto is = [&](const char * name) { return std::strcmp(a, name) == 0; };

        // A break leaves only the loop over one table, so this flag tells the outer loop that the
        // argument has been used up and the remaining tables can be skipped.
        bool handled = false;
        for (const auto & o : strings)
            if (is(o.name)) {
                if (!read_cli_string(argc, argv, i, o.name, p.*o.field)) return fail();
                handled = true;
                break;
            }
        if (handled) continue;
        for (const auto & o : ints)
            if (is(o.name)) {
                if (!read_cli_int(argc, argv, i, o.name, p.*o.field)) return fail();
                // The raw number is replaced at once by what limit_threads returns, so later code
                // sees only the limited count. The default from default_threads does not pass
                // through here.
                if (is("--threads")) p.threads = ovw::limit_threads(p.threads);
                handled = true;
                break;
            }
        if (handled) continue;
        for (const auto & o : floats)
            if (is(o.name)) {
                if (!read_cli_float(argc, argv, i, o.name, p.*o.field)) return fail();
                handled = true;
                break;
            }
        if (handled) {
            // The range tests run only for the option just read, so the message names the value
            // the user typed. Both ends are allowed: 0 and 1 pass, 1.5 is refused.
            if (is("--min-p") && (p.min_p < 0.0f || p.min_p > 1.0f)) {
                std::fprintf(stderr, "error: --min-p must be in [0, 1] (got %g)\n", double(p.min_p));
                return fail();
            }
            // Only the lower end is limited; a weight above 1 is accepted.
            if (is("--cfg-weight") && p.cfg_weight < 0.0f) {
                std::fprintf(stderr, "error: --cfg-weight must be >= 0 (got %g)\n", double(p.cfg_weight));
                return fail();
            }
            if (is("--exaggeration") && (p.exaggeration < 0.0f || p.exaggeration > 1.0f)) {
                std::fprintf(stderr, "error: --exaggeration must be in [0, 1] (got %g)\n", double(p.exaggeration));
                return fail();
            }
            continue;
        }
        for (const auto & o : flags)
            if (is(o.name)) {
                p.*o.field = true;
                handled = true;
                break;
            }
        if (handled) continue;
        // A limit of 0 is what prepare_text takes as "do not split". This shares its field with
        // --max-sentence-chars, so whichever of the two comes last wins.
        if (is("--no-auto-split")) {
            p.max_sentence_chars = 0;
            continue;
        }
        // Because arguments are read in order, a bad option before --help is reported as an error,
        // while anything after it is not looked at.
        if (is("-h") || is("--help")) {
            print_usage(prog);
            return cli_parse_result::exit_ok;
        }

        // There are no positional arguments, so whatever reaches this point is an error. In a
        // shell, a backslash followed by a blank yields an argument holding that blank, which is
        // why a whitespace argument gets advice on line continuation. The printed position is the
        // argv index, with the program name at 0.
        if (all_space(a)) {
            std::fprintf(stderr,
                         "error: empty / whitespace-only argument at position %d. This usually means you have a "
                         "trailing space after '\\' at the end of a continuation line \xe2\x80\x94 remove it so the "
                         "shell treats the next newline as the line break.\n",
                         i);
        } else if (a[0] == '\\') {
            std::fprintf(stderr,
                         "error: argument starts with a backslash: %s\n  You probably have a trailing space after "
                         "'\\' on the *previous* line, which escaped the space instead of the newline.  Remove the "
                         "trailing space so the next line is treated as a continuation.\n",
                         a);
        } else {
            std::fprintf(stderr, "error: unknown argument: %s\n", a);
        }
        return fail();
    }
    return cli_parse_result::run;
}

// Only these four fields decide. In check_cli_modes a true result lifts the need for a model, for
// a text source and for --out.
bool is_bake_only(const cli_params & p) {
    return !p.save_voice.empty() && !p.reference_audio.empty() && p.text.empty() && p.tokens_file.empty();
}

// The checks run in order and stop at the first refusal, so the user sees one message at a time.
// Nothing in the record is changed.
bool check_cli_modes(const cli_params & p, const char * prog) {
    const bool bake_only = is_bake_only(p);
    // Returns false so that a check can refuse in a single return statement. fputs adds no
    // newline, so each message has to bring its own.
    auto refuse = [&](const char * msg) {
        std::fputs(msg, stderr);
        help_hint(prog);
        return false;
    };
    if (p.dump_tokens_only && p.text.empty()) return refuse("error: --dump-tokens-only requires --text\n");
    // With an S3Gen file and a token file, the ids are already speech tokens and no T3 model is
    // needed. Any --text cancels this, because text must first go through T3.
    const bool token_mode = !p.s3gen_gguf.empty() && !p.tokens_file.empty() && p.text.empty();
    if (p.model.empty() && !bake_only && !token_mode)
        return refuse("error: --model is required (pass --s3gen-gguf + --tokens-file to skip T3, or --save-voice + "
                      "--reference-audio to bake only)\n");
    // Serve mode is exempt here and from the --out check below, as it needs no text on the command
    // line.
    if (!bake_only && !p.serve && p.text.empty() && p.tokens_file.empty() && p.input_file.empty())
        return refuse("error: one of --text / --tokens-file / --input-file is required (or --save-voice + "
                      "--reference-audio to bake a voice profile without synthesising)\n");
    // Live input is spoken while it arrives, so it works only as a chunked stream of raw PCM to
    // standard output, and it has to be the sole text source.
    if (!p.input_file.empty()) {
        if (p.s3gen_gguf.empty()) return refuse("error: --input-file requires --s3gen-gguf\n");
        if (p.stream_chunk_tokens <= 0) return refuse("error: --input-file requires --stream-chunk-tokens > 0\n");
        if (p.out != "-") return refuse("error: --input-file requires --out - (stream raw PCM to stdout)\n");
        if (!p.text.empty() || !p.tokens_file.empty())
            return refuse("error: --input-file is mutually exclusive with --text / --tokens-file\n");
    }
    // For live input --out is already known to be "-" here, so this concerns the other synthesis
    // modes.
    if (!p.s3gen_gguf.empty() && !bake_only && !p.serve && p.out.empty())
        return refuse("error: --s3gen-gguf requires --out PATH.wav\n");
    if (p.debug && p.ref_dir.empty()) return refuse("error: --debug requires --ref-dir\n");
    return true;
}

// The usage text goes to standard error even for --help, which leaves standard output to tokens
// and PCM.
void print_usage(const char * prog) {
    std::fprintf(stderr, "usage: %s --model MODEL.gguf [--text TEXT | --tokens-file tokens.txt] [options]\n", prog);
    std::fprintf(stderr, "\noptions:\n");
    // The width of 24 is a minimum: a longer option such as "--stream-first-chunk-tokens N" is not
    // cut but pushes its text to the right. Continuation lines carry their own indentation inside
    // the string.
    auto entry = [](const char * opt, const char * text) { std::fprintf(stderr, "  %-24s %s\n", opt, text); };
    entry("--model PATH", "T3 GGUF (from convert-t3-turbo-to-gguf, tokenizer embedded)");
    entry("--text TEXT", "input text, tokenized with the GGUF's embedded tokenizer");
    entry("--tokens-file PATH", "pre-tokenized text ids; with --s3gen-gguf they are speech tokens\n"
                                "                          and the T3 step is skipped");
    entry("--output PATH", "write the generated speech tokens to PATH");
    entry("--s3gen-gguf PATH", "enables the text-to-WAV pipeline (S3Gen + HiFT)");
    entry("--out PATH", "output WAV; \"-\" with --stream-chunk-tokens pipes raw 16-bit\n"
                        "                          little-endian mono 24 kHz PCM to stdout chunk by chunk");
    entry("--ref-dir DIR", "replace the built-in voice with the profile arrays in DIR");
    entry("--reference-audio PATH", "compute all five conditioning arrays from a WAV recording");
    entry("--save-voice DIR", "write the five computed arrays into DIR (created if missing),\n"
                              "                          for later --ref-dir use");
    entry("--debug", "numerical comparison with reference dumps in --ref-dir (requires it)");
    entry("--verbose", "per-stage wall-time breakdown");
    entry("--seed N", "random seed (default: 0)");
    // This default depends on the machine, so it is formatted from the same function that
    // initialises the field. The other defaults are written out in the texts and must be kept in
    // step with cli_params.h by hand.
    std::fprintf(stderr, "  %-24s CPU threads (default: %d)\n", "--threads N", cli_params::default_threads());
    entry("--n-predict N", "maximum speech tokens (default: 1000)");
    entry("--context N", "KV context length override");
    entry("--n-gpu-layers N", "GPU backend when N > 0");
    entry("--top-k N", "top-k sampling (default: 1000; 1 = greedy)");
    entry("--top-p P", "top-p sampling (default: 0.95)");
    entry("--temp T", "temperature (default: 0.8)");
    entry("--repeat-penalty R", "repetition penalty (default: 1.2)");
    std::fprintf(stderr, "\nmultilingual (variant=t3_mtl) options:\n");
    entry("--min-p P", "min-p filter (default: 0.05)");
    entry("--cfg-weight W", "classifier-free guidance strength (default: 0.5)");
    entry("--exaggeration X", "emotion exaggeration (default: 0.5)");
    entry("--language CODE", "required for multilingual GGUFs: en, es, fr, de, it, pt, nl, pl,\n"
                             "                          tr, sv, da, fi, no, el, ms, sw, ar, ko");
    entry("--stream-chunk-tokens N", "stream in chunks of N speech tokens (about 1 s of audio per\n"
                                     "                          25 tokens) (default: 0 = batch)");
    entry("--stream-first-chunk-tokens N", "first-chunk size for lower first-audio latency (typically\n"
                                           "                          10-15) (default: 0 = same)");
    entry("--stream-cfm-steps N", "CFM Euler steps per chunk (default: 0 = 2)");
    entry("--cfm-steps N", "CFM Euler steps outside streaming (default: 0 = the GGUF's count)");
    entry("--cfm-f16-kv-attn", "CFM attention with 16-bit keys and values");
    entry("--input-file PATH", "live text input, \"-\" = stdin; requires --s3gen-gguf,\n"
                               "                          --stream-chunk-tokens > 0 and --out -; exclusive with\n"
                               "                          --text and --tokens-file");
    entry("--input-eof-marker STR", "text that ends the live input after speaking what precedes it");
    entry("--input-by-line", "one input line is one utterance");
    entry("--max-sentence-chars N", "split into segments of at most N characters, joined with a\n"
                                    "                          raised-cosine crossfade (default: 180)");
    entry("--no-auto-split", "disable the automatic split");
    entry("--crossfade-ms N", "crossfade between segments (default: 30)");
    entry("-h, --help", "show this help");
}
