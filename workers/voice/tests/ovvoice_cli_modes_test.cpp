// The command-line synthesis modes end to end: the staged ovvoice program on the tiny turbo
// T3 and S3Gen files, started from a shell, through pipes, with signals and on a
// pseudo-terminal.
#include "t3_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char ** environ;

namespace {

std::string slurp(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string program() { return std::string(OV_STAGE_DIR) + "/libexec/orvane-studio/ovvoice"; }

struct tiny_models {
    scratch_dir dir;
    std::string turbo = dir.file("turbo.gguf"), mtl = dir.file("t3.gguf"), s3gen = dir.file("s3gen.gguf");
    tiny_models() {
        EXPECT_TRUE(write_tiny_voice_file("t3_turbo", turbo, 1));
        EXPECT_TRUE(write_tiny_voice_file("t3_serve", mtl, 3));
        EXPECT_TRUE(write_tiny_voice_file("s3gen", s3gen, 4));
    }
};

const tiny_models & models() {
    static const tiny_models m;
    return m;
}

// The turbo model, the decoder and few speech tokens per segment, so every run is quick.
std::string turbo_args() {
    return "--model " + models().turbo + " --s3gen-gguf " + models().s3gen + " --threads 2 --n-predict 12";
}

struct ran {
    int code = -1;
    std::string out, err;
};

// Through the shell, in the scratch folder, standard input from /dev/null; wrapper (a command
// such as prlimit) runs the program when given.
ran run_shell(const scratch_dir & dir, const std::string & args, const std::string & wrapper = "") {
    const std::string cmd = "cd " + dir.path.string() + " && " + wrapper + program() + " " + args + " </dev/null >" +
                            dir.file("out.bin") + " 2>" + dir.file("err.txt");
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(dir.file("out.bin")), slurp(dir.file("err.txt"))};
}

// Words separated by spaces; '...' keeps its spaces, as in the shell.
std::vector<std::string> split_args(const std::string & s) {
    std::vector<std::string> v;
    std::string cur;
    bool quoted = false, any = false;
    for (char c : s) {
        if (c == '\'') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) v.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
            any = true;
        }
    }
    if (any) v.push_back(cur);
    return v;
}

// A started program whose standard input is a pipe we hold (or a pseudo-terminal).
struct child {
    pid_t pid = -1;
    bool ended = false;
    int status = 0;
    int in = -1;  // write end of its standard input, or the terminal's master side
    std::string out_path, err_path;

