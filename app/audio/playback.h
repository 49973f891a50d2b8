#pragma once
// Listening in the studio: one audio file at a time, at a speed that keeps the pitch
// (playbin with scaletempo), with its position read by polling. Main thread only; the
// pipeline's messages arrive on the main loop (MainQueue).
#include <gst/gst.h>

#include <optional>
#include <string>

#include "platform/json.h"

namespace ov {

class Playback {
 public:
  static Playback& shared();

  // Drops any current player and plays `path` from its start, or from `from` seconds when
  // above 0, at `rate` (1 is normal speed).
  void play(const std::string& path, float rate, double from);
  void stop();
  void pause();
  // Plays at the stored rate, if there is a player.
  void resume();
  // Stored for the next resume; applied at once when playing. A rate of 0 or below pauses.
  void setRate(float rate);
  void seek(double seconds);

  // {"playing", "pos", "dur", "ended"} for the page: integer 0 for a position or duration
  // that is not known; "ended" only while there is a player. A player that failed says why in
  // "failed": "output" (no sound output could be opened) or "file" (the file could not be
  // opened or decoded).
  Json state();

  float rate() const { return rate_; }

  // The audio sink as a launch description (tests: "fakesink sync=true"); an empty
  // text restores OV_AUDIO_SINK or "autoaudiosink". Used by the next play().
  static void setSinkForTesting(const std::string& description);

  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

 private:
  Playback() = default;
  ~Playback() = default;

  static gboolean onBusMessage(GstBus* bus, GstMessage* msg, gpointer self);
  void handle(GstMessage* msg);
  void seekTo(double seconds, float rate, bool accurate);
  bool queryPosition(double& seconds) const;
  bool queryDuration(double& seconds) const;
  bool fromOutput(GstObject* source) const;

  GstElement* player_ = nullptr;
  guint busWatch_ = 0;
  float rate_ = 1;
  // The platform player's own rate being above 0: it was asked to play and has not paused,
  // failed or reached its end since.
  bool playing_ = false;
  bool prerolled_ = false;  // the file is open and seekable
  bool atEnd_ = false;
  bool failed_ = false;                // the file could not be opened or decoded, or the output
  bool outputFailed_ = false;          // what failed was the sound output
  bool errorSeen_ = false;             // the player's first error was read
  GstElement* sink_ = nullptr;         // the audio sink given to the player (not owned)
  float segmentRate_ = 1;              // the rate the pipeline runs at now
  std::optional<double> pendingSeek_;  // asked for before the file was open
  std::optional<double> seekTarget_;   // asked for and not yet landed
  bool pendingAccurate_ = false;
};

}  // namespace ov
