#include "recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>

#include "audio/audio_io.h"
#include "audio/gst_elements.h"
#include "platform/main_queue.h"

namespace ov {

namespace {
Recorder::AccessAsk& accessOverride() {
  static Recorder::AccessAsk ask;
  return ask;
}
std::string& sourceOverride() {
  static std::string s;
  return s;
}

// Linear PCM, 48000 Hz, one channel, 16-bit integers.
constexpr double kRecordRate = 48000;
constexpr const char* kRecordCaps = "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1";
constexpr double kSilenceDB = -160;  // the floor of a recorder's average power
constexpr guint64 kMeterInterval = 50 * GST_MSECOND;
constexpr auto kFinishWait = 3 * GST_SECOND;
// How long a started input may take to deliver its first sound. A microphone does so within
// a fraction of a second; a computer without one delivers nothing, or fails at once.
constexpr auto kInputWait = std::chrono::seconds(3);
// The name of the silent source that autoaudiosrc makes when the computer has no audio input.
constexpr const char* kNoInputSource = "fake-auto-audio-src";

// Marks a flag when the event or buffer the probe watches passes.
GstPadProbeReturn markFlag(GstPad*, GstPadProbeInfo* info, gpointer flag) {
  const bool segment = (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) &&
                       GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_SEGMENT;
  const bool buffer = (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0;
  if (segment || buffer) static_cast<std::shared_ptr<std::atomic<bool>>*>(flag)->get()->store(true);
  return GST_PAD_PROBE_OK;
}

void addFlagProbe(GstPad* pad, GstPadProbeType type, const std::shared_ptr<std::atomic<bool>>& flag) {
  gst_pad_add_probe(pad, type, markFlag, new std::shared_ptr<std::atomic<bool>>(flag),
                    [](gpointer p) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(p); });
}

// "ovab-record-<seconds since 1970>.wav" in the temporary folder, created here so that no
// one else's file or link of that name is written through (the folder is shared on Linux).
// A name already taken in the same second gets "-1", "-2", ... before ".wav".
std::optional<std::filesystem::path> claimRecordingFile() {
  const std::filesystem::path dir = g_get_tmp_dir();
  const std::string stem = "ovab-record-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  for (int n = 0; n < 100; ++n) {
    std::filesystem::path p = dir / (stem + (n ? "-" + std::to_string(n) : "") + ".wav");
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}
}  // namespace

Recorder& Recorder::shared() {
  static Recorder* instance = new Recorder();  // lives until the process ends
  return *instance;
}

void Recorder::setAccessForTesting(AccessAsk ask) { accessOverride() = std::move(ask); }
void Recorder::setSourceForTesting(const std::string& description) { sourceOverride() = description; }

void Recorder::start(std::function<void(bool)> done) {
  AccessAsk ask = accessOverride();
  if (!ask) ask = [](std::function<void(bool)> answer) { answer(true); };
  // The answer may come on any thread; nothing is touched before it is back on the main queue.
  ask([done = std::move(done)](bool granted) {
    MainQueue::post([done, granted] {
      if (!granted) {
        Recorder::shared().failure_ = Failure::Refused;
        done(false);
        return;
      }
      Recorder::shared().startGranted(done);
    });
  });
}

void Recorder::startGranted(const std::function<void(bool)>& done) {
  failure_ = Failure::Failed;
  std::optional<std::filesystem::path> file = gst::ensureInit() ? claimRecordingFile() : std::nullopt;
  if (!file) {
    done(false);
    return;
  }
  auto flowing = std::make_shared<std::atomic<bool>>(false);
  auto heard = std::make_shared<std::atomic<bool>>(false);
  GstElement* rec = makeRecorder(*file, flowing, heard);
  if (!rec) {
    std::error_code ec;
    std::filesystem::remove(*file, ec);
    done(false);
    return;
  }
  // A recording still running is closed as if stopped, so its file stays whole.
  finish();
  ++generation_;
  rec_ = rec;
  flowing_ = flowing;
  heard_ = heard;
  ended_ = false;
  url_ = *file;
  db_ = kSilenceDB;
  GstBus* bus = gst_element_get_bus(rec_);
  busWatch_ = gst_bus_add_watch(bus, &Recorder::onBusMessage, this);
  gst_object_unref(bus);
  recording_ = gst_element_set_state(rec_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  // Finding no audio input, the automatic source stands in a silent one of its own: that is no
  // microphone, and recording its silence would only fail later.
  if (recording_) {
    if (GstElement* stand_in = gst_bin_get_by_name(GST_BIN(rec_), kNoInputSource)) {
      gst_object_unref(stand_in);
      recording_ = false;
      failure_ = Failure::NoInput;
    }
  }
  if (!recording_) {
    // The device would not open: nothing was recorded, so the empty file goes too.
    drop();
    std::error_code ec;
    std::filesystem::remove(*file, ec);
    done(false);
    return;
  }
  awaitInput(done);
}

void Recorder::awaitInput(const std::function<void(bool)>& done) {
  struct Wait {
    std::function<void(bool)> done;
    unsigned generation;
    std::chrono::steady_clock::time_point until;
  };
  auto* wait = new Wait{done, generation_, std::chrono::steady_clock::now() + kInputWait};
  g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Wait*>(data);
        Recorder& r = Recorder::shared();
        bool answer = false;
        if (r.generation_ != w->generation || !r.rec_) {
          // Stopped or replaced before any input came: this start did not record.
          r.failure_ = Failure::NoInput;
        } else if (r.heard_->load()) {
          r.failure_ = Failure::None;
          answer = true;
        } else if (r.recording_ && std::chrono::steady_clock::now() < w->until) {
          return G_SOURCE_CONTINUE;
        } else {
          // The input failed or stayed silent of data: nothing was recorded, so nothing is kept.
          r.failure_ = Failure::NoInput;
          r.drop();
          if (r.url_) {
            std::error_code ec;
            std::filesystem::remove(*r.url_, ec);
          }
        }
        auto finish = std::move(w->done);
        delete w;
        finish(answer);
        return G_SOURCE_REMOVE;
      },
      wait);
}

