#include "playback.h"

#include <algorithm>

#include "audio/gst_elements.h"

namespace ov {

namespace {
std::string& sinkOverride() {
  static std::string s;
  return s;
}

// playbin's GstPlayFlags: audio with software volume; no video or subtitles, so an
// audiobook's cover picture is never decoded.
constexpr guint kPlayFlagAudio = 1u << 1;
constexpr guint kPlayFlagSoftVolume = 1u << 4;

constexpr double kSecond = double(GST_SECOND);
}  // namespace

Playback& Playback::shared() {
  static Playback* instance = new Playback();  // lives until the process ends
  return *instance;
}

void Playback::setSinkForTesting(const std::string& description) { sinkOverride() = description; }

void Playback::play(const std::string& path, float rate, double from) {
  stop();
  rate_ = rate;
  if (!gst::ensureInit()) return;
  GstElement* player = gst_element_factory_make("playbin", nullptr);
  if (!player) return;
  player_ = GST_ELEMENT(gst_object_ref_sink(player));
  g_object_set(player_, "flags", kPlayFlagAudio | kPlayFlagSoftVolume, nullptr);
  // scaletempo stretches time without changing the pitch, like a time-domain pitch algorithm.
  if (GstElement* tempo = gst_element_factory_make("scaletempo", nullptr))
    g_object_set(player_, "audio-filter", tempo, nullptr);
  const std::string sinkDesc = gst::deviceDescription(sinkOverride(), "OV_AUDIO_SINK", "autoaudiosink");
  sink_ = gst::elementFrom(sinkDesc);
  if (sink_) g_object_set(player_, "audio-sink", sink_, nullptr);

  GstBus* bus = gst_element_get_bus(player_);
  busWatch_ = gst_bus_add_watch(bus, &Playback::onBusMessage, this);
  gst_object_unref(bus);

  segmentRate_ = 1;
  prerolled_ = false;
  atEnd_ = false;
  failed_ = false;
  outputFailed_ = false;
  errorSeen_ = false;
  pendingSeek_.reset();
  seekTarget_.reset();
  if (from > 0) pendingSeek_ = from;
  pendingAccurate_ = false;
  playing_ = rate > 0;

  GError* err = nullptr;
  gchar* uri = gst_filename_to_uri(path.c_str(), &err);
  if (!uri) {
    if (err) g_error_free(err);
    failed_ = true;
    playing_ = false;
    return;
  }
  g_object_set(player_, "uri", uri, nullptr);
  g_free(uri);
  // Open the file paused; the start position and the rate are set once it can seek, and only
  // then does it start (see the ASYNC_DONE handling).
  if (gst_element_set_state(player_, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
    failed_ = true;
    playing_ = false;
    // The error that says what failed (the file or the output) is on the bus already: read
    // now, so that the first state asked for says it.
    GstBus* errors = gst_element_get_bus(player_);
    if (GstMessage* error = gst_bus_pop_filtered(errors, GST_MESSAGE_ERROR)) {
      handle(error);
      gst_message_unref(error);
    }
    gst_object_unref(errors);
  }
}

void Playback::stop() {
  if (!player_) return;
  gst_element_set_state(player_, GST_STATE_NULL);
  if (busWatch_) g_source_remove(busWatch_);
  busWatch_ = 0;
  gst_object_unref(player_);
  player_ = nullptr;
  sink_ = nullptr;
  playing_ = false;
  prerolled_ = false;
  atEnd_ = false;
  failed_ = false;
  outputFailed_ = false;
  errorSeen_ = false;
  pendingSeek_.reset();
  seekTarget_.reset();
}

void Playback::pause() {
  if (!player_) return;
  playing_ = false;
  if (prerolled_ && !failed_) gst_element_set_state(player_, GST_STATE_PAUSED);
}

void Playback::resume() {
  if (!player_ || failed_ || rate_ <= 0) return;
  playing_ = true;
  if (!prerolled_) return;  // starts when the file is open
  if (rate_ != segmentRate_) {
    double pos = 0;
    queryPosition(pos);
    seekTo(pos, rate_, true);
  }
  gst_element_set_state(player_, GST_STATE_PLAYING);
}

void Playback::setRate(float rate) {
  rate_ = rate;
  if (!player_ || !playing_) return;
  if (rate <= 0) {
    pause();
    return;
  }
  if (!prerolled_) return;  // applied when the file is open
  double pos = 0;
  queryPosition(pos);
  seekTo(pos, rate_, true);
}

void Playback::seek(double seconds) {
  if (!player_ || failed_) return;
  if (!prerolled_) {
    pendingSeek_ = seconds;
    pendingAccurate_ = true;
    return;
  }
  seekTo(seconds, segmentRate_, true);
}

void Playback::seekTo(double seconds, float rate, bool accurate) {
  const gint64 at = gint64(std::max(0.0, seconds) * 1000.0 + 0.5) * (GST_SECOND / 1000);  // whole ms
  auto flags = GstSeekFlags(GST_SEEK_FLAG_FLUSH | (accurate ? GST_SEEK_FLAG_ACCURATE : 0));
  if (gst_element_seek(player_, rate, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, at, GST_SEEK_TYPE_NONE,
                       GST_CLOCK_TIME_NONE)) {
    segmentRate_ = rate;
    atEnd_ = false;
    seekTarget_ = seconds;
  }
}

gboolean Playback::onBusMessage(GstBus*, GstMessage* msg, gpointer self) {
  static_cast<Playback*>(self)->handle(msg);
  return G_SOURCE_CONTINUE;
}

void Playback::handle(GstMessage* msg) {
  if (!player_) return;
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_ASYNC_DONE:
      if (GST_MESSAGE_SRC(msg) != GST_OBJECT(player_)) break;
      seekTarget_.reset();  // a seek completes with the pipeline prerolled again
      if (prerolled_ || failed_) break;
      prerolled_ = true;
      if (pendingSeek_ || (playing_ && rate_ != segmentRate_)) {
        seekTo(pendingSeek_.value_or(0), playing_ ? rate_ : segmentRate_, pendingAccurate_);
        pendingSeek_.reset();
      }
      if (playing_) gst_element_set_state(player_, GST_STATE_PLAYING);
      break;
    case GST_MESSAGE_EOS:
      // Like a player that pauses at the end of its item: a later seek shows the new
      // position without playing on.
      atEnd_ = true;
      playing_ = false;
      seekTarget_.reset();
      gst_element_set_state(player_, GST_STATE_PAUSED);
      break;
    case GST_MESSAGE_ERROR:
      // The first error says what failed: later ones follow from it.
      if (!errorSeen_) outputFailed_ = fromOutput(GST_MESSAGE_SRC(msg));
      errorSeen_ = true;
      failed_ = true;
      playing_ = false;
      pendingSeek_.reset();
      seekTarget_.reset();
      gst_element_set_state(player_, GST_STATE_NULL);
      break;
    default:
      break;
  }
}

// Whether an error came from the sound output: the sink given to the player or a part of
// it, or any sink (the player's own choice of output when none was given).
bool Playback::fromOutput(GstObject* source) const {
  for (GstObject* o = source; o; o = GST_OBJECT_PARENT(o)) {
    if (sink_ && o == GST_OBJECT(sink_)) return true;
    if (GST_IS_ELEMENT(o) && GST_OBJECT_FLAG_IS_SET(o, GST_ELEMENT_FLAG_SINK) && !GST_IS_BIN(o)) return true;
  }
  return false;
}

bool Playback::queryPosition(double& seconds) const {
  // Until a seek has landed the sink still knows only where it was flushed from; a player's
  // time is the seek's target from the moment it was asked for.
  if (failed_) return false;
  if (const std::optional<double> target = seekTarget_ ? seekTarget_ : pendingSeek_) {
    seconds = *target;
    return true;
  }
  gint64 t = 0;
  if (!player_ || !gst_element_query_position(player_, GST_FORMAT_TIME, &t) || t < 0) return false;
  seconds = double(t) / kSecond;
  return true;
}

bool Playback::queryDuration(double& seconds) const {
  gint64 t = 0;
  if (!player_ || failed_ || !gst_element_query_duration(player_, GST_FORMAT_TIME, &t) || t < 0) return false;
  seconds = double(t) / kSecond;
  return true;
}

Json Playback::state() {
  if (!player_) return Json{{"playing", false}, {"pos", 0}, {"dur", 0}};
  double pos = 0, dur = 0;
  const bool hasPos = queryPosition(pos);
  const bool hasDur = queryDuration(dur);
  // At its end a player's time is the item's duration, whatever the sink last reported.
  if (atEnd_ && hasDur) pos = dur;
  const bool ended = hasDur && pos >= dur - 0.05;
  Json j;
  j["playing"] = !ended && playing_;
  j["pos"] = hasPos || (atEnd_ && hasDur) ? Json(pos) : Json(0);
  j["dur"] = hasDur ? Json(dur) : Json(0);
  j["ended"] = ended;
  if (failed_) j["failed"] = outputFailed_ ? "output" : "file";
  return j;
}

}  // namespace ov