    bool err_has(const std::string & what, std::chrono::seconds deadline = std::chrono::seconds(120)) const {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            if (slurp(err_path).find(what) != std::string::npos) return true;
            if (!ended && ::waitpid(pid, &const_cast<child *>(this)->status, WNOHANG) == pid)
                const_cast<child *>(this)->ended = true;
            if (ended) return slurp(err_path).find(what) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void send(const std::string & text) const { ASSERT_EQ(::write(in, text.data(), text.size()), ssize_t(text.size())); }
    void close_input() {
        if (in >= 0) ::close(in);
        in = -1;
    }
    int wait(std::chrono::seconds deadline = std::chrono::seconds(120)) {
        int st = status;
        if (!ended) {
            const auto until = std::chrono::steady_clock::now() + deadline;
            while (::waitpid(pid, &st, WNOHANG) != pid) {
                if (std::chrono::steady_clock::now() > until) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &st, 0);
                    ADD_FAILURE() << "the program did not end in time";
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        ended = true;
        status = st;
        close_input();
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
};

std::vector<char *> argv_of(std::vector<std::string> & args) {
    std::vector<char *> v;
    for (auto & a : args) v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

// Standard input from a pipe; standard output to a file, or to a pipe whose reader has
// already gone when reader_gone is set.
child spawn(const scratch_dir & dir, const std::string & args, bool reader_gone = false) {
    child c;
    c.out_path = dir.file("out.bin");
    c.err_path = dir.file("err.txt");
    int in[2], out[2] = {-1, -1};
    EXPECT_EQ(::pipe(in), 0);
    if (reader_gone) {
        EXPECT_EQ(::pipe(out), 0);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    if (reader_gone) {
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&fa, 2, c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> a = split_args(args);
    a.insert(a.begin(), program());
    std::vector<char *> argv = argv_of(a);
    EXPECT_EQ(posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (reader_gone) {
        ::close(out[0]);
        ::close(out[1]);
    }
    c.in = in[1];
    return c;
}

// Standard input is a pseudo-terminal; the output streams go to files.
child spawn_on_terminal(const scratch_dir & dir, const std::string & args) {
    child c;
    c.out_path = dir.file("out.bin");
    c.err_path = dir.file("err.txt");
    std::vector<std::string> a = split_args(args);
    a.insert(a.begin(), program());
    std::vector<char *> argv = argv_of(a);
    int master = -1;
    c.pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (c.pid == 0) {
        const int o = ::open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0) _exit(126);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    EXPECT_GT(c.pid, 0);
    c.in = master;
    return c;
}

std::vector<std::string> lines_of(const std::string & s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

size_t count_tokens(const std::string & line) {
    if (line.empty()) return 0;
    return size_t(std::count(line.begin(), line.end(), ',')) + 1;
}

const char * kTwoSentences = "'Hello there. How are you?'";

TEST(OvvoiceCliModes, TextIsSplitIntoSegmentsAndEverySegmentIsWritten) {
    scratch_dir dir;
    const std::string wav = dir.file("take.wav");
    ran r = run_shell(dir, turbo_args() + " --max-sentence-chars 15 --text " + kTwoSentences + " --out " + wav);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("main: auto-split: 2 segments (max-sentence-chars=15)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n--- segment 1/2: "), std::string::npos);
    EXPECT_NE(r.err.find("\n--- segment 2/2: "), std::string::npos);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\n=== auto-split: 2 segments, [0-9]+ ms for [0-9]+ ms audio \\(RTF=[0-9]+\\.[0-9]{2}\\) ===\n")))
        << r.err;
    EXPECT_NE(r.err.find("Wrote " + wav + "\n"), std::string::npos);
    EXPECT_NE(r.err.find("BENCH: T3_INFER_MS="), std::string::npos);
    const std::vector<uint8_t> bytes = read_bytes(wav);
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ(u32_at(bytes, 24), 24000u);
    EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44);

    // Without the decoder the speech tokens of both segments are printed, one line each,
    // and --output writes the same lines.
    const std::string toks = dir.file("speech.txt");
    r = run_shell(dir, "--model " + models().turbo + " --threads 2 --n-predict 12 --max-sentence-chars 15 --text " +
                           kTwoSentences + " --output " + toks);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto printed = lines_of(r.out);
    ASSERT_EQ(printed.size(), 2u) << r.out;
    for (const auto & l : printed) EXPECT_TRUE(std::regex_match(l, std::regex("[0-9]+(,[0-9]+)*"))) << l;
    EXPECT_EQ(slurp(toks), r.out);

    // --no-auto-split reads the whole text as one segment.
    r = run_shell(dir, "--model " + models().turbo + " --threads 2 --n-predict 12 --no-auto-split --text " + kTwoSentences);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).size(), 1u);
    EXPECT_EQ(r.err.find("auto-split"), std::string::npos);
}

TEST(OvvoiceCliModes, DumpTokensOnlyAndNPredictZero) {
    scratch_dir dir;
    ran r = run_shell(dir, "--model " + models().turbo + " --dump-tokens-only --text " + kTwoSentences);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("[0-9]+(,[0-9]+)+\n"))) << r.out;  // one segment, never split

    // Each segment gets exactly its first speech token (none when that is the stop token).
    r = run_shell(dir, "--model " + models().turbo + " --threads 2 --n-predict 0 --max-sentence-chars 15 --text " +
                           kTwoSentences);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto printed = lines_of(r.out);
    ASSERT_EQ(printed.size(), 2u) << r.out;
    for (const auto & l : printed) EXPECT_LE(count_tokens(l), 1u) << l;
}

TEST(OvvoiceCliModes, TheSeedDecidesTheTake) {
    scratch_dir dir;
    const std::string args = turbo_args() + " --max-sentence-chars 15 --text " + kTwoSentences + " --out -";
    const ran a = run_shell(dir, args + " --seed 11");
    const ran b = run_shell(dir, args + " --seed 11");
    const ran c = run_shell(dir, args + " --seed 12");
    ASSERT_EQ(a.code, 0) << a.err;
    ASSERT_FALSE(a.out.empty());
    EXPECT_EQ(a.out, b.out);
    EXPECT_NE(a.out, c.out);
}

// The multilingual model reads the text with its language tag and decodes through the
// same batch road.
TEST(OvvoiceCliModes, MultilingualModelTakesItsLanguage) {
    scratch_dir dir;
    const std::string common = "--model " + models().mtl + " --threads 2 --n-predict 8 --language en --text " +
                               std::string(kTwoSentences) + " --max-sentence-chars 15";
    ran r = run_shell(dir, common);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto printed = lines_of(r.out);
    ASSERT_EQ(printed.size(), 2u) << r.out;
    for (const auto & l : printed) EXPECT_LE(count_tokens(l), 9u) << l;

    const std::string wav = dir.file("mtl.wav");
    r = run_shell(dir, common + " --s3gen-gguf " + models().s3gen + " --out " + wav);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("=== auto-split: 2 segments, "), std::string::npos) << r.err;
    EXPECT_GT(read_bytes(wav).size(), 44u);
}

// Streamed segments are decoded chunk by chunk: the samples of each segment are as many as
// the batch decode gives, and the segments are separated by silence of twice the
// crossfade (at least 150 ms), or nothing when the crossfade is off.
TEST(OvvoiceCliModes, StreamedBytesAreTheBatchSamplesPlusTheGaps) {
    scratch_dir dir;
    const std::string text = " --max-sentence-chars 15 --text " + std::string(kTwoSentences);
    const ran batch = run_shell(dir, turbo_args() + text + " --crossfade-ms 0 --out -");
    ASSERT_EQ(batch.code, 0) << batch.err;
    ASSERT_GT(batch.out.size(), 0u);
    ASSERT_EQ(batch.out.size() % 2, 0u);

    struct stream_case {
        const char * extra;
        size_t gap_samples;
    };
    for (const stream_case & c : {stream_case{" --stream-chunk-tokens 5", 3600},
                                  stream_case{" --stream-chunk-tokens 5 --crossfade-ms 100", 4800},
                                  stream_case{" --stream-chunk-tokens 25 --stream-first-chunk-tokens 4 --crossfade-ms 0", 0},
                                  stream_case{" --stream-chunk-tokens 2 --stream-first-chunk-tokens 1", 3600}}) {
        const ran s = run_shell(dir, turbo_args() + text + c.extra + " --out -");
        ASSERT_EQ(s.code, 0) << c.extra << "\n" << s.err;
        EXPECT_EQ(s.out.size(), batch.out.size() + 2 * c.gap_samples) << c.extra;
        EXPECT_NE(s.err.find("=== streaming synthesis: 2 segments, "), std::string::npos) << s.err;
        EXPECT_NE(s.err.find("\n[segment 2/2: "), std::string::npos);
        EXPECT_NE(s.err.find("Streamed to stdout (raw s16le @ 24 kHz mono)\n"), std::string::npos);
    }

    // Into a WAV file the segments are joined by the 30 ms crossfade instead (720 samples).
    const std::string wav = dir.file("streamed.wav");
    const ran w = run_shell(dir, turbo_args() + text + " --stream-chunk-tokens 5 --out " + wav);
    ASSERT_EQ(w.code, 0) << w.err;
    const std::vector<uint8_t> bytes = read_bytes(wav);
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ(bytes.size() - 44, batch.out.size() - 2 * 720);
    EXPECT_NE(w.err.find("Wrote " + wav + "\n"), std::string::npos);
}

// "-" is standard output in the speech-token mode too, not a file named "-".
TEST(OvvoiceCliModes, SpeechTokenModeStreamsToStandardOutput) {
    scratch_dir dir;
    std::ofstream(dir.file("speech.txt")) << "1,2,3,4,5,6,7,8,9,10\n";
    const ran r = run_shell(dir, "--s3gen-gguf " + models().s3gen + " --tokens-file speech.txt --threads 2 --out -");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_GT(r.out.size(), 0u);
    EXPECT_EQ(r.out.size() % 2, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "-"));
}