GstElement* Recorder::makeRecorder(const std::filesystem::path& file, const std::shared_ptr<std::atomic<bool>>& flowing,
                                   const std::shared_ptr<std::atomic<bool>>& heard) {
  const std::string srcDesc = gst::deviceDescription(sourceOverride(), "OV_AUDIO_SOURCE", "autoaudiosrc");
  GstElement* src = gst::elementFrom(srcDesc);
  GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
  GstElement* resample = gst_element_factory_make("audioresample", nullptr);
  GstElement* format = gst_element_factory_make("capsfilter", nullptr);
  GstElement* meter = gst_element_factory_make("level", "meter");
  GstElement* wav = gst_element_factory_make("wavenc", "wav");
  GstElement* out = gst_element_factory_make("filesink", nullptr);
  GstElement* chain[] = {src, convert, resample, format, meter, wav, out};
  if (std::any_of(std::begin(chain), std::end(chain), [](GstElement* e) { return e == nullptr; })) {
    for (GstElement* e : chain)
      if (e) gst_object_unref(gst_object_ref_sink(e));
    return nullptr;
  }
  GstCaps* caps = gst_caps_from_string(kRecordCaps);
  g_object_set(format, "caps", caps, nullptr);
  gst_caps_unref(caps);
  g_object_set(meter, "post-messages", TRUE, "interval", kMeterInterval, nullptr);
  g_object_set(out, "location", file.c_str(), nullptr);

  // Marks the stream as flowing once its segment has passed the meter (see stop()), and as
  // heard once its first samples have.
  GstPad* meterIn = gst_element_get_static_pad(meter, "sink");
  addFlagProbe(meterIn, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, flowing);
  addFlagProbe(meterIn, GST_PAD_PROBE_TYPE_BUFFER, heard);
  gst_object_unref(meterIn);

  GstElement* pipeline = gst_pipeline_new("recorder");
  gst_object_ref_sink(pipeline);
  gst_bin_add_many(GST_BIN(pipeline), src, convert, resample, format, meter, wav, out, nullptr);
  if (!gst_element_link_many(src, convert, resample, format, meter, wav, out, nullptr)) {
    gst_object_unref(pipeline);
    return nullptr;
  }
  return pipeline;
}

