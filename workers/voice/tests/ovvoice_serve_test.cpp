// The serving road end to end: the staged ovvoice program started the way the studio
// starts it, on the tiny T3 and S3Gen files, fed request lines and read back.
#include "npy.h"
#include "t3_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char * kReady =
    "{\"event\":\"ready\",\"variant\":\"mtl\",\"languages\":[\"en\",\"es\",\"fr\",\"de\",\"it\",\"pt\",\"nl\",\"pl\","
    "\"tr\",\"sv\",\"da\",\"fi\",\"no\",\"el\",\"ms\",\"sw\",\"ar\",\"ko\"]}";

struct served {
    int code = -1;
    std::vector<std::string> lines;
    std::string err;
};

std::string slurp(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The tiny models, made once for the whole test program.
struct tiny_models {
    scratch_dir dir;
    std::string t3 = dir.file("t3.gguf"), s3gen = dir.file("s3gen.gguf");
    tiny_models() {
        EXPECT_TRUE(write_tiny_voice_file("t3_serve", t3, 3));
        EXPECT_TRUE(write_tiny_voice_file("s3gen", s3gen, 4));
    }
};

const tiny_models & models() {
    static const tiny_models m;
    return m;
}

const std::string kStagedProgram = std::string(OV_STAGE_DIR) + "/libexec/orvane-studio/ovvoice";

served serve(const scratch_dir & dir, const std::vector<std::string> & requests, const std::string & args = "",
             const std::string & program = kStagedProgram) {
    std::ofstream(dir.file("in.txt")) << [&] {
        std::string s;
        for (const auto & r : requests) s += r + "\n";
        return s;
    }();
    const std::string cmd = program + " " +
                            (args.empty() ? "--model " + models().t3 + " --s3gen-gguf " + models().s3gen +
                                                " --serve --threads 2"
                                          : args) +
                            " <" + dir.file("in.txt") + " >" + dir.file("out.txt") + " 2>" + dir.file("err.txt");
    const int rc = std::system(cmd.c_str());
    served s;
    s.code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::istringstream out(slurp(dir.file("out.txt")));
    for (std::string line; std::getline(out, line);) s.lines.push_back(line);
    s.err = slurp(dir.file("err.txt"));
    return s;
}

std::string synth(const std::string & id, const std::string & out, const std::string & extra = "") {
    return "{\"cmd\":\"synth\",\"id\":\"" + id + "\",\"text\":\"Hello there, how are you?\",\"out\":\"" + out + "\"" +
           extra + "}";
}

// The reply's samples, checked against its shape; -1 when it does not match.
long samples_of(const std::string & reply, const std::string & id) {
    std::smatch m;
    const std::regex shape("\\{\"id\":\"" + id + "\",\"ok\":true,\"samples\":([0-9]+),\"sr\":24000,\"tokens\":([0-9]+),\"ms\":[0-9]+\\}");
    if (!std::regex_match(reply, m, shape)) return -1;
    return std::stol(m[1]) > 0 && std::stol(m[2]) > 0 ? std::stol(m[1]) : -1;
}

void write_voice(const std::string & dir, const std::vector<float> & speaker, const std::vector<int32_t> & cond,
                 const char * cond_descr = "<i4") {
    std::filesystem::create_directories(dir);
    npy_save_f32(dir + "/speaker_emb.npy", {int64_t(speaker.size())}, speaker.data());
    npy_save(dir + "/cond_prompt_speech_tokens.npy", cond_descr, {int64_t(cond.size())}, cond.data(), 4);
    const std::vector<int32_t> prompt = {3, 9, 27};
    std::vector<float> emb(192), feat(6 * 80);
    for (size_t i = 0; i < emb.size(); ++i) emb[i] = float(i % 7) * 0.1f;
    for (size_t i = 0; i < feat.size(); ++i) feat[i] = float(i % 11) * -0.3f;
    npy_save(dir + "/prompt_token.npy", "<i4", {3}, prompt.data(), 4);
    npy_save_f32(dir + "/embedding.npy", {192}, emb.data());
    npy_save_f32(dir + "/prompt_feat.npy", {6, 80}, feat.data());
}

}  // namespace