// A take that cannot be written fails the run in every mode that writes one: a clear error,
// exit 1, never "Wrote", and nothing of it left. Past a limit on file size (ulimit -f) too,
// which then ends the run by no signal.
TEST(OvvoiceCliModes, ATakeThatCannotBeWrittenFailsTheRun) {
    scratch_dir dir;
    const std::string two = std::string(" --max-sentence-chars 15 --text ") + kTwoSentences;
    const std::string modes[] = {two + " --stream-chunk-tokens 5", two, " --text Hello"};
    constexpr int kLimitBytes = 4096;
    const ran whole = run_shell(dir, turbo_args() + two + " --out " + dir.file("whole.wav"));
    ASSERT_EQ(whole.code, 0) << whole.err;
    ASSERT_GT(read_bytes(dir.file("whole.wav")).size(), size_t(4 * kLimitBytes));
    std::filesystem::remove(dir.file("whole.wav"));
    struct target {
        std::string out, wrapper;
    };
    const target targets[] = {
        {dir.file("missing") + "/take.wav", ""},
        {dir.file("limited.wav"), "prlimit --fsize=" + std::to_string(kLimitBytes) + " "},
    };
    for (const std::string & mode : modes) {
        for (const target & t : targets) {
            const ran r = run_shell(dir, turbo_args() + mode + " --out " + t.out, t.wrapper);
            const std::string what = mode + " --out " + t.out + "\n" + r.err;
            EXPECT_EQ(r.code, 1) << what;
            EXPECT_EQ(r.err.find("Wrote "), std::string::npos) << what;
            EXPECT_NE(r.err.find("error: "), std::string::npos) << what;
            EXPECT_NE(r.err.find(t.out), std::string::npos) << what;
            for (const auto & e : std::filesystem::directory_iterator(dir.path)) {
                const std::string name = e.path().filename().string();
                EXPECT_TRUE(name == "out.bin" || name == "err.txt") << what << "\nleft: " << name;
            }
        }
    }
}

