// sherpa-onnx 2.0.3 through our own declarations of its C API, on the tiny Kokoro pack.
#include "sherpa_onnx_tts_api.h"
#include "voice_packs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string kPack = std::string(OV_FAST_PACKS) + "/voice-fast";

// Owns the path strings that the C configuration points into, so an object of this type must
// outlive each use of a configuration made from it.
struct PackPaths {
  std::string model = kPack + "/model.int8.onnx";
  std::string voices = kPack + "/voices.bin";
  std::string tokens = kPack + "/tokens.txt";
  std::string data = kPack + "/espeak-ng-data";
  std::string lexicon = kPack + "/lexicon-us-en.txt";
};

SherpaOnnxOfflineTtsConfig kokoro_config(const PackPaths &p) {
  SherpaOnnxOfflineTtsConfig c;
  // The C struct has no defaults of its own. Zeroing it makes each field not set below a null
  // pointer or 0, which the library takes as not given; stack garbage there would be read as
  // pointers.
  std::memset(&c, 0, sizeof c);
  c.model.num_threads = 1;
  c.model.provider = "cpu";
  c.max_num_sentences = 1;
  // The configuration borrows these pointers and copies no text. Passing a temporary PackPaths
  // would leave them dangling once the full expression ends.
  c.model.kokoro.model = p.model.c_str();
  c.model.kokoro.voices = p.voices.c_str();
  c.model.kokoro.tokens = p.tokens.c_str();
  c.model.kokoro.data_dir = p.data.c_str();
  c.model.kokoro.length_scale = 1.0f;
  c.model.kokoro.lexicon = p.lexicon.c_str();
  c.model.kokoro.lang = "en-us";
  return c;
}

// Returns a copy of the samples so that the library's audio can be freed here. A null result gives
// an empty vector and leaves rate untouched.
std::vector<float> speak(const SherpaOnnxOfflineTts *tts, const char *text, int sid, float speed,
                         int *rate = nullptr) {
  const SherpaOnnxGeneratedAudio *a = SherpaOnnxOfflineTtsGenerate(tts, text, sid, speed);
  std::vector<float> out;
  if (a) {
    // A negative count is treated as zero, which keeps the end of the range from falling before
    // its start.
    out.assign(a->samples, a->samples + std::max(0, a->n));
    if (rate) *rate = a->sample_rate;
    SherpaOnnxDestroyOfflineTtsGeneratedAudio(a);
  }
  return out;
}

// Counts sign changes as a rough measure of pitch: a tone crosses zero twice per cycle, so 100 Hz
// for one second gives about 200. Zero itself counts as not negative. Counts compare fairly only
// between signals of equal length.
int zero_crossings(const std::vector<float> &x) {
  int n = 0;
  for (size_t i = 1; i < x.size(); ++i) n += (x[i - 1] < 0) != (x[i] < 0);
  return n;
}

// Runs fn with standard error sent to a file and returns what was written there.
template <class Fn>
std::string capture_stderr(Fn fn) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/ovfast-stderr-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // Text already buffered would otherwise be written after the switch and end up in the captured
  // log.
  std::fflush(stderr);
  // The switch is made on descriptor 2 itself, so it catches output from C and C++ streams alike.
  // The duplicate keeps the old target for the way back.
  int saved = dup(2);
  dup2(fd, 2);
  fn();
  // Must come before the restore, or output still buffered from fn would go to the real standard
  // error and be missing from the result.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  // Opening the file by name gives a fresh position at its start; fd still stands at the end of
  // what was written.
  if (FILE *f = std::fopen(path, "rb")) {
    char buf[4096];
    size_t k;
    while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, k);
    std::fclose(f);
  }
  close(fd);
  unlink(path);
  return text;
}

TEST(SherpaApi, SpeaksTheTinyPackThroughOurDeclarations) {
  PackPaths p;
  SherpaOnnxOfflineTtsConfig c = kokoro_config(p);
  const SherpaOnnxOfflineTts *tts = SherpaOnnxCreateOfflineTts(&c);
  // An assertion that stops the test, because the calls below would otherwise be made on a null
  // handle.
  ASSERT_NE(tts, nullptr);
  EXPECT_EQ(SherpaOnnxOfflineTtsSampleRate(tts), 24000);
  EXPECT_EQ(SherpaOnnxOfflineTtsNumSpeakers(tts), 94);

  int rate = 0;
  std::vector<float> a = speak(tts, "hello world.", 3, 1.0f, &rate);
  ASSERT_GT(a.size(), 0u);
  EXPECT_EQ(rate, 24000);
  // The tiny model gives 1200 samples per token.
  EXPECT_EQ(a.size() % 1200, 0u);
  EXPECT_EQ(speak(tts, "hello world.", 3, 1.0f), a) << "not deterministic";

  std::vector<float> longer = speak(tts, "hello world, this is a test.", 3, 1.0f);
  EXPECT_GT(longer.size(), a.size() + 10 * 1200);
  std::vector<float> faster = speak(tts, "hello world.", 3, 2.0f);
  // Double speed halves the duration; one sample of slack allows for rounding.
  EXPECT_NEAR(double(faster.size()), a.size() / 2.0, 1.0);

  // The speaker picks a row of the voice table; the tiny model's pitch follows it.
  std::vector<float> high = speak(tts, "hello world.", 80, 1.0f);
  // Equal length is needed for the next check, which compares raw crossing counts.
  ASSERT_EQ(high.size(), a.size());
  EXPECT_GT(zero_crossings(high), zero_crossings(a) * 1.3);

  // A word missing from the lexicon is skipped without a word of warning to the caller:
  // only the extra space between the words is left of it.
  EXPECT_EQ(speak(tts, "hello zyzzyva world.", 3, 1.0f).size(), a.size() + 1200);

  SherpaOnnxDestroyOfflineTts(tts);
}

