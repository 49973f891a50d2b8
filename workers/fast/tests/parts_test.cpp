// The synth request flow (parts, reuse, the two-thread path, joining, errors) driven by a
// deterministic stand-in synthesizer behind the worker's synthesis seam.
#include "request_dispatch.h"
#include "synth_dispatch.h"
#include "take.h"

#include "fast_test_util.h"
#include "platform/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <new>
#include <thread>

using namespace ovfast;
using namespace fasttest;

namespace {

// The audio depends on the text alone, not on the instance or the order of calls, so takes made on
// one thread and on two can be compared byte for byte. The call log tells which instance spoke
// what.
struct StandIn {
  std::mutex lock;
  std::vector<std::pair<std::string, int>> calls;  // text, instance

  // The returned function holds a pointer to this object, so the object must outlive every call
  // the worker makes.
  synth_fn fn() {
    return [this](fast_worker &, const synth_request &, const std::string &text, const std::string &,
                  synth_result &out, std::string &message, int instance) {
      {
        // The lock covers the log entry only. If it were held through the sleep, two part threads
        // would run one after the other.
        std::lock_guard<std::mutex> g(lock);
        calls.push_back({text, instance});
      }
      // The pause leaves the other thread time to take a part. Without it one thread could finish
      // all the parts before the second has started.
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      // The texts "oom" and "fail" choose the two ways to fail: an exception, or false with a
      // message. Both are logged first, like any other call.
      if (text == "oom") throw std::bad_alloc();
      if (text == "fail") {
        message = "no audio";
        return false;
      }
      // A text that begins with "r16" speaks at another rate, which lets a test mix rates within
      // one take.
      out.rate = text.rfind("r16", 0) == 0 ? 16000 : 24000;
      // The length follows from the text size: "one" gives 2400 * (3 % 5 + 1) = 9600 samples and
      // "two two" gives 2400 * (7 % 5 + 1) = 7200. The tone changes with the size too, so parts of
      // different sizes can be told apart.
      const size_t n = 2400 * (text.size() % 5 + 1);
      out.samples.resize(n);
      for (size_t i = 0; i < n; ++i)
        out.samples[i] = 0.4f * float(std::sin(double(i) * (0.02 + 0.01 * double(text.size() % 7))));
      out.exact = text == "exact";
      return true;
    };
  }

  // Counts the calls made with instance k. It takes the lock because a part thread may still be
  // adding to the log.
  int with_instance(int k) {
    std::lock_guard<std::mutex> g(lock);
    int n = 0;
    for (auto &c : calls) n += c.second == k;
    return n;
  }
};

// A worker with the stand-in and fake Supertonic second instances.
struct Rig {
  fast_worker w;
  StandIn standin;
  int released = 0;
  std::vector<tts_handle> released_handles;
  ov::TempDir dir{"fast-parts"};

  // Four threads are enough for the worker to warm up a second instance. With three it does not,
  // as FewThreadsMeansNoWarmUpAndOneThread shows.
  explicit Rig(int threads = 4) {
    w.threads = threads;
    w.pack_root = dir.path().string();
    w.synth = standin.fn();
    // The handle is an invented number that serves for comparison only. That is why release is
    // replaced as well: the real one would treat it as a pointer.
    w.load_second = [](const std::string &, int) { return reinterpret_cast<tts_handle>(uintptr_t(0x100)); };
    w.release = [this](tts_handle h) {
      ++released;
      released_handles.push_back(h);
    };
  }
  ~Rig() { w.shutdown(); }

  // Sends one line through handle_synth and checks that exactly one line is printed. The raw text
  // stays in last_line for tests that compare the reply byte for byte, and the parsed form is
  // returned.
  ov::Json synth(const std::string &line) {
    req r;
    EXPECT_TRUE(parse(line, r)) << line;
    const std::string out = capture_stdout([&] { handle_synth(w, r, r.str("id")); });
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    last_line = out.substr(0, out.find('\n'));
    auto j = ov::parseJson(last_line);
    EXPECT_TRUE(j.has_value()) << out;
    // An unreadable reply has already been recorded as a failure; the empty object lets the test
    // go on without reading a missing value.
    return j.value_or(ov::Json::object());
  }
  std::string last_line;