TEST(OvvoiceCliModes, ModeErrorsEndWithExitOne) {
    scratch_dir dir;
    struct error_case {
        std::string args, message;
    };
    const std::vector<error_case> cases = {
        {"--model " + models().mtl + " --text Hello", "error: t3_mtl variant requires --language CODE"},
        {"--model " + models().mtl + " --text Hello --language xx",
         "error: language 'xx' is not supported in this build.\n       Supported tier-1 codes: en es fr de it pt nl pl tr "
         "sv da fi no el ms sw ar ko \n"},
        {"--model " + models().mtl + " --s3gen-gguf " + models().s3gen +
             " --input-file - --stream-chunk-tokens 5 --out -",
         "error: GGUF has no embedded tokenizer; --input-file requires one\n"},
        {turbo_args() + " --input-file " + dir.file("missing.txt") + " --stream-chunk-tokens 5 --out -",
         "error: cannot open --input-file '" + dir.file("missing.txt") + "': No such file or directory\n"},
        {"--model " + models().turbo + " --tokens-file " + dir.file("empty.txt"), "error: empty token input\n"},
    };
    std::ofstream(dir.file("empty.txt")) << "\n";
    for (const auto & c : cases) {
        const ran r = run_shell(dir, c.args);
        EXPECT_EQ(r.code, 1) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    }
}

// The text before the end marker is spoken sentence by sentence; the rest is ignored.
TEST(OvvoiceCliModes, LiveInputFromAPipeEndsAtTheMarker) {
    scratch_dir dir;
    child c = spawn(dir, turbo_args() + " --input-file - --stream-chunk-tokens 5 --out - --input-eof-marker END");
    c.send("Hello there. How are you? END Never spoken.");
    // The pipe stays open: only the marker ends the input.
    const int code = c.wait();
    const std::string err = slurp(c.err_path);
    EXPECT_EQ(code, 0) << err;
    EXPECT_NE(err.find("=== live input: <stdin> (stops at eof-marker or Ctrl-C) ===\n"), std::string::npos) << err;
    EXPECT_NE(err.find("\n[live seg 1] Hello there.\n"), std::string::npos) << err;
    EXPECT_NE(err.find("\n[live seg 2] How are you?\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Never"), std::string::npos);
    EXPECT_NE(err.find("=== live input done: 2 sentences, "), std::string::npos) << err;
    const std::string out = slurp(c.out_path);
    EXPECT_GT(out.size(), 2u * 3600u);
    EXPECT_EQ(out.size() % 2, 0u);
}

