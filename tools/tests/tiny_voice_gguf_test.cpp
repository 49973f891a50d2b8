/*
 * Checks the generated voice model files from two sides: the command-line tool run through the
 * shell, and write_tiny_voice_file called in-process. The file tests write into a tmp_dir, read
 * the result back as tensors, keys or raw bytes, and compare it with the functions that supplied
 * the data or hand it to the worker's tokenizers and feature extractors. The filter bank tests
 * need no file and check the triangles numerically, and one test drives the writer class directly
 * to see its refusals.
 */
#include "tiny_voice_model_families.h"
#include "voice_mel_filterbanks.h"

#include "chatterbox_tts/mel_features.h"
#include "gpt2_bpe.h"
#include "mtl_tokenizer.h"
#include "tiny_voice_tokenizers.h"

#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <set>

namespace {

// Owns a randomly named directory for the length of one test. Tests declare it first, so it is
// destroyed last, after any reader opened on a file inside it.
struct tmp_dir {
    std::filesystem::path path;
    tmp_dir() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() / ("ovab-tinyvoice-" + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~tmp_dir() {
        // The error_code overload reports a failed removal through ec instead of throwing, since
        // an exception leaving a destructor would end the whole test program.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const char * name) const { return (path / name).string(); }
};

// Copy of one tensor that outlives the GGUF contexts. The shape is in ggml order, fastest
// dimension first.
struct loaded_tensor {
    std::vector<int64_t> ne;
    ggml_type type;
    std::vector<float> values;
};

// Reads every F32 tensor of a GGUF file with ggml's reader.
std::map<std::string, loaded_tensor> read_gguf(const std::string & path) {
    ggml_context * data = nullptr;
    // With no_alloc false and a context to fill, the reader loads the tensor data as well, so
    // t->data is readable below. A file that cannot be read gives an empty map, which callers
    // notice as a missing tensor name.
    gguf_init_params p = {false, &data};
    gguf_context * g = gguf_init_from_file(path.c_str(), p);
    std::map<std::string, loaded_tensor> out;
    if (!g) return out;
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
        const char * name = gguf_get_tensor_name(g, i);
        ggml_tensor * t = ggml_get_tensor(data, name);
        loaded_tensor lt;
        lt.type = t->type;
        // ggml_n_dims drops trailing dimensions of size 1: a tensor written as {9, 1} comes back
        // as {9}, and an expected shape has to be given that way.
        for (int d = 0; d < ggml_n_dims(t); ++d) lt.ne.push_back(t->ne[d]);
        // Tensors of other types still get an entry with type and shape, but their values stay
        // empty.
        if (t->type == GGML_TYPE_F32) {
            const float * f = static_cast<const float *>(t->data);
            lt.values.assign(f, f + ggml_nelements(t));
        }
        out[name] = lt;
    }
    // Safe to free only now that the values are copied, because t->data points into the data
    // context.
    gguf_free(g);
    ggml_free(data);
    return out;
}

// Stream buffer iterators on a binary stream keep every byte, whitespace included. A file that
// cannot be opened yields an empty vector, so two missing files would compare equal; callers first
// assert that the writes succeeded.
std::vector<char> file_bytes(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Returns the tool's exit code, or -1 if the command did not exit normally. The arguments go
// through the shell as one string, so paths in them must not need quoting. Messages on stderr are
// dropped because several tests provoke them.
int run_tool(const std::string & args) {
    const std::string cmd = std::string(OV_TINY_VOICE_GGUF_TOOL) + " " + args + " 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(TinyVoiceGguf, ToolWritesBothFilesWithTheFilterBanks) {
    tmp_dir dir;
    ASSERT_EQ(run_tool("--file t3 --out " + dir.file("t3.gguf")), 0);
    ASSERT_EQ(run_tool("--file s3gen --out " + dir.file("s3gen.gguf") + " --seed 7"), 0);

    // The expected shape is {bins, bands}, since each band is one contiguous row. A 400-point FFT
    // has 400 / 2 + 1 = 201 bins, and a 512-point one has 257.
    struct row {
        const char * file;
        const char * tensor;
        std::vector<int64_t> ne;
        std::vector<float> values;
    };
    const row rows[] = {
        {"t3.gguf", "voice_encoder/mel_fb", {201, 40}, voice_encoder_mel_fb()},
        {"s3gen.gguf", "s3gen/mel_fb/24k_80", {961, 80}, s3gen_mel_fb_24k_80()},
        {"s3gen.gguf", "campplus/mel_fb_kaldi_80", {257, 80}, campplus_mel_fb_kaldi_80()},
        // the speech tokenizer's Whisper-style front end: 128 Slaney bands of a 400-point FFT
        {"s3gen.gguf", "s3tokv2/mel_fb", {201, 128}, slaney_mel_filterbank(16000.0, 400, 128, 0.0, 8000.0)},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.tensor);
        const auto tensors = read_gguf(dir.file(r.file));
        ASSERT_TRUE(tensors.count(r.tensor));
        const auto & t = tensors.at(r.tensor);
        EXPECT_EQ(t.type, GGML_TYPE_F32);
        EXPECT_EQ(t.ne, r.ne);
        // Exact equality is intended: F32 values are stored without conversion, so the smallest
        // difference means that another bank or layout was written.
        EXPECT_EQ(t.values, r.values);
    }
}

// Read-only view of a file's keys. no_alloc is true and no tensor context is requested, so tensor
// data is not loaded. Copying is disabled because the destructor frees g, and a copy would free it
// twice.
struct gguf_file {
    gguf_context * g = nullptr;
    explicit gguf_file(const std::string & path) {
        gguf_init_params p = {true, nullptr};
        g = gguf_init_from_file(path.c_str(), p);
    }
    ~gguf_file() { gguf_free(g); }
    gguf_file(const gguf_file &) = delete;
    gguf_file & operator=(const gguf_file &) = delete;