  // Waits for the warm-up so that what follows does not depend on timing. The joined threads stay
  // in w.loaders, whose size is counted later, and the joinable() check allows a second call.
  void join_loaders() {
    for (auto &t : w.loaders)
      if (t.joinable()) t.join();
  }
};

// Joins with the unit separator that part lists use. Empty entries count: {"", ""} becomes a
// single separator and still means two parts.
std::string sep(std::initializer_list<std::string> parts) {
  std::string s;
  bool first = true;
  for (const std::string &p : parts) {
    s += (first ? "" : "\x1f") + p;
    first = false;
  }
  return s;
}

// The separator is a control character, which JSON allows in a string only in escaped form.
std::string jesc(const std::string &s) { return esc(s); }

TEST(Parts, SecondRequestReusesEveryPartAndWritesTheSameTake) {
  Rig rig;
  const fs::path d = rig.dir.path();
  // The folder "p" does not exist yet, so the worker has to create it before it can keep the
  // parts.
  const std::string files = sep({(d / "p" / "0.wav").string(), (d / "p" / "1.wav").string(), (d / "p" / "2.wav").string()});
  const std::string line = R"({"cmd":"synth","id":"a","partText":")" + jesc(sep({"one", "two two", "three"})) +
                           R"(","partFiles":")" + jesc(files) + R"(","partGaps":"100,250","out":")" +
                           (d / "t1.wav").string() + R"("})";
  ov::Json first = rig.synth(line);
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["made"], 3);
  EXPECT_EQ(first["reused"], 0);
  EXPECT_EQ(first["exact"], false);
  EXPECT_EQ(first["sr"], 24000);
  const std::string take1 = slurp(d / "t1.wav");
  EXPECT_EQ(u32_at(take1, 40), 2 * first["samples"].get<uint32_t>());
  EXPECT_EQ(take1.size(), 44 + 2 * first["samples"].get<size_t>());

  std::string again = line;
  // Only the name of the take changes; the part texts, files and gaps stay the same, so every part
  // qualifies for reuse.
  again.replace(again.find("t1.wav"), 6, "t2.wav");
  ov::Json second = rig.synth(again);
  EXPECT_EQ(second["made"], 0);
  EXPECT_EQ(second["reused"], 3);
  EXPECT_EQ(slurp(d / "t2.wav"), take1) << "reused parts must give the same take";
  EXPECT_EQ(rig.standin.calls.size(), 3u);
}

TEST(Parts, ReplyEnvelopeAndErrors) {
  Rig rig;
  const fs::path d = rig.dir.path();
  // An empty expected reply marks the case that is checked after the loop. That case must stay
  // last, because last_line holds only the latest reply.
  struct Case {
    std::string line, reply;
  } cases[] = {
      {R"({"cmd":"synth","id":"e1","text":"x"})", R"({"id":"e1","ok":false,"error":"empty"})"},
      {R"({"cmd":"synth","id":"e2","partText":")" + jesc(sep({"a", "b"})) + R"(","out":"/tmp/x.wav"})",
       R"({"id":"e2","ok":false,"error":"parts"})"},
      {R"({"cmd":"synth","id":"e3","partText":")" + jesc(sep({"abc", "r16x"})) + R"(","partFiles":")" +
           jesc(sep({"", ""})) + R"(","out":")" + (d / "r.wav").string() + R"("})",
       R"({"id":"e3","ok":false,"error":"rate"})"},
      {R"({"cmd":"synth","id":"e4","text":"fail","out":")" + (d / "f.wav").string() + R"("})",
       R"({"id":"e4","ok":false,"error":"no audio"})"},
      {R"({"cmd":"synth","id":"e\"5","text":"ok","out":")" + (d / "none" / "x.wav").string() + R"("})",
       R"({"id":"e\"5","ok":false,"error":"cannot write the file"})"},
      {R"({"cmd":"synth","id":9,"text":"exact","out":")" + (d / "x.wav").string() + R"("})", ""},
  };
  for (const Case &c : cases) {
    ov::Json j = rig.synth(c.line);
    if (!c.reply.empty()) {
      EXPECT_EQ(rig.last_line, c.reply);
    }
  }
  // A numeric id comes back as an empty text; the exact flag of the single text shows.
  const std::string &last = rig.last_line;
  EXPECT_EQ(last.rfind(R"({"id":"","ok":true,"samples":)", 0), 0u) << last;
  EXPECT_NE(last.find(R"("exact":true,"made":1,"reused":0})"), std::string::npos) << last;
  // The differing rates are refused before a take is written, so no half-made file is left behind.
  EXPECT_FALSE(fs::exists(d / "r.wav"));
}

// The part files are empty names, so nothing is kept or reused and each request has to make all
// four parts. That is what gives the two threads work every time.
std::string supertonic_line(const fs::path &d, const std::string &out, int parallel, const std::string &tag) {
  return R"({"cmd":"synth","id":"s","family":"supertonic","model":"st","parallel":)" + std::to_string(parallel) +
         R"(,"partText":")" + jesc(sep({"p one " + tag, "p two " + tag, "p three " + tag, "p four " + tag})) +
         R"(","partFiles":")" + jesc(sep({"", "", "", ""})) + R"(","out":")" + (d / out).string() + R"("})";
}

