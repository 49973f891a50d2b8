#pragma once
// Recording the microphone for a new user voice: 48000 Hz mono 16-bit PCM into a WAV file in
// the temporary folder, with its level read by polling. Main thread only.
#include <gst/gst.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/json.h"

namespace ov {

class Recorder {
 public:
  static Recorder& shared();

  // Asks for the microphone and starts a recording; `done` gets true once the first sound
  // from the input has arrived, false when access was refused, the recorder could not be made
  // or started, or no input delivered anything within a few seconds (see failure()).
  // `done` always runs later, on the main queue.
  void start(std::function<void(bool)> done);

  // Why the latest start() answered false.
  enum class Failure { None, Refused, NoInput, Failed };
  Failure failure() const { return failure_; }
  // {"recording": true, "db": average power of the last metering period (dB, -160 before
  // the first), "seconds": time recorded} while recording, else {"recording": false}.
  Json level();
  // Finishes the file and drops the recorder; the latest recording's file, if any.
  std::optional<std::filesystem::path> stop();

  std::optional<std::filesystem::path> url() const { return url_; }

  // The platform's microphone-access question; it answers on any thread. The default grants
  // access (Linux has no per-application microphone permission to ask for).
  using AccessAsk = std::function<void(std::function<void(bool granted)>)>;
  static void setAccessForTesting(AccessAsk ask);
  // The audio source as a launch description (tests: "audiotestsrc is-live=true");
  // an empty text restores OV_AUDIO_SOURCE or "autoaudiosrc".
  static void setSourceForTesting(const std::string& description);

  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

 private:
  Recorder() = default;
  ~Recorder() = default;

  void startGranted(const std::function<void(bool)>& done);
  // Answers `done` once input has arrived, or gives the recording up when none comes.
  void awaitInput(const std::function<void(bool)>& done);
  // `flowing` turns true once the stream has reached the meter, `heard` once sound has.
  GstElement* makeRecorder(const std::filesystem::path& file, const std::shared_ptr<std::atomic<bool>>& flowing,
                           const std::shared_ptr<std::atomic<bool>>& heard);
  void finish();  // ends the current recording's file and drops the recorder
  void drop();
  static gboolean onBusMessage(GstBus* bus, GstMessage* msg, gpointer self);
  void handle(GstMessage* msg);

  GstElement* rec_ = nullptr;
  std::shared_ptr<std::atomic<bool>> flowing_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> heard_ = std::make_shared<std::atomic<bool>>(false);
  unsigned generation_ = 0;  // counts the recordings started; a wait for input checks it is still its own
  Failure failure_ = Failure::None;
  guint busWatch_ = 0;
  bool recording_ = false;
  bool ended_ = false;  // the source ended the stream and the file is closed
  double db_ = -160;
  std::optional<std::filesystem::path> url_;
};

}  // namespace ov