    // Returns a marker text for an absent key or one of another type, so that a comparison fails
    // with a readable message. The type is checked first because ggml's typed getters abort on a
    // mismatch.
    std::string str(const char * key) const {
        const int64_t k = gguf_find_key(g, key);
        if (k < 0 || gguf_get_kv_type(g, k) != GGUF_TYPE_STRING) return "<no string>";
        return gguf_get_val_str(g, k);
    }
    // An absent key, a key that is no array and an array of other elements all give an empty list.
    std::vector<std::string> strings(const char * key) const {
        std::vector<std::string> out;
        const int64_t k = gguf_find_key(g, key);
        if (k < 0 || gguf_get_kv_type(g, k) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, k) != GGUF_TYPE_STRING)
            return out;
        for (size_t i = 0; i < gguf_get_arr_n(g, k); ++i) out.emplace_back(gguf_get_arr_str(g, k, i));
        return out;
    }
};

TEST(TinyVoiceGguf, TokenizerKeysOfBothT3Files) {
    tmp_dir dir;
    ASSERT_EQ(run_tool("--file t3 --out " + dir.file("t3.gguf")), 0);
    ASSERT_EQ(run_tool("--file t3_turbo --out " + dir.file("turbo.gguf")), 0);
    const gguf_file t3(dir.file("t3.gguf"));
    ASSERT_TRUE(t3.g);
    EXPECT_EQ(t3.str("tokenizer.ggml.mtl_json"), tiny_mtl_tokenizer_json());
    EXPECT_EQ(t3.strings("tokenizer.ggml.mtl_languages"), tiny_mtl_languages());
    const gguf_file turbo(dir.file("turbo.gguf"));
    ASSERT_TRUE(turbo.g);
    const tiny_gpt2_vocab v = tiny_gpt2_tokenizer();
    EXPECT_EQ(turbo.strings("tokenizer.ggml.tokens"), v.tokens);
    EXPECT_EQ(turbo.strings("tokenizer.ggml.merges"), v.merges);
    // Every merge result is a token, and no token is listed twice.
    std::set<std::string> tokens(v.tokens.begin(), v.tokens.end());
    // A set drops duplicates, so equal sizes prove that the tokens are distinct.
    EXPECT_EQ(tokens.size(), v.tokens.size());
    for (const auto & m : v.merges) {
        // A merge is two pieces around one space. Byte-level GPT-2 vocabularies spell a real space
        // as another character, so the first space found is the separator.
        const size_t sp = m.find(' ');
        ASSERT_NE(sp, std::string::npos);
        EXPECT_TRUE(tokens.count(m.substr(0, sp) + m.substr(sp + 1))) << m;
    }
}

// The worker's tokenizers read the vocabularies the way the model files hand them over.
TEST(TinyVoiceGguf, WorkerTokenizersLoadTheFileVocabularies) {
    using namespace zov_uri::chatterbox::detail;
    tmp_dir dir;
    ASSERT_TRUE(write_tiny_voice_file("t3", dir.file("t3.gguf"), 1));
    ASSERT_TRUE(write_tiny_voice_file("t3_turbo", dir.file("turbo.gguf"), 1));
    const gguf_file t3(dir.file("t3.gguf"));
    mtl_tokenizer mtl;
    ASSERT_TRUE(mtl.load_from_json(t3.str("tokenizer.ggml.mtl_json")));
    for (const auto & lang : mtl_tokenizer::supported_languages()) {
        // Empty text leaves just the language marker, so the single id must decode to the
        // bracketed language name. This runs over the worker's own language list, so a language
        // missing from the tiny vocabulary fails here.
        const auto ids = mtl.encode("", lang);
        ASSERT_EQ(ids.size(), 1u) << lang;
        EXPECT_EQ(mtl.decode(ids), "[" + lang + "]");
    }
    // The expected ids show the steps of encoding: language marker first, text lowered to small
    // letters, and the space turned into its own token.
    EXPECT_EQ(mtl.encode("Hello World", "en"), (std::vector<int32_t>{mtl.token_id("[en]"), mtl.token_id("hello"),
                                                                    mtl.token_id("[SPACE]"), mtl.token_id("world")}));

    const gguf_file turbo(dir.file("turbo.gguf"));
    gpt2_bpe bpe;
    ASSERT_TRUE(bpe.load_from_arrays(turbo.strings("tokenizer.ggml.tokens"), turbo.strings("tokenizer.ggml.merges")));
    const auto ids = bpe.tokenize("hello world and the end.");
    std::vector<std::string> texts;
    for (int32_t id : ids) texts.push_back(bpe.tokens().at(size_t(id)));
    // The bytes C4 A0 are the vocabulary's spelling of a space. The literals are split because a
    // hex escape takes in all following hex digits, so "\xA0" joined to "and" would swallow the a.
    // The word "end" has no merges for it and falls apart into single characters.
    EXPECT_EQ(texts, (std::vector<std::string>{"hello", "\xC4\xA0" "world", "\xC4\xA0" "and", "\xC4\xA0" "the",
                                                "\xC4\xA0", "e", "n", "d", "."}))
        << testing::PrintToString(texts);
}

// The tool's exit codes tell the failures apart: 2 for a bad command line, such as a missing --out
// or a seed that is no number, and 1 when the file kind is unknown or writing fails.
TEST(TinyVoiceGguf, SameSeedSameBytesAndBadArgumentsFail) {
    tmp_dir dir;
    ASSERT_TRUE(write_tiny_voice_file("s3gen", dir.file("a.gguf"), 3));
    ASSERT_TRUE(write_tiny_voice_file("s3gen", dir.file("b.gguf"), 3));
    EXPECT_EQ(file_bytes(dir.file("a.gguf")), file_bytes(dir.file("b.gguf")));
    EXPECT_FALSE(write_tiny_voice_file("nope", dir.file("c.gguf"), 3));
    EXPECT_FALSE(write_tiny_voice_file("t3", dir.file("missing/c.gguf"), 3));
    EXPECT_EQ(run_tool("--file t3"), 2);
    EXPECT_EQ(run_tool("--file t3 --out " + dir.file("d.gguf") + " --seed x"), 2);
    EXPECT_EQ(run_tool("--file nope --out " + dir.file("d.gguf")), 1);
}

TEST(TinyVoiceGguf, WriterRefusesMismatchedShapesAndLongNames) {
    tiny_gguf_writer w(1);
    // Shape {3, 2} needs 6 floats or 24 bytes, but 5 floats bring only 20.
    EXPECT_THROW(w.add_f32("x", {3, 2}, std::vector<float>(5)), std::invalid_argument);
    // 64 characters leave no room for the terminating zero in ggml's 64-byte name field.
    EXPECT_THROW(w.add_random_f32(std::string(64, 'n'), {2}, 1.0f), std::invalid_argument);
}

// Slaney triangles are area-normalised: each band integrates to 1 over frequency, which
// the bin sum approximates well once a band spans enough bins.
TEST(VoiceMelFilterbanks, SlaneyBandsAreContiguousTrianglesOfUnitArea) {
    struct row {
        const char * what;
        std::vector<float> fb;
        int n_mels, n_bins;
        double bin_hz;
    };
    const row rows[] = {
        {"24k_80", s3gen_mel_fb_24k_80(), 80, 961, 12.5},
        {"16k_40", voice_encoder_mel_fb(), 40, 201, 40.0},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(r.fb.size(), size_t(r.n_mels) * r.n_bins);
        int last_peak = -1;
        for (int m = 0; m < r.n_mels; ++m) {
            // Row m of the bank, stored band after band.
            const float * w = &r.fb[size_t(m) * r.n_bins];
            int first = -1, last = -1, peak = 0;
            double sum = 0;
            for (int k = 0; k < r.n_bins; ++k) {
                ASSERT_GE(w[k], 0.0f);
                if (w[k] > 0) {
                    if (first < 0) first = k;
                    last = k;
                }
                if (w[k] > w[peak]) peak = k;
                sum += w[k];
            }
            ASSERT_GE(first, 0) << m;
            // No zero between the first and last non-zero bin means that the band is one piece.
            for (int k = first; k <= last; ++k) ASSERT_GT(w[k], 0.0f) << m;
            // Equal peaks are allowed, since narrow low bands can share their strongest bin.
            EXPECT_GE(peak, last_peak) << m;
            last_peak = peak;
            // Only bands of at least 13 bins are summed, as with fewer the bin sum is too coarse
            // an estimate of the area.
            if (last - first >= 12) {
                EXPECT_NEAR(sum * r.bin_hz, 1.0, 0.02) << m;
            }
            // Equivalent to last * bin_hz <= 8000, so both banks end at 8 kHz. At 12.5 Hz per bin
            // the last allowed bin is 640.
            EXPECT_LE((last + 1) * r.bin_hz, 8000.0 + r.bin_hz) << m;
        }
    }
    // Slaney's scale is linear to 1 kHz and logarithmic above, 27 mels per factor 6.4.
    EXPECT_DOUBLE_EQ(slaney_hz_to_mel(1000), 15.0);
    // 6400 Hz is 6.4 times 1 kHz, hence 15 + 27 = 42 mels.
    EXPECT_NEAR(slaney_hz_to_mel(6400), 42.0, 1e-12);
    EXPECT_NEAR(slaney_mel_to_hz(slaney_hz_to_mel(3210.5)), 3210.5, 1e-9);
}

// Kaldi's triangles overlap by half in the mel domain, so neighbouring bands add up to 1
// everywhere between the first and the last centre.
TEST(VoiceMelFilterbanks, KaldiBanksPartitionUnityAndLeaveTheNyquistBinEmpty) {
    const auto fb = campplus_mel_fb_kaldi_80();
    ASSERT_EQ(fb.size(), 80u * 257);
    auto mel = [](double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); };
    // 80 overlapping triangles need 82 evenly spaced points from 20 Hz to 8 kHz, which makes 81
    // steps; the centres are points 1 to 80.
    const double delta = (mel(8000) - mel(20)) / 81.0;
    const double first_centre = mel(20) + delta, last_centre = mel(20) + 80 * delta;
    for (int k = 0; k < 257; ++k) {
        double sum = 0;
        float peak = 0;
        for (int b = 0; b < 80; ++b) {
            sum += fb[size_t(b) * 257 + k];
            peak = std::max(peak, fb[size_t(b) * 257 + k]);
        }
        EXPECT_LE(peak, 1.0f);
        const double m = mel(k * 31.25);
        // Bin 256 is 256 * 31.25 = 8000 Hz, the Nyquist bin, and bin 0 lies below the 20 Hz edge.
        // Bins outside the outer centres but inside the edges see one slope only, so their sum is
        // not checked.
        if (k == 256 || m <= mel(20)) {
            EXPECT_EQ(sum, 0.0) << k;
        } else if (m >= first_centre && m <= last_centre) {
            EXPECT_NEAR(sum, 1.0, 1e-5) << k;
        }
    }
}