TEST(Parts, SupertonicPartsGoOnTwoThreadsOnceTheSecondInstanceIsLoaded) {
  Rig rig;
  const fs::path d = rig.dir.path();
  ov::Json first = rig.synth(supertonic_line(d, "a.wav", 1, "x"));
  EXPECT_EQ(first["made"], 4);
  EXPECT_EQ(rig.standin.with_instance(1), 0) << "no second instance yet";
  ASSERT_EQ(rig.w.loaders.size(), 1u) << "the first take starts the warm-up";
  rig.join_loaders();
  ASSERT_TRUE(second_ready(rig.w, "st"));

  ov::Json second = rig.synth(supertonic_line(d, "b.wav", 1, "x"));
  EXPECT_EQ(second["made"], 4);
  // Which thread takes which part depends on timing, so the test asks only that the second
  // instance was used at all.
  EXPECT_GT(rig.standin.with_instance(1), 0) << "the part thread speaks with the second instance";
  EXPECT_EQ(slurp(d / "a.wav"), slurp(d / "b.wav")) << "two threads make the same take";
  EXPECT_EQ(rig.w.loaders.size(), 1u) << "one warm-up per voice";

  const int before = rig.standin.with_instance(1);
  rig.synth(supertonic_line(d, "c.wav", 0, "x"));
  EXPECT_EQ(rig.standin.with_instance(1), before) << "\"parallel\" 0 keeps one thread";

  // A failing part stops both threads and fails the request with its message.
  std::string failing = supertonic_line(d, "f.wav", 1, "x");
  // "p three x" is nine characters long, and replacing it leaves the other three parts good.
  failing.replace(failing.find("p three x"), 9, "fail");
  rig.synth(failing);
  EXPECT_EQ(rig.last_line, R"({"id":"s","ok":false,"error":"no audio"})");
  // The flag must be cleared on failure too: while it is set, a missing pack would not be
  // released.
  EXPECT_FALSE(rig.w.parallel_phase.load());

  // So does a part whose synthesis runs out of memory, on either thread.
  std::string starving = supertonic_line(d, "m.wav", 1, "x");
  starving.replace(starving.find("p three x"), 9, "oom");
  // An exception that leaves a std::thread ends the whole process, so getting a reply here shows
  // it was caught on the thread that met it.
  rig.synth(starving);
  EXPECT_EQ(rig.last_line, R"({"id":"s","ok":false,"error":"out of memory"})");
}

// Whatever a request meets, it gets one reply line and the worker answers the next one.
TEST(Parts, EveryRequestIsAnsweredOnceAndTheWorkerGoesOn) {
  Rig rig;
  const std::string out = (rig.dir.path() / "t.wav").string();
  // Exactly the limit. The "b" added in the cases makes the text one byte too long, both as a
  // single text and as a part.
  const std::string longest(kMaxTextBytes, 'a');
  struct Case {
    std::string line, reply;
  } cases[] = {
      {R"({"cmd":"synth","id":"m","text":"oom","out":")" + out + R"("})",
       R"({"id":"m","ok":false,"error":"out of memory"})"},
      {R"({"cmd":"synth","id":"l","text":")" + longest + R"(b","out":")" + out + R"("})",
       R"({"id":"l","ok":false,"error":"text too long"})"},
      {R"({"cmd":"synth","id":"p","partText":")" + longest + R"(b","partFiles":"","out":")" + out + R"("})",
       R"({"id":"p","ok":false,"error":"text too long"})"},
      {R"({"cmd":"ping","id":"after"})", R"({"id":"after","ok":true,"variant":"fast"})"},
  };
  for (const Case &c : cases) {
    bool going = false;
    const std::string printed = capture_stdout([&] { going = answer_line(rig.w, c.line); });
    EXPECT_TRUE(going);
    EXPECT_EQ(printed, c.reply + "\n");
  }
  EXPECT_FALSE(fs::exists(out));
  bool going = true;
  EXPECT_EQ(capture_stdout([&] { going = answer_line(rig.w, R"({"cmd":"quit"})"); }), "");
  EXPECT_FALSE(going);
}

TEST(Parts, FewThreadsMeansNoWarmUpAndOneThread) {
  Rig rig(3);
  rig.synth(supertonic_line(rig.dir.path(), "a.wav", 1, "y"));
  // The second request rules out a warm-up that merely starts later: with four threads the first
  // take would already have started it.
  rig.synth(supertonic_line(rig.dir.path(), "b.wav", 1, "y"));
  EXPECT_TRUE(rig.w.loaders.empty());
  EXPECT_EQ(rig.standin.with_instance(1), 0);
}

