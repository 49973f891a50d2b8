#pragma once
// Making a user's own voice: a voice folder with the reference sample and "voice.json", then
// a bake job that asks the cloned-voice worker for the voice profile; and the catch-up that
// bakes, once per run and at most twice over all runs, the voices still without a profile.
// Main thread only.
#include <filesystem>
#include <functional>
#include <string>

#include "platform/json.h"

namespace ov::shell::voices {

namespace fs = std::filesystem;

constexpr int kCatchUpTries = 2;
constexpr const char* kTriesFile = ".bake-tries";
constexpr double kMinSeconds = 6.0;

// The request that asks the cloned-voice worker to bake the voice in folder.
Json bakeJob(const std::string& voiceId, const fs::path& folder);
std::string bakeJobId(const std::string& voiceId);

// The "name" argument when it is a non-empty text, else "My voice".
std::string voiceName(const Json& args);
// "voice.json" of a new voice from the voice arguments.
Json voiceMeta(const Json& args, double seconds, double created);

// The attempts counter of a voice folder: a decimal integer (optional sign), surrounding
// white space allowed; anything else, a missing file and a negative count read as 0.
int readTries(const fs::path& folder);

// The cloned-voice client can run: configured, with both of its model files installed.
bool studioReady();

// The voice arguments say the speaker agreed: "consent" is the boolean true. Without it no
// voice is made; the refusal is {"ok": false, "reason": "consent", "seconds": 0}.
bool consentGiven(const Json& args);
Json consentRefusal();

// Makes a user voice from a recording; reply gets the voice result once, on the main thread.
// Without consent it makes nothing and replies the refusal.
void addVoice(const fs::path& recording, const Json& args, std::function<void(const Json&)> reply);

// Queues a bake job for every user voice still without a profile (when studioReady).
void catchUpVoices();
// The page has said "ready": from now on a configured cloned-voice engine starts the catch-up.
void pageReady();
// After the speech clients were configured from the installed engine files.
void speechClientsConfigured();
// Keeps the attempts file up to date from an event of the cloned-voice client.
void noteVoiceNotMade(const Json& event);

// The made and waiting user voices' state for the page: "baking" (its job queued or in
// flight), "failed" (given up) or "waiting".
std::string unmadeState(const std::string& voiceId, const fs::path& folder);

// Forgets the folders seen by the catch-up and the page's readiness (tests).
void resetForTesting();
// Makes the next writes of "voice.json" fail (tests).
void failMetaWritesForTesting(bool fail);

}  // namespace ov::shell::voices