// The worker's features on the banks read back from the file: a pure tone lights the band
// whose centre lies nearest to it, which shows rows and columns are the right way round.
TEST(TinyVoiceGguf, WorkerFeaturesOnTheFileBanksFindAPureTone) {
    tmp_dir dir;
    ASSERT_TRUE(write_tiny_voice_file("s3gen", dir.file("s3gen.gguf"), 1));
    ASSERT_TRUE(write_tiny_voice_file("t3", dir.file("t3.gguf"), 1));
    const auto s3 = read_gguf(dir.file("s3gen.gguf"));
    const auto t3 = read_gguf(dir.file("t3.gguf"));
    auto tone = [](double hz, int rate, int n) {
        std::vector<float> v(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) v[size_t(i)] = float(0.5 * std::sin(2 * std::numbers::pi * hz * i / rate));
        return v;
    };
    // Features are stored frame after frame, while the banks below are stored band after band,
    // hence the two different index formulas.
    auto loudest_band = [](const std::vector<float> & feat, int bands, int frame) {
        int best = 0;
        for (int b = 0; b < bands; ++b)
            if (feat[size_t(frame) * bands + b] > feat[size_t(frame) * bands + best]) best = b;
        return best;
    };
    // The expected band is the one with the largest weight at the tone's bin. The test tones fall
    // exactly on bins: 1500 / 12.5 = 120, 1000 / 40 = 25 and 2000 / 31.25 = 64.
    auto peak_band = [](const std::vector<float> & fb, int bands, int bins, double bin_hz, double hz) {
        int best = 0;
        const int k = int(std::lround(hz / bin_hz));
        for (int b = 0; b < bands; ++b)
            if (fb[size_t(b) * bins + k] > fb[size_t(best) * bins + k]) best = b;
        return best;
    };
    const auto & fb24 = s3.at("s3gen/mel_fb/24k_80").values;
    const auto m24 = mel_extract_24k_80(tone(1500, 24000, 24000), fb24);
    // One second of sound gives 50 frames here. Frame 25 is in the middle, away from edge effects
    // at the start and end.
    ASSERT_EQ(m24.size(), 50u * 80);
    EXPECT_EQ(loudest_band(m24, 80, 25), peak_band(fb24, 80, 961, 12.5, 1500));

    const auto & fb40 = t3.at("voice_encoder/mel_fb").values;
    const auto m40 = mel_extract_16k_40(tone(1000, 16000, 16000), fb40);
    ASSERT_EQ(m40.size(), 101u * 40);
    EXPECT_EQ(loudest_band(m40, 40, 50), peak_band(fb40, 40, 201, 40.0, 1000));

    const auto & fbk = s3.at("campplus/mel_fb_kaldi_80").values;
    const auto mk = fbank_kaldi_80(tone(2000, 16000, 16000), fbk);
    ASSERT_EQ(mk.size(), 98u * 80);
    EXPECT_EQ(loudest_band(mk, 80, 50), peak_band(fbk, 80, 257, 31.25, 2000));
}

}  // namespace