// A file another program appends to is polled until the marker arrives.
TEST(OvvoiceCliModes, LiveInputFollowsAGrowingFile) {
    scratch_dir dir;
    const std::string in = dir.file("typed.txt");
    std::ofstream(in) << "Hello there.";
    child c = spawn(dir, turbo_args() + " --input-file " + in +
                             " --stream-chunk-tokens 5 --out - --input-eof-marker STOP --input-by-line");
    ASSERT_TRUE(c.err_has("=== live input: " + in + " (stops at eof-marker or Ctrl-C, line-mode) ===")) << slurp(c.err_path);
    std::ofstream(in, std::ios::app) << "\nHow are you?\nSTOP\n";
    EXPECT_EQ(c.wait(), 0) << slurp(c.err_path);
    const std::string err = slurp(c.err_path);
    EXPECT_NE(err.find("[live seg 1] Hello there.\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[live seg 2] How are you?\n"), std::string::npos) << err;
}

// Ctrl-C ends the input; text still waiting for its sentence end is spoken once first.
TEST(OvvoiceCliModes, AStopSignalMidSentenceEndsCleanly) {
    for (int sig : {SIGINT, SIGTERM}) {
        scratch_dir dir;
        child c = spawn(dir, turbo_args() + " --input-file - --stream-chunk-tokens 5 --out -");
        ASSERT_TRUE(c.err_has("=== live input: <stdin> (Ctrl-C to stop) ===")) << slurp(c.err_path);
        c.send("Hello there and");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(c.pid, sig);
        const int code = c.wait();
        const std::string err = slurp(c.err_path);
        EXPECT_EQ(code, 0) << sig << "\n" << err;
        EXPECT_NE(err.find("[live seg 1] Hello there and.\n"), std::string::npos) << err;
        EXPECT_NE(err.find("=== live input done: 1 sentences, "), std::string::npos) << err;
        EXPECT_GT(slurp(c.out_path).size(), 0u);
    }
}

TEST(OvvoiceCliModes, LiveInputOnATerminal) {
    scratch_dir dir;
    child c = spawn_on_terminal(dir, turbo_args() + " --input-file - --stream-chunk-tokens 5 --out -");
    ASSERT_TRUE(c.err_has("=== live input: <stdin> (type a sentence + Enter (Ctrl-D to exit)) ===\n> "))
        << slurp(c.err_path);
    c.send("Hello there.\n");
    ASSERT_TRUE(c.err_has("[live seg 1] Hello there.\n")) << slurp(c.err_path);
    c.send("\x04");  // Ctrl-D on an empty line: end of input
    EXPECT_EQ(c.wait(), 0) << slurp(c.err_path);
    const std::string err = slurp(c.err_path);
    EXPECT_NE(err.find("=== live input done: 1 sentences, "), std::string::npos) << err;
    const std::string out = slurp(c.out_path);
    EXPECT_GT(out.size(), 0u);
    EXPECT_EQ(out.size() % 2, 0u);
}

// A reader that has gone ends streaming without a broken-pipe death.
TEST(OvvoiceCliModes, AClosedReaderEndsStreamingCleanly) {
    scratch_dir dir;
    for (const std::string extra : {" --max-sentence-chars 15 --text 'Hello there. How are you?' --stream-chunk-tokens 5",
                                    " --text Hello", " --input-file - --stream-chunk-tokens 5"}) {
        child c = spawn(dir, turbo_args() + extra + " --out -", true);
        if (extra.find("--input-file") != std::string::npos) c.send("Hello there. How are you?\n");
        c.close_input();
        EXPECT_EQ(c.wait(), 0) << extra << "\n" << slurp(c.err_path);
        EXPECT_NE(slurp(c.err_path).find("closed"), std::string::npos) << slurp(c.err_path);
    }
}

}  // namespace
