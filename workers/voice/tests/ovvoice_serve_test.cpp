// The serving road end to end: the staged ovvoice program started the way the studio
// starts it, on the tiny T3 and S3Gen files, fed request lines and read back.
#include "npy.h"
#include "t3_fixture.h"
#include "wav_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Compared with the whole first line of stdout, so a change in the languages, their order or the
// spacing shows up as a failure here.
const char * kReady =
    "{\"event\":\"ready\",\"variant\":\"mtl\",\"languages\":[\"en\",\"es\",\"fr\",\"de\",\"it\",\"pt\",\"nl\",\"pl\","
    "\"tr\",\"sv\",\"da\",\"fi\",\"no\",\"el\",\"ms\",\"sw\",\"ar\",\"ko\"]}";

// What one run left behind. When start-up succeeds lines[0] is the ready line, so the reply to
// request i, counted from 0, sits at lines[i + 1].
struct served {
    int code = -1;
    std::vector<std::string> lines;
    std::string err;
};

// A file that cannot be opened gives an empty string, the same as an empty file, so callers look
// at the exit code or the line count as well.
std::string slurp(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The tiny models, made once for the whole test program.
struct tiny_models {
    // Must stay declared before the two paths: members are initialised in declaration order, and
    // both initialisers call dir.file.
    scratch_dir dir;
    std::string t3 = dir.file("t3.gguf"), s3gen = dir.file("s3gen.gguf");
    tiny_models() {
        // EXPECT and not ASSERT, because a fatal gtest assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(write_tiny_voice_file("t3_serve", t3, 3));
        EXPECT_TRUE(write_tiny_voice_file("s3gen", s3gen, 4));
    }
};

// The static is built on the first call, whichever test or thread makes it, and C++ guarantees
// that this happens once. The files stay until the test program ends.
const tiny_models & models() {
    static const tiny_models m;
    return m;
}

const std::string kStagedProgram = std::string(OV_STAGE_DIR) + "/libexec/orvane-studio/ovvoice";

// Writes every request to in.txt, runs the program to its end and then reads the three streams
// back, so a test sees the whole session at once. After the last request the worker meets end of
// input, which is how sessions without a quit line finish. Empty args means the tiny models with
// two threads. A second call with the same dir overwrites the stream files, but the earlier result
// keeps its own copies.
served serve(const scratch_dir & dir, const std::vector<std::string> & requests, const std::string & args = "",
             const std::string & program = kStagedProgram) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes
    // in.txt before the shell opens it for reading.
    std::ofstream(dir.file("in.txt")) << [&] {
        std::string s;
        for (const auto & r : requests) s += r + "\n";
        return s;
    }();
    // The command goes through the shell, which does the redirections; program may therefore carry
    // environment settings in front of the path, as the ThreadSanitizer test does.
    const std::string cmd = program + " " +
                            (args.empty() ? "--model " + models().t3 + " --s3gen-gguf " + models().s3gen +
                                                " --serve --threads 2"
                                          : args) +
                            " <" + dir.file("in.txt") + " >" + dir.file("out.txt") + " 2>" + dir.file("err.txt");
    const int rc = std::system(cmd.c_str());
    served s;
    // -1 marks a run with no normal exit, so it cannot be mistaken for one of the exit codes 0 and
    // 1 that the tests expect.
    s.code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::istringstream out(slurp(dir.file("out.txt")));
    for (std::string line; std::getline(out, line);) s.lines.push_back(line);
    s.err = slurp(dir.file("err.txt"));
    return s;
}

// The text is fixed, so two requests differ just in id, out and extra. extra is pasted in front of
// the closing brace and must begin with a comma, such as ,"seed":1.
std::string synth(const std::string & id, const std::string & out, const std::string & extra = "") {
    return "{\"cmd\":\"synth\",\"id\":\"" + id + "\",\"text\":\"Hello there, how are you?\",\"out\":\"" + out + "\"" +
           extra + "}";
}

// The reply's samples, checked against its shape; -1 when it does not match.
long samples_of(const std::string & reply, const std::string & id) {
    std::smatch m;
    // The id goes into the pattern as it is, so it must hold no characters with a meaning in a
    // regular expression. regex_match needs the whole line to fit, so an extra field or a failure
    // reply gives -1.
    const std::regex shape("\\{\"id\":\"" + id + "\",\"ok\":true,\"samples\":([0-9]+),\"sr\":24000,\"tokens\":([0-9]+),\"ms\":[0-9]+\\}");
    if (!std::regex_match(reply, m, shape)) return -1;
    // A reply that claims success with zero samples or zero tokens counts as a failure too, so
    // callers need just one check, that the result is above 0.
    return std::stol(m[1]) > 0 && std::stol(m[2]) > 0 ? std::stol(m[1]) : -1;
}