TEST(SherpaApi, GenerationConfigSpeaksLikeThePlainCall) {
  PackPaths p;
  SherpaOnnxOfflineTtsConfig c = kokoro_config(p);
  const SherpaOnnxOfflineTts *tts = SherpaOnnxCreateOfflineTts(&c);
  ASSERT_NE(tts, nullptr);
  SherpaOnnxGenerationConfig g;
  // As with the main configuration, fields left out must be zero; here that covers the reference
  // audio, which this model is given none of.
  std::memset(&g, 0, sizeof g);
  g.silence_scale = 0.2f;
  g.speed = 1.0f;
  g.sid = 5;
  // The step count and the extra text are set on purpose although the plain call has no place for
  // them: for this model the audio must come out the same.
  g.num_steps = 8;
  g.extra = "{\"lang\":\"en\"}";
  const SherpaOnnxGeneratedAudio *a =
      SherpaOnnxOfflineTtsGenerateWithConfig(tts, "hello world.", &g, nullptr, nullptr);
  ASSERT_NE(a, nullptr);
  // The samples are copied before the audio is destroyed, since the pointer is not valid
  // afterwards.
  std::vector<float> got(a->samples, a->samples + a->n);
  SherpaOnnxDestroyOfflineTtsGeneratedAudio(a);
  EXPECT_EQ(got, speak(tts, "hello world.", 5, 1.0f));
  SherpaOnnxDestroyOfflineTts(tts);
}

// With `debug` set the library prints the configuration it read; every field we set must
// come back under its own name. A field declared in the wrong place would show up under a
// neighbour's name, or not at all.
TEST(SherpaApi, LibraryReadsEveryFieldWhereWeWroteIt) {
  PackPaths p;
  SherpaOnnxOfflineTtsConfig c = kokoro_config(p);
  // Must be set before the create call, because the library prints the configuration while
  // creating the object.
  c.model.debug = 1;
  c.model.num_threads = 3;
  // Each mark is unlike the others and sits in a different nested struct, so a wrong size or order
  // in one declaration shows in what is printed for the structs after it. Kokoro stays the only
  // model with a full set of files, and creation must still succeed.
  c.model.kitten.lexicon = "kitten-lexicon-mark";
  c.model.zipvoice.guidance_scale = 2.5f;
  c.model.pocket.voice_embedding_cache_capacity = 7;
  c.model.supertonic.duration_predictor = "st-duration-mark";
  c.model.supertonic.voice_style = "st-style-mark";
  c.silence_scale = 0.3f;

  const SherpaOnnxOfflineTts *tts = nullptr;
  // The handle leaves through the captured reference, since capture_stderr returns only the text.
  std::string log = capture_stderr([&] { tts = SherpaOnnxCreateOfflineTts(&c); });
  ASSERT_NE(tts, nullptr) << log;

  // Built from the same paths that were handed over, so the whole Kokoro entry is compared,
  // including the order in which the library prints its fields.
  const std::string kokoro = "kokoro=OfflineTtsKokoroModelConfig(model=\"" + p.model +
                             "\", voices=\"" + p.voices + "\", tokens=\"" + p.tokens +
                             "\", lexicon=\"" + p.lexicon + "\", data_dir=\"" + p.data +
                             "\", length_scale=1, lang=\"en-us\")";
  const std::vector<std::string> expected = {
      kokoro,
      "kitten=OfflineTtsKittenModelConfig(model=\"\", voices=\"\", tokens=\"\", "
      "lexicon=\"kitten-lexicon-mark\", data_dir=\"\", length_scale=1)",
      "guidance_scale=2.5)",
      "voice_embedding_cache_capacity=7)",
      "supertonic=OfflineTtsSupertonicModelConfig(duration_predictor=\"st-duration-mark\", "
      "text_encoder=\"\", vector_estimator=\"\", vocoder=\"\", tts_json=\"\", "
      "unicode_indexer=\"\", voice_style=\"st-style-mark\")",
      "num_threads=3, debug=True, provider=\"cpu\")",
      "rule_fsts=\"\", rule_fars=\"\", max_num_sentences=1, silence_scale=0.3)",
  };
  // Each piece is searched for separately, so other log lines around or between them do not
  // matter. The full log is added to a failure to show where a value went instead.
  for (const std::string &e : expected) EXPECT_NE(log.find(e), std::string::npos) << e << "\n" << log;

  // The generation config is printed too, when the library speaks.
  SherpaOnnxGenerationConfig g;
  std::memset(&g, 0, sizeof g);
  // Each number differs from the zero fill and from its neighbours, so two swapped fields could
  // not go unnoticed.
  g.silence_scale = 0.25f;
  g.speed = 1.5f;
  g.sid = 2;
  g.num_steps = 7;
  g.reference_sample_rate = 16000;
  g.extra = "{}";
  std::string gen_log = capture_stderr([&] {
    const SherpaOnnxGeneratedAudio *a =
        SherpaOnnxOfflineTtsGenerateWithConfig(tts, "hello.", &g, nullptr, nullptr);
    // The audio itself is of no interest, only the log, but it still belongs to the caller and has
    // to be freed.
    SherpaOnnxDestroyOfflineTtsGeneratedAudio(a);
  });
  // The length is 0 from the zero fill, while the sample rate beside it was set: together they pin
  // down the fields around the reference audio.
  EXPECT_NE(gen_log.find("GenerationConfig(silence_scale=0.25, speed=1.5, sid=2, num_steps=7, "
                         "reference_audio_len=0, reference_sample_rate=16000"),
            std::string::npos)
      << gen_log;
  SherpaOnnxDestroyOfflineTts(tts);
}