Json Recorder::level() {
  if (!rec_) return Json{{"recording", false}};
  // Refreshing the meters: take whatever measurements the pipeline has posted since.
  GstBus* bus = gst_element_get_bus(rec_);
  while (GstMessage* msg = gst_bus_pop(bus)) {
    handle(msg);
    gst_message_unref(msg);
  }
  gst_object_unref(bus);
  if (!recording_) return Json{{"recording", false}};
  double seconds = 0;
  if (GstClock* clock = gst_element_get_clock(rec_)) {
    const GstClockTime now = gst_clock_get_time(clock);
    const GstClockTime base = gst_element_get_base_time(rec_);
    if (base != GST_CLOCK_TIME_NONE && now > base) seconds = double(now - base) / double(GST_SECOND);
    gst_object_unref(clock);
  }
  return Json{{"recording", true}, {"db", float(db_)}, {"seconds", seconds}};
}

std::optional<std::filesystem::path> Recorder::stop() {
  finish();
  return url_;
}

void Recorder::finish() {
  if (!rec_) return;
  if (busWatch_) g_source_remove(busWatch_);
  busWatch_ = 0;
  GstBus* bus = gst_element_get_bus(rec_);
  // The writer fills in its header's sizes at the end of the stream; a source that ended
  // by itself has already had it done.
  if (!ended_) {
    if (recording_) {
      // An end sent into a live source still on its way to playing deadlocks it, and a
      // stream ended before its first segment trips up the meter; a device that has just
      // started gets past both within milliseconds, so wait for them, briefly.
      gst_element_get_state(rec_, nullptr, nullptr, GST_SECOND);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!flowing_->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (flowing_->load()) {
      if (recording_) {
        gst_element_send_event(rec_, gst_event_new_eos());
      } else if (GstElement* wav = gst_bin_get_by_name(GST_BIN(rec_), "wav")) {
        // The source stopped on an error: end the stream behind it, so the file still
        // closes as a valid WAV of what was recorded.
        GstPad* pad = gst_element_get_static_pad(wav, "sink");
        gst_pad_send_event(pad, gst_event_new_eos());
        gst_object_unref(pad);
        gst_object_unref(wav);
      }
      if (GstMessage* msg = gst_bus_timed_pop_filtered(bus, kFinishWait,
                                                       GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)))
        gst_message_unref(msg);
    }
  }
  gst_object_unref(bus);
  const bool nothingArrived = !flowing_->load();
  drop();
  if (nothingArrived && url_) {
    // The device never delivered: the recording is a valid WAV without samples.
    try {
      AudioIO::writeWAV({}, kRecordRate, *url_, 16);
    } catch (const std::exception&) {
    }
  }
}

void Recorder::drop() {
  if (!rec_) return;
  if (busWatch_) g_source_remove(busWatch_);
  busWatch_ = 0;
  gst_element_set_state(rec_, GST_STATE_NULL);
  gst_object_unref(rec_);
  rec_ = nullptr;
  recording_ = false;
}

gboolean Recorder::onBusMessage(GstBus*, GstMessage* msg, gpointer self) {
  static_cast<Recorder*>(self)->handle(msg);
  return G_SOURCE_CONTINUE;
}

void Recorder::handle(GstMessage* msg) {
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_ELEMENT: {
      const GstStructure* s = gst_message_get_structure(msg);
      if (!s || !gst_structure_has_name(s, "level")) break;
      const GValue* rms = gst_structure_get_value(s, "rms");
      // level still posts its per-channel values as a GValueArray.
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      const bool isArray = rms && G_VALUE_TYPE(rms) == g_value_array_get_type();
      G_GNUC_END_IGNORE_DEPRECATIONS
      if (!isArray) break;
      auto* values = static_cast<GValueArray*>(g_value_get_boxed(rms));
      if (!values || values->n_values == 0 || !G_VALUE_HOLDS_DOUBLE(&values->values[0])) break;
      db_ = std::clamp(g_value_get_double(&values->values[0]), kSilenceDB, 0.0);
      break;
    }
    case GST_MESSAGE_EOS:
      // The device ended the stream (it went away): the file is complete as it stands.
      ended_ = true;
      recording_ = false;
      break;
    case GST_MESSAGE_ERROR:
      // A lost device ends the recording; stop() still closes the file.
      if (recording_) gst_element_set_state(rec_, GST_STATE_PAUSED);
      recording_ = false;
      break;
    default:
      break;
  }
}

}  // namespace ov