TEST(OvvoiceServe, ReadySynthRepeatAndQuit) {
    scratch_dir dir;
    const std::string a = dir.file("a.wav"), b = dir.file("b.wav");
    const served s = serve(dir, {"{\"cmd\":\"ping\",\"id\":\"p\"}", synth("a", a), synth("b", b), "{\"cmd\":\"quit\"}",
                                 "{\"cmd\":\"ping\",\"id\":\"late\"}"});
    EXPECT_EQ(s.code, 0) << s.err;
    ASSERT_EQ(s.lines.size(), 4u) << s.err;
    EXPECT_EQ(s.lines[0], kReady);
    EXPECT_EQ(s.lines[1], "{\"id\":\"p\",\"ok\":true}");
    const long n = samples_of(s.lines[2], "a");
    ASSERT_GT(n, 0) << s.lines[2];
    const std::vector<uint8_t> wav = read_bytes(a);
    ASSERT_EQ(wav.size(), 44u + 2u * size_t(n));
    EXPECT_EQ(u32_at(wav, 24), 24000u);
    EXPECT_EQ(u32_at(wav, 40), 2u * uint32_t(n));
    EXPECT_EQ(samples_of(s.lines[3], "b"), n);
    EXPECT_EQ(read_bytes(b), wav);  // the same request gives the same take
    EXPECT_FALSE(std::filesystem::exists(a + ".part"));
    EXPECT_NE(s.err.find("BENCH: T3_LOAD_MS="), std::string::npos);
}

TEST(OvvoiceServe, RequestErrorsAnswerAndTheLoopGoesOn) {
    scratch_dir dir;
    const std::string missing = dir.file("no/such/folder/x.wav");
    const served s = serve(dir, {
                                    "{\"id\":\"e1\"}",
                                    "{\"id\":\"e2\",\"text\":\"Hi there.\"}",
                                    "{\"id\":\"e3\",\"text\":\"Hi.\",\"out\":\"x.wav\",\"lang\":\"EN\"}",
                                    "{\"id\":\"e4\",\"text\":\" \\t \",\"out\":\"x.wav\"}",
                                    "{\"cmd\":\"PING\",\"id\":\"e5\"}",
                                    "not json",
                                    synth("e6", missing),
                                    synth("ok", dir.file("ok.wav"), ",\"seed\":1e20,\"top_k\":-1e30,\"exaggeration\":7"),
                                });
    EXPECT_EQ(s.code, 0);
    ASSERT_EQ(s.lines.size(), 9u) << s.err;
    const char * expected[] = {
        "{\"id\":\"e1\",\"ok\":false,\"error\":\"empty text\"}",
        "{\"id\":\"e2\",\"ok\":false,\"error\":\"missing out\"}",
        "{\"id\":\"e3\",\"ok\":false,\"error\":\"language not supported: EN\"}",
        "{\"id\":\"e4\",\"ok\":false,\"error\":\"empty text\"}",
        "{\"id\":\"e5\",\"ok\":false,\"error\":\"unknown cmd\"}",
        "{\"ok\":false,\"error\":\"bad json\"}",
    };
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(s.lines[i + 1], expected[i]);
    // A take that cannot be written is a failure, and nothing is left behind.
    EXPECT_EQ(s.lines[7], "{\"id\":\"e6\",\"ok\":false,\"error\":\"cannot write " + missing + "\"}");
    EXPECT_NE(s.err.find("error: cannot write " + missing), std::string::npos);
    // Numbers far outside their range saturate instead of breaking the request.
    EXPECT_GT(samples_of(s.lines[8], "ok"), 0) << s.lines[8];
}