// The configurations the worker fills for its packs, as the library reads them.
TEST(SherpaApi, LibraryReadsThePackConfigurationsOfTheWorker) {
  PackPaths p;
  struct Case {
    bool arabic;
    int threads;
    std::string expect;
  } cases[] = {
      {false, 0, "lexicon=\"" + p.lexicon + "\", data_dir=\"" + p.data + "\", length_scale=1, lang=\"en-us\")"},
      {true, 6, "lexicon=\"\", data_dir=\"" + p.data + "\", length_scale=1, lang=\"ar\")"},
  };
  // The Arabic case must leave the lexicon empty and switch the language; the other keeps both as
  // in the hand-made configuration above.
  for (const Case &c : cases) {
    ovfast::pack_config pc;
    ovfast::kokoro_config(pc, kPack, c.arabic, c.threads, p.voices);
    pc.config.model.debug = 1;
    const SherpaOnnxOfflineTts *tts = nullptr;
    std::string log = capture_stderr([&] { tts = SherpaOnnxCreateOfflineTts(&pc.config); });
    ASSERT_NE(tts, nullptr) << log;
    EXPECT_NE(log.find("kokoro=OfflineTtsKokoroModelConfig(model=\"" + p.model + "\", voices=\"" + p.voices +
                       "\", tokens=\"" + p.tokens + "\", " + c.expect),
              std::string::npos)
        << log;
    // Thread counts below 2 are expected as 1, so the request for 0 prints num_threads=1, while 6
    // passes through unchanged.
    EXPECT_NE(log.find("num_threads=" + std::to_string(c.threads < 2 ? 1 : c.threads) +
                       ", debug=True, provider=\"cpu\")"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("max_num_sentences=1"), std::string::npos) << log;
    SherpaOnnxDestroyOfflineTts(tts);
  }

  // No Supertonic model here: the library refuses it, after printing what it read.
  ovfast::pack_config st;
  // The folder need not exist: the test checks only how the file names are built from it. The
  // voice file is passed as a full path of its own.
  ovfast::supertonic_config(st, "/st", 1, "/st/voice.bin");
  st.config.model.debug = 1;
  const SherpaOnnxOfflineTts *none = nullptr;
  std::string log = capture_stderr([&] { none = SherpaOnnxCreateOfflineTts(&st.config); });
  // A null result alone would not show that the fields were read, so the log is searched as well.
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(log.find("supertonic=OfflineTtsSupertonicModelConfig(duration_predictor=\"/st/duration_predictor.int8.onnx\", "
                     "text_encoder=\"/st/text_encoder.int8.onnx\", vector_estimator=\"/st/vector_estimator.int8.onnx\", "
                     "vocoder=\"/st/vocoder.int8.onnx\", tts_json=\"/st/tts.json\", "
                     "unicode_indexer=\"/st/unicode_indexer.bin\", voice_style=\"/st/voice.bin\")"),
            std::string::npos)
      << log;
}

}  // namespace