// A pack whose model file disappears is forgotten, with its second instance, but never
// while parts are made on two threads: the other thread may be speaking with it.
TEST(Parts, MissingPackIsForgottenOnlyOutsideTheParallelPhase) {
  Rig rig;
  // Three different made-up handles, so the list of released ones shows which were let go. No
  // folder named "gone" exists under pack_root.
  const auto pack = reinterpret_cast<tts_handle>(uintptr_t(0x200));
  const auto extended = reinterpret_cast<tts_handle>(uintptr_t(0x300));
  const auto second = reinterpret_cast<tts_handle>(uintptr_t(0x400));
  rig.w.voices["gone"] = pack;
  rig.w.voices["gone+en"] = extended;
  rig.w.second["gone"] = second;
  req r;
  ASSERT_TRUE(parse(R"({"text":"hello"})", r));
  synth_request s{r, "gone"};
  synth_result out;
  std::string message;

  // Sets by hand the state the worker is in while two threads make parts.
  rig.w.parallel_phase = true;
  EXPECT_FALSE(synth_one(rig.w, s, "hello", "", out, message, 1));
  EXPECT_EQ(message, "pack gone missing");
  EXPECT_EQ(rig.released, 0);
  EXPECT_EQ(rig.w.voices.size(), 2u);
  EXPECT_EQ(second_handle(rig.w, "gone"), second);

  rig.w.parallel_phase = false;
  EXPECT_FALSE(synth_one(rig.w, s, "hello", "", out, message, 0));
  EXPECT_EQ(message, "pack gone missing");
  EXPECT_TRUE(rig.w.voices.empty());
  EXPECT_EQ(second_handle(rig.w, "gone"), nullptr);
  // The order of release does not matter, so the handles are sorted before the comparison.
  std::sort(rig.released_handles.begin(), rig.released_handles.end());
  EXPECT_EQ(rig.released_handles, (std::vector<tts_handle>{pack, extended, second}));
}

TEST(Dispatch, ErrorsBeforeAnyVoiceIsTouched) {
  Rig rig;
  req r;
  ASSERT_TRUE(parse(R"({"text":"hello"})", r));
  struct Case {
    std::string model;
    bool arabic, natural;
    std::string text, message;
  } cases[] = {
      {"bad name!", false, false, "hello", "bad pack"},
      {std::string(65, 'a'), false, false, "hello", "bad pack"},
      {"", true, false, "hello", "no arabic model"},
      {"nat", false, true, "hello", "pack nat missing"},
      {"bad/x", false, true, "hello", "pack bad/x"},
      {"absent", false, false, "hello", "pack absent missing"},
  };
  for (const Case &c : cases) {
    synth_request s{r, c.model, c.arabic, false, c.natural};
    synth_result out;
    std::string message;
    EXPECT_FALSE(synth_one(rig.w, s, c.text, "", out, message, 0));
    EXPECT_EQ(message, c.message) << c.model;
  }
}

TEST(Dispatch, ResamplingSteps) {
  // Linear resampling keeps max(1, n / q) samples.
  std::vector<float> x = {0, 1, 2, 3, 4, 5, 6, 7};
  // A step of 2 reads positions 0, 2, 4 and 6. A step of 0.5 gives 16 samples, the last at
  // position 7.5, which has no right neighbour. With a step of 100, two samples would give none,
  // so one is kept.
  EXPECT_EQ(resample_linear(x, 2.0), (std::vector<float>{0, 2, 4, 6}));
  EXPECT_EQ(resample_linear(x, 0.5).size(), 16u);
  EXPECT_EQ(resample_linear(x, 0.5)[15], 7.0f);  // the neighbour is clamped to the last sample
  EXPECT_EQ(resample_linear({1, 2}, 100.0).size(), 1u);

  // The anti-alias filter passes a steady level unchanged and keeps the length.
  std::vector<float> dc(500, 0.25f);
  std::vector<float> y = lowpass_for_24k(dc, 44100);
  ASSERT_EQ(y.size(), dc.size());
  EXPECT_NEAR(y[250], 0.25f, 1e-6);

  // Supertonic trim keeps 60 ms around the speech.
  const int rate = 1000;
  std::vector<float> t(1000, 0.0f);
  for (size_t i = 400; i < 600; ++i) t[i] = 0.5f;
  trim_supertonic(t, rate);
  EXPECT_EQ(t.size(), 200u + 2 * 60);
}

}  // namespace