// Makes a complete voice folder without a bake. The caller picks the two arrays for T3; the three
// for the decoder are fixed. cond_descr changes the type named in the file header while the bytes
// stay int32, which lets a test offer a folder with the wrong element type.
void write_voice(const std::string & dir, const std::vector<float> & speaker, const std::vector<int32_t> & cond,
                 const char * cond_descr = "<i4") {
    std::filesystem::create_directories(dir);
    npy_save_f32(dir + "/speaker_emb.npy", {int64_t(speaker.size())}, speaker.data());
    npy_save(dir + "/cond_prompt_speech_tokens.npy", cond_descr, {int64_t(cond.size())}, cond.data(), 4);
    // Three prompt tokens go with the six mel frames below: tokens run at 25 a second and frames
    // at 50, so there are two frames for each token.
    const std::vector<int32_t> prompt = {3, 9, 27};
    std::vector<float> emb(192), feat(6 * 80);
    // Repeating ramps, 0 to 0.6 here and 0 down to -3.0 for the mel, give varied input that is the
    // same on every run.
    for (size_t i = 0; i < emb.size(); ++i) emb[i] = float(i % 7) * 0.1f;
    for (size_t i = 0; i < feat.size(); ++i) feat[i] = float(i % 11) * -0.3f;
    npy_save(dir + "/prompt_token.npy", "<i4", {3}, prompt.data(), 4);
    npy_save_f32(dir + "/embedding.npy", {192}, emb.data());
    npy_save_f32(dir + "/prompt_feat.npy", {6, 80}, feat.data());
}

}  // namespace

// Five requests but four lines: the ready line, the ping reply and two takes. Quit itself gets no
// reply, and the ping after it must stay unanswered, which shows that the loop stops reading
// there.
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
    // A 44-byte WAV header and then 16-bit mono samples, so a reply of 4800 samples means a file
    // of 9644 bytes. This ties the count in the reply to what is really on disk.
    ASSERT_EQ(wav.size(), 44u + 2u * size_t(n));
    // In a 44-byte WAV header the sample rate is at byte 24 and the size of the sample data, in
    // bytes, at byte 40.
    EXPECT_EQ(u32_at(wav, 24), 24000u);
    EXPECT_EQ(u32_at(wav, 40), 2u * uint32_t(n));
    EXPECT_EQ(samples_of(s.lines[3], "b"), n);
    EXPECT_EQ(read_bytes(b), wav);  // the same request gives the same take
    // A temporary file that outlives its take would show up here, in the folder that holds both
    // takes.
    for (const auto & e : std::filesystem::directory_iterator(dir.path))
        EXPECT_NE(e.path().extension(), ".part") << e.path();
    // The timing line belongs on stderr; on stdout it would break the one-reply-per-line protocol
    // that the line count above checks.
    EXPECT_NE(s.err.find("BENCH: T3_LOAD_MS="), std::string::npos);
}

// Another process keeps planting links where a take might be written by name (the old fixed
// temporary name and a few more guesses beside the take): symbolic links and hard links to a
// file outside the takes' folder. The worker writes each take through the file it created, so
// the outside file keeps its bytes, every take is answered, and the take is a regular file.
TEST(OvvoiceServe, LinksPlantedBesideATakeAreNeverWrittenThrough) {
    scratch_dir dir;
    // The victim lies outside the takes folder, so the only way from there to its bytes is through
    // one of the planted links.
    const std::string takes = dir.file("takes"), victim = dir.file("victim.txt");
    std::filesystem::create_directories(takes);
    const std::string a = takes + "/a.wav";
    { std::ofstream(victim) << "kept"; }
    const std::string guesses[] = {a + ".part", a + ".tmp", a + ".partial", takes + "/.a.wav.part"};
    constexpr int kTakes = 5;
    std::vector<std::string> requests;
    // All five takes go to the same path, so from the second one on the worker also has to replace
    // a finished take while the links keep changing.
    for (int i = 0; i < kTakes; ++i) requests.push_back(synth("t" + std::to_string(i), a));
    requests.push_back("{\"cmd\":\"quit\"}");
    // Atomic because the planting loop reads it while the other thread writes it. s needs no lock:
    // it is read after join, which orders the worker's writes before those reads.
    std::atomic<bool> done{false};
    served s;
    std::thread worker([&] {
        s = serve(dir, requests);
        done = true;
    });
    long symlinks = 0, hardlinks = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    // Three ways out: the worker is done, five million rounds, or 180 seconds. The last two stop
    // the planting if the worker is very slow; join below still waits for it.
    for (long i = 0; !done && i < 5'000'000 && std::chrono::steady_clock::now() < end; ++i) {
        for (const std::string & g : guesses) {
            ::unlink(g.c_str());
            // Both calls fail when the name is taken, hence the unlink before them. Even rounds
            // plant symbolic links and odd rounds hard links, and just the successful ones are
            // counted.
            if (i % 2 == 0 ? ::symlink(victim.c_str(), g.c_str()) == 0 : ::link(victim.c_str(), g.c_str()) == 0)
                ++(i % 2 == 0 ? symlinks : hardlinks);
        }
    }
    worker.join();
    // Without these two checks the test could pass with no link ever planted, and the kept victim
    // would prove nothing.
    EXPECT_GT(symlinks, 0);
    EXPECT_GT(hardlinks, 0);
    EXPECT_EQ(read_bytes(victim), std::vector<uint8_t>({'k', 'e', 'p', 't'}));
    // Five takes and the ready line make six; the quit request adds none.
    ASSERT_EQ(s.lines.size(), size_t(kTakes) + 1) << s.err;
    const long n = samples_of(s.lines[1], "t0");
    ASSERT_GT(n, 0) << s.lines[1];
    // The requests differ in nothing but their id, so each take must have as many samples as the
    // first. Reply i is at index i + 1, after the ready line.
    for (int i = 1; i < kTakes; ++i) EXPECT_EQ(samples_of(s.lines[size_t(i) + 1], "t" + std::to_string(i)), n);
    // symlink_status does not follow links, so a symbolic link left in the take's place fails here
    // even when it points to a regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(a)));
    EXPECT_EQ(read_bytes(a).size(), 44u + 2u * size_t(n));
    // Nothing of the worker's own is left beside the take.
    for (const auto & e : std::filesystem::directory_iterator(takes)) {
        // The last planting round may leave its links behind, so the four guessed names are
        // allowed beside the take; any other name would be the worker's.
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "a.wav" || std::find(std::begin(guesses), std::end(guesses), e.path().string()) !=
                                           std::end(guesses))
            << name;
    }
}