TEST(OvvoiceServe, VoiceFoldersSwitchAndTheStartVoiceComesBack) {
    scratch_dir dir;
    std::vector<float> speaker(16);
    for (size_t i = 0; i < speaker.size(); ++i) speaker[i] = 0.3f - 0.05f * float(i);
    write_voice(dir.file("same_len"), speaker, {5, 7, 9, 11, 13, 15});
    write_voice(dir.file("longer"), speaker, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    write_voice(dir.file("wrong_size"), std::vector<float>(15, 0.1f), {1, 2, 3});
    write_voice(dir.file("empty_tokens"), speaker, {});
    write_voice(dir.file("bad_token"), speaker, {1, 2, 258});
    write_voice(dir.file("float_tokens"), speaker, {1, 2, 3}, "<f4");
    const auto with_voice = [&](const std::string & id, const std::string & voice) {
        return synth(id, dir.file(id + ".wav"), voice.empty() ? "" : ",\"voice\":\"" + dir.file(voice) + "\"");
    };
    const served s = serve(dir, {with_voice("start", ""), with_voice("same", "same_len"), with_voice("long", "longer"),
                                 with_voice("again", ""), with_voice("w", "wrong_size"), with_voice("e", "empty_tokens"),
                                 with_voice("t", "bad_token"), with_voice("f", "float_tokens"),
                                 with_voice("m", "missing"), with_voice("after", "")});
    EXPECT_EQ(s.code, 0);
    ASSERT_EQ(s.lines.size(), 11u) << s.err;
    const char * ok_ids[] = {"start", "same", "long", "again"};
    for (size_t i = 0; i < 4; ++i) EXPECT_GT(samples_of(s.lines[i + 1], ok_ids[i]), 0) << s.lines[i + 1];
    EXPECT_GT(samples_of(s.lines[10], "after"), 0) << s.lines[10];
    EXPECT_NE(read_bytes(dir.file("same.wav")), read_bytes(dir.file("start.wav")));
    EXPECT_NE(read_bytes(dir.file("long.wav")), read_bytes(dir.file("same.wav")));
    // Back on the built-in voice after a folder voice with an override tensor.
    EXPECT_EQ(read_bytes(dir.file("again.wav")), read_bytes(dir.file("start.wav")));
    EXPECT_EQ(read_bytes(dir.file("after.wav")), read_bytes(dir.file("start.wav")));
    EXPECT_EQ(s.lines[5], "{\"id\":\"w\",\"ok\":false,\"error\":\"voice speaker_emb has the wrong size\"}");
    EXPECT_EQ(s.lines[6], "{\"id\":\"e\",\"ok\":false,\"error\":\"voice cond_prompt_speech_tokens is empty\"}");
    EXPECT_EQ(s.lines[7], "{\"id\":\"t\",\"ok\":false,\"error\":\"voice cond_prompt_speech_tokens holds a token "
                          "outside the speech vocabulary\"}");
    EXPECT_EQ(s.lines[8], "{\"id\":\"f\",\"ok\":false,\"error\":\"voice cond_prompt_speech_tokens has the wrong "
                          "element type\"}");
    EXPECT_NE(s.lines[9].find("{\"id\":\"m\",\"ok\":false,\"error\":\""), std::string::npos);
}

TEST(OvvoiceServe, StartUpRefusalsAndThreadFloor) {
    scratch_dir dir;
    const std::string bad_tok = dir.file("bad_tokenizer.gguf");
    ASSERT_TRUE(rewrite_gguf(models().t3, bad_tok, {[](gguf_context * g) {
                                                        gguf_set_val_str(g, "tokenizer.ggml.mtl_json", "not json");
                                                    }, {}, nullptr}));
    const struct {
        std::string args;
        int code;
        std::string first_line, err;
    } cases[] = {
        {"--model " + bad_tok + " --serve", 1, "", "error: t3_mtl GGUF has no usable MTL tokenizer\n"},
        {"--model " + dir.file("none.gguf") + " --s3gen-gguf " + models().s3gen + " --serve", 1, "", ""},
        // fewer than one thread is taken as one; a missing decoder only fails synthesis
        {"--model " + models().t3 + " --s3gen-gguf " + dir.file("none.gguf") + " --serve --threads 0", 0, kReady,
         "s3gen_preload: "},
    };
    for (const auto & c : cases) {
        const served s = serve(dir, {"{\"cmd\":\"ping\",\"id\":\"x\"}"}, c.args);
        EXPECT_EQ(s.code, c.code) << c.args << s.err;
        if (c.first_line.empty()) {
            EXPECT_TRUE(s.lines.empty()) << c.args;
        } else {
            ASSERT_EQ(s.lines.size(), 2u) << s.err;
            EXPECT_EQ(s.lines[0], c.first_line);
            EXPECT_EQ(s.lines[1], "{\"id\":\"x\",\"ok\":true}");
        }
        EXPECT_NE(s.err.find(c.err), std::string::npos) << s.err;
    }
}

// The start-up road (T3 load, the decoder preload thread, the ready line), a request and quit,
// run by a ThreadSanitizer build of the worker: any report fails the run. The synth runs on
// one thread: with more, ggml's OpenMP workers hand tensors over at libgomp barriers, which
// ThreadSanitizer cannot see (libgomp is not built with it), so every hand-over would be a report.
TEST(OvvoiceServe, StartUpSynthAndQuitAreCleanUnderThreadSanitizer) {
#ifndef OV_TSAN_VOICE
    GTEST_SKIP() << "no ThreadSanitizer build of ovvoice: the toolchain cannot build one, or this tree is "
                    "already sanitized";
#else
    scratch_dir dir;
    const std::string program = std::string("TSAN_OPTIONS='halt_on_error=1 exitcode=66' ") + OV_TSAN_VOICE;
    const std::string models_args = "--model " + models().t3 + " --s3gen-gguf " + models().s3gen + " --serve";
    const struct {
        std::string threads, request, reply_id;
    } cases[] = {
        {"2", "{\"cmd\":\"ping\",\"id\":\"p\"}", "p"},
        {"1", synth("a", dir.file("a.wav")), "a"},
    };
    for (const auto & c : cases) {
        const served s = serve(dir, {c.request, "{\"cmd\":\"quit\"}"}, models_args + " --threads " + c.threads, program);
        EXPECT_EQ(s.code, 0) << s.err;
        EXPECT_EQ(s.err.find("ThreadSanitizer"), std::string::npos) << s.err;
        ASSERT_EQ(s.lines.size(), 2u) << s.err;
        EXPECT_EQ(s.lines[0], kReady);
        if (c.reply_id == "p")
            EXPECT_EQ(s.lines[1], "{\"id\":\"p\",\"ok\":true}");
        else
            EXPECT_GT(samples_of(s.lines[1], "a"), 0) << s.lines[1];
    }
#endif
}