// One session takes eight bad or odd requests in a row, and each must get exactly one reply in
// order. The last one speaks, which shows that the failures before it did not harm the loop, and
// with no quit line the session ends with code 0 at end of input. The first request has neither
// text nor out and answers "empty text", so the text is checked first, and a line without cmd is
// handled as a synth.
TEST(OvvoiceServe, RequestErrorsAnswerAndTheLoopGoesOn) {
    scratch_dir dir;
    // The parent folders do not exist, so the take cannot be created and the worker must not make
    // the folders itself.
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
    // Replies compared as whole strings. Language and command names are case-sensitive, text that
    // is blank after JSON decoding counts as empty, and a line that is not JSON is answered
    // without an id because none could be read.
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

// Ten requests in one session go from the start voice to two folder voices, back again, through
// five refused folders, and back once more. The takes are compared byte for byte, so anything of a
// folder voice that stays behind in the model changes a later take and shows up.
TEST(OvvoiceServe, VoiceFoldersSwitchAndTheStartVoiceComesBack) {
    scratch_dir dir;
    // Sixteen values, the speaker size of the tiny T3 model; the wrong_size folder has fifteen.
    std::vector<float> speaker(16);
    for (size_t i = 0; i < speaker.size(); ++i) speaker[i] = 0.3f - 0.05f * float(i);
    // Six tokens are as many as the model's built-in conditioning holds, while the nine of the
    // next folder do not fit in its place. The two lengths test both ways of putting a voice in.
    write_voice(dir.file("same_len"), speaker, {5, 7, 9, 11, 13, 15});
    write_voice(dir.file("longer"), speaker, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    write_voice(dir.file("wrong_size"), std::vector<float>(15, 0.1f), {1, 2, 3});
    write_voice(dir.file("empty_tokens"), speaker, {});
    // Tokens 1 and 2 are also in the folder "longer", which is accepted, so it is 258 that must
    // cause the refusal.
    write_voice(dir.file("bad_token"), speaker, {1, 2, 258});
    write_voice(dir.file("float_tokens"), speaker, {1, 2, 3}, "<f4");
    // An empty voice leaves the field out of the request, which asks for the start voice. Each
    // take is named after its id, so the comparisons below can find it.
    const auto with_voice = [&](const std::string & id, const std::string & voice) {
        return synth(id, dir.file(id + ".wav"), voice.empty() ? "" : ",\"voice\":\"" + dir.file(voice) + "\"");
    };
    const served s = serve(dir, {with_voice("start", ""), with_voice("same", "same_len"), with_voice("long", "longer"),
                                 with_voice("again", ""), with_voice("w", "wrong_size"), with_voice("e", "empty_tokens"),
                                 with_voice("t", "bad_token"), with_voice("f", "float_tokens"),
                                 with_voice("m", "missing"), with_voice("after", "")});
    EXPECT_EQ(s.code, 0);
    ASSERT_EQ(s.lines.size(), 11u) << s.err;
    // Replies 1 to 4 are takes, 5 to 9 refusals in the order of the requests, and 10 is the take
    // after them.
    const char * ok_ids[] = {"start", "same", "long", "again"};
    for (size_t i = 0; i < 4; ++i) EXPECT_GT(samples_of(s.lines[i + 1], ok_ids[i]), 0) << s.lines[i + 1];
    EXPECT_GT(samples_of(s.lines[10], "after"), 0) << s.lines[10];
    // Different bytes prove that the folder was really used; success in the reply alone would also
    // fit a worker that ignores the voice field.
    EXPECT_NE(read_bytes(dir.file("same.wav")), read_bytes(dir.file("start.wav")));
    EXPECT_NE(read_bytes(dir.file("long.wav")), read_bytes(dir.file("same.wav")));
    // Back on the built-in voice after a folder voice with an override tensor.
    EXPECT_EQ(read_bytes(dir.file("again.wav")), read_bytes(dir.file("start.wav")));
    // The five refusals came just before this take, so a voice that was half applied before its
    // refusal would be heard here.
    EXPECT_EQ(read_bytes(dir.file("after.wav")), read_bytes(dir.file("start.wav")));
    EXPECT_EQ(s.lines[5], "{\"id\":\"w\",\"ok\":false,\"error\":\"voice speaker_emb has the wrong size\"}");
    EXPECT_EQ(s.lines[6], "{\"id\":\"e\",\"ok\":false,\"error\":\"voice cond_prompt_speech_tokens is empty\"}");
    EXPECT_EQ(s.lines[7], "{\"id\":\"t\",\"ok\":false,\"error\":\"voice cond_prompt_speech_tokens holds a token "
                          "outside the speech vocabulary\"}");
    EXPECT_EQ(s.lines[8], "{\"id\":\"f\",\"ok\":false,\"error\":\"voice cond_prompt_speech_tokens has the wrong "
                          "element type\"}");
    // Just the start of the reply is fixed: the request must fail under its own id, with the
    // wording of the reason left open.
    EXPECT_NE(s.lines[9].find("{\"id\":\"m\",\"ok\":false,\"error\":\""), std::string::npos);
}

// Start-up faults end the program with code 1 before the ready line, while a decoder that cannot
// be loaded leaves the loop running and able to answer a ping.
TEST(OvvoiceServe, StartUpRefusalsAndThreadFloor) {
    scratch_dir dir;
    const std::string bad_tok = dir.file("bad_tokenizer.gguf");
    // A copy of the working model with one string changed, so the tokenizer is the one thing that
    // can stop this start-up.
    ASSERT_TRUE(rewrite_gguf(models().t3, bad_tok, {[](gguf_context * g) {
                                                        gguf_set_val_str(g, "tokenizer.ggml.mtl_json", "not json");
                                                    }, {}, nullptr}));
    // An empty first_line stands for a start that must print nothing on stdout. An empty err is
    // found in any text, so such a row checks just the exit code and the silence.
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
            // The ping needs no decoder, so it is answered even when the preload has failed.
            ASSERT_EQ(s.lines.size(), 2u) << s.err;
            EXPECT_EQ(s.lines[0], c.first_line);
            EXPECT_EQ(s.lines[1], "{\"id\":\"x\",\"ok\":true}");
        }
        EXPECT_NE(s.err.find(c.err), std::string::npos) << s.err;
    }
}

namespace {

// A voice sample: every 80 ms a new pitch and level, so the speech tokens move.
void write_sample(const std::string & path, size_t samples, int rate, uint32_t seed = 1) {
    // The generator is seeded by the caller, so the same arguments give the same recording, and
    // different seeds give recordings that bake to different voices.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> pitch(90.0, 2500.0), level(0.05, 0.5);
    std::vector<float> v(samples);
    double f = 0.0, a = 0.0, phase = 0.0;
    for (size_t i = 0; i < samples; ++i) {
        // A new tone starts every rate / 12 samples: at 44100 Hz that is 3675 samples, about 83
        // ms. rate must be at least 12, or the division gives 0 and the remainder is undefined.
        if (i % size_t(rate / 12) == 0) {
            f = pitch(gen);
            a = level(gen);
        }
        // The phase is summed up step by step, so the wave runs on from the same point when the
        // pitch changes. Computing it from i and f would make it jump at each new tone.
        phase += 2.0 * 3.141592653589793 * f / rate;
        v[i] = float(a * std::sin(phase));
    }
    write_wav(path, v, rate);
}

std::string bake(const std::string & id, const std::string & audio, const std::string & dir) {
    return "{\"cmd\":\"bake\",\"id\":\"" + id + "\",\"audio\":\"" + audio + "\",\"dir\":\"" + dir + "\"}";
}

// seconds is a piece of a regular expression, so its dot must be escaped, as in 6\.00. The time
// taken varies from run to run and is matched as any number.
bool bake_ok(const std::string & reply, const std::string & id, const char * seconds) {
    return std::regex_match(reply, std::regex("\\{\"id\":\"" + id + "\",\"ok\":true,\"seconds\":" + seconds +
                                              ",\"ms\":[0-9]+\\}"));
}

size_t count_of(const std::string & text, const std::string & what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The five files that make up a baked voice. The tests walk this list to compare two folders, or
// one folder before and after a request.
const char * const kProfile[] = {"speaker_emb.npy", "cond_prompt_speech_tokens.npy", "embedding.npy",
                                 "prompt_token.npy", "prompt_feat.npy"};

// rfind with position 0 can match just at the start of the name, so this asks whether a name
// begins with .profile-. The folder must exist, or the iterator throws.
bool has_leftovers(const std::string & dir) {
    for (const auto & e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(".profile-", 0) == 0) return true;
    return false;
}

}  // namespace

// One session: a 6 s recording at 44.1 kHz becomes a voice that "synth" speaks with; 5.00 s
// is refused and 5.01 s accepted; the VoiceEncoder is loaded once. The bake-only command
// line then writes the same arrays from the same recording.
TEST(OvvoiceBake, BakesAVoiceAndSpeaksWithIt) {
    scratch_dir dir;
    const std::string rec6 = dir.file("six.wav"), rec500 = dir.file("five.wav"), rec501 = dir.file("five01.wav");
    // 264600 / 44100 is 6.00 s, 220500 / 44100 is 5.00 s, and 441 samples more make 5.01 s. The
    // lower limit is exclusive, so the last two lie on either side of it.
    write_sample(rec6, 264600, 44100);
    write_sample(rec500, 220500, 44100, 2);
    write_sample(rec501, 220941, 44100, 3);
    // The studio's own files in the voice folder stay where they are.
    const std::string anna = dir.file("voices/anna");
    std::filesystem::create_directories(anna);
    std::ofstream(anna + "/voice.json") << "{\"name\":\"Anna\"}";
    write_sample(anna + "/sample.wav", 1000, 44100);
    // Neither folder is created here: the bake has to make Carl's, and Ben's must still be absent
    // after its refusal.
    const std::string ben = dir.file("voices/ben"), carl = dir.file("voices/carl");

    const auto with = [&](const std::string & id, const std::string & voice) {
        return synth(id, dir.file(id + ".wav"), ",\"voice\":\"" + voice + "\"");
    };
    // Carl is baked, spoken, baked again from another recording and spoken again: the
    // second take must use the new arrays, as a fresh session does.
    const served s = serve(dir, {bake("b1", rec6, anna), with("s1", anna), bake("short", rec500, ben),
                                 bake("b2", rec501, carl), with("s2", carl), bake("b3", rec6, carl), with("s3", carl),
                                 "{\"cmd\":\"quit\"}"});
    EXPECT_EQ(s.code, 0) << s.err;
    ASSERT_EQ(s.lines.size(), 8u) << s.err;
    EXPECT_TRUE(bake_ok(s.lines[1], "b1", "6\\.00")) << s.lines[1];
    EXPECT_GT(samples_of(s.lines[2], "s1"), 0) << s.lines[2] << s.err;
    EXPECT_EQ(s.lines[3], "{\"id\":\"short\",\"ok\":false,\"error\":\"voice sample shorter than 5 seconds\"}");
    EXPECT_FALSE(std::filesystem::exists(ben));
    EXPECT_TRUE(bake_ok(s.lines[4], "b2", "5\\.01")) << s.lines[4];
    EXPECT_GT(samples_of(s.lines[5], "s2"), 0) << s.lines[5];
    EXPECT_TRUE(bake_ok(s.lines[6], "b3", "6\\.00")) << s.lines[6];
    EXPECT_GT(samples_of(s.lines[7], "s3"), 0) << s.lines[7];
    // Four bakes were asked for and three went through, yet the log names one load: the encoder is
    // kept between requests.
    EXPECT_EQ(count_of(s.err, "ov_serve: VoiceEncoder loaded from "), 1u) << s.err;
    // A new process has nothing in memory and must read Carl's arrays from disk, so its take is
    // the reference for what s3 should sound like.
    const served fresh = serve(dir, {with("s4", carl)});
    ASSERT_EQ(fresh.lines.size(), 2u) << fresh.err;
    EXPECT_EQ(read_bytes(dir.file("s3.wav")), read_bytes(dir.file("s4.wav")));
    // Guards the comparison above: if both recordings gave the same take, matching the fresh
    // session would not show that the new arrays were used.
    EXPECT_NE(read_bytes(dir.file("s3.wav")), read_bytes(dir.file("s2.wav")));

    // The expected header of one baked file: its element type in npy notation and its shape.
    struct row {
        const char * file;
        const char * descr;
        std::vector<int64_t> shape;
    };
    // 6 s: 150 tokens at 25 a second, 300 prompt-mel frames at 50; the T3 conditioning keeps
    // the model's 6 tokens; 192 CAMPPlus values; the T3 speaker size.
    const row rows[] = {
        {"speaker_emb.npy", "<f4", {t3_serve_tiny().speaker}},
        {"cond_prompt_speech_tokens.npy", "<i4", {t3_serve_tiny().cond_prompt}},
        {"embedding.npy", "<f4", {192}},
        {"prompt_token.npy", "<i4", {150}},
        {"prompt_feat.npy", "<f4", {300, 80}},
    };
    for (const row & r : rows) {
        const npy_array a = npy_load(anna + "/" + r.file);
        EXPECT_EQ(a.descr, r.descr) << r.file;
        EXPECT_EQ(a.shape, r.shape) << r.file;
        // The array data is raw bytes, so each token is copied out with memcpy, four bytes at a
        // time, instead of being read through a cast pointer. Every token must be from 0 to 26.
        if (std::string(r.descr) == "<i4")
            for (size_t i = 0; i < a.data.size(); i += 4) {
                int32_t t = 0;
                std::memcpy(&t, a.data.data() + i, 4);
                ASSERT_TRUE(t >= 0 && t < 27) << r.file << " " << t;
            }
    }
    EXPECT_TRUE(std::filesystem::exists(anna + "/voice.json"));
    EXPECT_TRUE(std::filesystem::exists(anna + "/sample.wav"));
    EXPECT_FALSE(has_leftovers(anna));
    // Carl's last bake used the same recording as Anna's, so the files must match exactly. This
    // shows both that a bake is repeatable and that nothing of the 5.01 s recording is left.
    for (const char * f : kProfile) EXPECT_EQ(read_bytes(carl + "/" + f), read_bytes(anna + "/" + f)) << f;

    // Bake-only: no serving, the same five arrays byte for byte.
    const std::string solo = dir.file("solo");
    // Without --serve the program bakes and exits; it gets an empty input file, and its messages
    // go to stderr, which leaves stdout empty.
    const served b = serve(dir, {}, "--save-voice " + solo + " --reference-audio " + rec6 + " --model " +
                                        models().t3 + " --s3gen-gguf " + models().s3gen + " --threads 2");
    EXPECT_EQ(b.code, 0) << b.err;
    EXPECT_TRUE(b.lines.empty());
    EXPECT_NE(b.err.find("done: voice profile written to " + solo + ".  Reuse it with --ref-dir " + solo), std::string::npos)
        << b.err;
    // Six seconds are enough to bake but still bring a warning, and the exit code stays 0.
    EXPECT_NE(b.err.find("warning: --reference-audio is 6.00 s"), std::string::npos);
    for (const char * f : kProfile) EXPECT_EQ(read_bytes(solo + "/" + f), read_bytes(anna + "/" + f)) << f;
}

// Each bake here fails at a different point: in the request, at the recording, at the folder, at
// the VoiceEncoder or at the speech tokenizer. The loop must answer with the reason every time,
// and the voice made beforehand must keep its bytes.
TEST(OvvoiceBake, FailedBakesAnswerWithTheirReasonAndLeaveTheVoiceAlone) {
    scratch_dir dir;
    const std::string rec = dir.file("rec.wav");
    // 96000 samples at 16000 Hz are 6 s, long enough that the length check cannot be what refuses
    // the bake.
    write_sample(rec, 96000, 16000);
    // A regular file where a parent folder is needed, so creating plain/sub fails with the
    // system's "Not a directory".
    write_bytes(dir.file("plain"), {1});
    const std::string no_ve = dir.file("t3_no_ve.gguf"), no_tok = dir.file("s3gen_no_tok.gguf");
    // Each copy loses a single key, which takes away one part of the bake while the rest of the
    // file still loads. The ready line is expected with both copies, so neither part is needed to
    // start serving.
    ASSERT_TRUE(rewrite_gguf(models().t3, no_ve,
                             {[](gguf_context * g) { gguf_remove_key(g, "voice_encoder.hidden_size"); }, {}, nullptr}));
    ASSERT_TRUE(rewrite_gguf(models().s3gen, no_tok,
                             {[](gguf_context * g) { gguf_remove_key(g, "s3tokv2.n_audio_state"); }, {}, nullptr}));
    // A voice made earlier.
    const std::string made = dir.file("made");
    std::vector<float> speaker(16, 0.25f);
    write_voice(made, speaker, {1, 2, 3, 4, 5, 6});
    // Bytes taken before any bake runs, to compare with once all the sessions are over.
    std::map<std::string, std::vector<uint8_t>> before;
    for (const char * f : kProfile) before[f] = read_bytes(made + "/" + f);

    const std::string common = " --serve --threads 2";
    // One session: its command line, its requests and the reply to each. An empty reply means a
    // successful take with the id "s", whose numbers cannot be written down beforehand.
    struct run {
        std::string args;
        std::vector<std::string> requests, replies;
    };
    const run runs[] = {
        {"--model " + models().t3 + " --s3gen-gguf " + models().s3gen + common,
         {"{\"cmd\":\"bake\",\"id\":\"a\",\"dir\":\"" + made + "\"}", bake("b", dir.file("absent.wav"), made),
          bake("c", rec, dir.file("plain/sub"))},
         {"{\"id\":\"a\",\"ok\":false,\"error\":\"bake needs audio and dir\"}",
          "{\"id\":\"b\",\"ok\":false,\"error\":\"cannot read the voice sample\"}",
          "{\"id\":\"c\",\"ok\":false,\"error\":\"cannot create the voice folder " + dir.file("plain/sub") +
              ": Not a directory\"}"}},
        // Without a VoiceEncoder every bake fails and synthesis still works.
        {"--model " + no_ve + " --s3gen-gguf " + models().s3gen + common,
         {bake("d", rec, made), bake("e", rec, made), synth("s", dir.file("s.wav"))},
         {"{\"id\":\"d\",\"ok\":false,\"error\":\"T3 GGUF has no voice encoder\"}",
          "{\"id\":\"e\",\"ok\":false,\"error\":\"T3 GGUF has no voice encoder\"}", ""}},
        {"--model " + models().t3 + " --s3gen-gguf " + no_tok + common,
         {bake("f", rec, made)},
         {"{\"id\":\"f\",\"ok\":false,\"error\":\"speech tokenizer failed\"}"}},
    };
    for (const run & r : runs) {
        const served s = serve(dir, r.requests, r.args);
        EXPECT_EQ(s.code, 0) << s.err;
        ASSERT_EQ(s.lines.size(), r.replies.size() + 1) << s.err;
        for (size_t i = 0; i < r.replies.size(); ++i) {
            if (r.replies[i].empty()) EXPECT_GT(samples_of(s.lines[i + 1], "s"), 0) << s.lines[i + 1];
            else EXPECT_EQ(s.lines[i + 1], r.replies[i]);
        }
    }
    // Checked after all three sessions, four of whose bakes aimed at this folder. A bake that
    // wrote its first arrays before a later step failed would show up here.
    for (const char * f : kProfile) EXPECT_EQ(read_bytes(made + "/" + f), before[f]) << f;
    EXPECT_FALSE(has_leftovers(made));

    // Bake-only stops at the failed step: exit code 1, no "done", no profile.
    const std::string solo = dir.file("solo");
    const served b = serve(dir, {}, "--save-voice " + solo + " --reference-audio " + rec + " --model " + models().t3 +
                                        " --s3gen-gguf " + no_tok);
    EXPECT_EQ(b.code, 1);
    EXPECT_EQ(b.err.find("done:"), std::string::npos) << b.err;
    EXPECT_NE(b.err.find("error: speech tokenizer failed"), std::string::npos) << b.err;
    EXPECT_FALSE(std::filesystem::exists(solo + "/speaker_emb.npy"));
    // A recording of 5 s or less ends the command line before anything runs.
    write_sample(dir.file("short.wav"), 80000, 16000);
    const served c = serve(dir, {}, "--save-voice " + solo + " --reference-audio " + dir.file("short.wav") +
                                        " --model " + models().t3 + " --s3gen-gguf " + models().s3gen);
    EXPECT_EQ(c.code, 1);
    EXPECT_NE(c.err.find("error: --reference-audio is only 5.00 s"), std::string::npos) << c.err;
    // Covers both runs: neither the failed tokenizer nor the short recording may leave even an
    // empty folder behind.
    EXPECT_FALSE(std::filesystem::exists(solo));
}

// Recordings the bake cannot use are refused by reason, before any model work, on both
// roads: a 1 Hz rate (which resampling would blow up to billions of samples) and more audio
// than a voice can use. The bake-only command line also needs both model files, and
// refuses before it touches a voice made earlier.
TEST(OvvoiceBake, UnusableRecordingsAndMissingModelsAreRefusedAndTheVoiceStays) {
    scratch_dir dir;
    const std::string slow = dir.file("slow.wav"), hour = dir.file("long.wav"), rec = dir.file("rec.wav");
    // Forty samples at 1 Hz last 40 s, which is within the allowed length, so the rate must be the
    // reason. It is written directly because write_sample cannot work below 12 Hz.
    write_wav(slow, std::vector<float>(40, 0.1f), 1);
    // 61 s at 8000 Hz, the lowest rate that is accepted, so just the length is out of bounds.
    write_sample(hour, 61 * 8000, 8000);
    write_sample(rec, 96000, 16000);
    const std::string made = dir.file("made");
    write_voice(made, std::vector<float>(16, 0.25f), {1, 2, 3, 4, 5, 6});
    std::map<std::string, std::vector<uint8_t>> before;
    for (const char * f : kProfile) before[f] = read_bytes(made + "/" + f);

    const served s = serve(dir, {bake("a", slow, made), bake("b", hour, made)});
    ASSERT_EQ(s.lines.size(), 3u) << s.err;
    EXPECT_EQ(s.lines[1],
              "{\"id\":\"a\",\"ok\":false,\"error\":\"voice sample rate 1 Hz is outside 8000 to 384000 Hz\"}");
    EXPECT_EQ(s.lines[2], "{\"id\":\"b\",\"ok\":false,\"error\":\"voice sample longer than 60 seconds\"}");
    // The encoder's load message must be absent, which shows that both recordings were refused
    // before that model was needed.
    EXPECT_EQ(s.err.find("VoiceEncoder loaded"), std::string::npos) << s.err;

    // Both pieces begin with a space so that a row can append either, both or none of them.
    const std::string t3 = " --model " + models().t3, s3 = " --s3gen-gguf " + models().s3gen;
    struct row {
        std::string args, message;
    };
    // The first two rows fail on the recording with both models given. The others have a good
    // recording but lack one model or both, and adding --serve does not lift the need for them.
    const row rows[] = {
        {"--reference-audio " + slow + t3 + s3,
         "error: --reference-audio " + slow + ": rate 1 Hz is outside 8000 to 384000 Hz\n"},
        {"--reference-audio " + hour + t3 + s3, "error: --reference-audio " + hour + ": longer than 60 seconds\n"},
        {"--reference-audio " + rec + s3, "error: --save-voice needs both --model and --s3gen-gguf\n"},
        {"--reference-audio " + rec + t3, "error: --save-voice needs both --model and --s3gen-gguf\n"},
        {"--reference-audio " + rec + " --serve", "error: --save-voice needs both --model and --s3gen-gguf\n"},
    };
    for (const row & r : rows) {
        const served b = serve(dir, {}, "--save-voice " + made + " " + r.args + " --threads 2");
        EXPECT_EQ(b.code, 1) << r.args;
        EXPECT_NE(b.err.find(r.message), std::string::npos) << r.args << "\n" << b.err;
        // These errors already say what is wrong, so they come without the pointer to --help that
        // follows a missing --model when serving.
        EXPECT_EQ(b.err.find("--help"), std::string::npos) << b.err;
        EXPECT_EQ(b.err.find("done:"), std::string::npos) << b.err;
    }
    for (const char * f : kProfile) EXPECT_EQ(read_bytes(made + "/" + f), before[f]) << f;
    EXPECT_FALSE(has_leftovers(made));
}

// A voice folder whose prompt mel is not (frames, 80) is refused when the voice is chosen,
// before any speech is generated; the loop goes on, and the command line's --ref-dir ends
// at start-up.
TEST(OvvoiceServe, AVoiceWithAMalformedPromptMelIsRefused) {
    scratch_dir dir;
    std::vector<float> speaker(16, 0.2f);
    // 480 values fill (2, 3, 80), (12, 40) and the correct (6, 80) alike, so the shape is what
    // must be refused and not the number of values.
    const std::vector<float> feat(480, 0.1f);
    write_voice(dir.file("cube"), speaker, {1, 2, 3});
    // Written over the good mel that write_voice has just made, so the other four arrays of the
    // folder stay valid.
    npy_save_f32(dir.file("cube/prompt_feat.npy"), {2, 3, 80}, feat.data());
    write_voice(dir.file("narrow"), speaker, {1, 2, 3});
    npy_save_f32(dir.file("narrow/prompt_feat.npy"), {12, 40}, feat.data());
    write_voice(dir.file("good"), speaker, {1, 2, 3});
    const auto with_voice = [&](const std::string & id, const std::string & voice) {
        return synth(id, dir.file(id + ".wav"), ",\"voice\":\"" + dir.file(voice) + "\"");
    };
    const served s = serve(dir, {with_voice("c", "cube"), with_voice("n", "narrow"), with_voice("g", "good")});
    EXPECT_EQ(s.code, 0);
    ASSERT_EQ(s.lines.size(), 4u) << s.err;
    EXPECT_EQ(s.lines[1], "{\"id\":\"c\",\"ok\":false,\"error\":\"" + dir.file("cube/prompt_feat.npy") +
                              " has shape (2, 3, 80); expected (frames, 80)\"}");
    EXPECT_EQ(s.lines[2], "{\"id\":\"n\",\"ok\":false,\"error\":\"" + dir.file("narrow/prompt_feat.npy") +
                              " has shape (12, 40); expected (frames, 80)\"}");
    EXPECT_GT(samples_of(s.lines[3], "g"), 0) << s.lines[3];
    // The refusal must come before the output file is created, so not even an empty take is left.
    EXPECT_FALSE(std::filesystem::exists(dir.file("c.wav")));

    // The same folder given on the command line is fatal: the program ends with code 1 and prints
    // no ready line, since there would be no voice to start with.
    const served cli = serve(dir, {},
                             "--model " + models().t3 + " --s3gen-gguf " + models().s3gen +
                                 " --serve --threads 2 --ref-dir " + dir.file("cube"));
    EXPECT_EQ(cli.code, 1);
    EXPECT_TRUE(cli.lines.empty());
    EXPECT_NE(cli.err.find("error: " + dir.file("cube/prompt_feat.npy") + " has shape (2, 3, 80)"), std::string::npos)
        << cli.err;
}

// --ref-dir and --reference-audio replace the built-in voice that a request without a
// voice speaks with.
TEST(OvvoiceVoiceOverride, CommandLineVoiceReplacesTheBuiltInOne) {
    scratch_dir dir;
    const std::string base = "--model " + models().t3 + " --s3gen-gguf " + models().s3gen + " --serve --threads 2";
    // A folder with one of the five arrays: the tokens come from it and the speaker stays built
    // in, as the first row's message says.
    std::filesystem::create_directories(dir.file("tokens_only"));
    const std::vector<int32_t> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    npy_save(dir.file("tokens_only/cond_prompt_speech_tokens.npy"), "<i4", {9}, nine.data(), 4);
    std::filesystem::create_directories(dir.file("wrong"));
    const std::vector<float> fifteen(15, 0.1f);
    npy_save_f32(dir.file("wrong/speaker_emb.npy"), {15}, fifteen.data());
    std::filesystem::create_directories(dir.file("empty"));
    write_sample(dir.file("rec.wav"), 96000, 16000);

    // The take of the built-in voice, against which every other start is compared.
    const served plain = serve(dir, {synth("a", dir.file("plain.wav"))}, base);
    // at(1) throws when the reply is absent, so a failed start ends the test instead of reading
    // past the end of the vector.
    ASSERT_GT(samples_of(plain.lines.at(1), "a"), 0) << plain.err;
    // out is the take's file name, empty for a start that must fail. same_as_plain says whether
    // the take should equal the built-in voice's.
    struct row {
        std::string args, out, message;
        int code;
        bool same_as_plain;
    };
    const row rows[] = {
        {" --ref-dir " + dir.file("tokens_only") + " --verbose", "tokens.wav",
         "zov_uri_cli_main: T3 voice override \u2014 speaker_emb=built-in, cond_prompt_tokens=ref_dir\n", 0, false},
        {" --ref-dir " + dir.file("empty"), "empty.wav", "zov_uri_cli_main: no T3 override; keeping built-in T3 voice\n",
         0, true},
        {" --reference-audio " + dir.file("rec.wav") + " --verbose", "rec.wav",
         "speaker_emb=VoiceEncoder(reference-audio), cond_prompt_tokens=S3TokenizerV2(reference-audio)\n", 0, false},
        {" --ref-dir " + dir.file("wrong"), "", "error: speaker_emb has 15 elements but builtin_speaker_emb expects 16\n",
         1, false},
    };
    for (const row & r : rows) {
        const served s = serve(dir, {synth("a", dir.file(r.out.empty() ? "x.wav" : r.out))}, base + r.args);
        EXPECT_EQ(s.code, r.code) << r.args << s.err;
        EXPECT_NE(s.err.find(r.message), std::string::npos) << r.args << s.err;
        if (r.code != 0) {
            EXPECT_TRUE(s.lines.empty());
            continue;
        }
        ASSERT_EQ(s.lines.size(), 2u) << s.err;
        EXPECT_GT(samples_of(s.lines[1], "a"), 0) << s.lines[1];
        // Checked in both directions: a real override has to change the take, and a folder with
        // nothing in it must leave it byte for byte as it was.
        EXPECT_EQ(read_bytes(dir.file(r.out)) == read_bytes(dir.file("plain.wav")), r.same_as_plain) << r.args;
    }
}

// The start-up road (T3 load, the decoder preload thread, the ready line), a request and quit,
// run by a ThreadSanitizer build of the worker: any report fails the run. The synth runs on
// one thread: with more, ggml's OpenMP workers hand tensors over at libgomp barriers, which
// ThreadSanitizer cannot see (libgomp is not built with it), so every hand-over would be a report.
TEST(OvvoiceServe, StartUpSynthAndQuitAreCleanUnderThreadSanitizer) {
#ifndef OV_TSAN_VOICE
    // The build defines OV_TSAN_VOICE when it has such a program; without it the test is reported
    // as skipped and not as passed.
    GTEST_SKIP() << "no ThreadSanitizer build of ovvoice: the toolchain cannot build one, or this tree is "
                    "already sanitized";
#else
    scratch_dir dir;
    // The shell applies the leading assignment to this one command. The first report ends the
    // worker with code 66, which the exit code check below then sees.
    const std::string program = std::string("TSAN_OPTIONS='halt_on_error=1 exitcode=66' ") + OV_TSAN_VOICE;
    const std::string models_args = "--model " + models().t3 + " --s3gen-gguf " + models().s3gen + " --serve";
    // The ping runs with two threads, so start-up is watched with more than one; the take has to
    // use one.
    const struct {
        std::string threads, request, reply_id;
    } cases[] = {
        {"2", "{\"cmd\":\"ping\",\"id\":\"p\"}", "p"},
        {"1", synth("a", dir.file("a.wav")), "a"},
    };
    for (const auto & c : cases) {
        const served s = serve(dir, {c.request, "{\"cmd\":\"quit\"}"}, models_args + " --threads " + c.threads, program);
        EXPECT_EQ(s.code, 0) << s.err;
        // Looks for the tool's name in stderr as well, so a report is noticed even if the exit
        // code did not show it.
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
