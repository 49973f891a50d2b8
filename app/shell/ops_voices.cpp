// The voice ops (list, add from a file or the microphone, rename, delete) and the speech
// clients' wiring to the installed engine files.
#include <gio/gio.h>

#include "audio/recorder.h"
#include "engines/voice_engine.h"
#include "library/store.h"
#include "platform/files.h"
#include "platform/regular_file.h"
#include "studio_ops.h"
#include "voice_making.h"

namespace ov::shell {

namespace {
namespace fs = std::filesystem;

// A token list names a few hundred symbols, one a line.
constexpr std::uintmax_t kMaxTokenListBytes = 16u << 20;

std::optional<std::string> readText(const fs::path& p) {
  try {
    return readRegularFile(p, kMaxTokenListBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The Arabic packs that need a token list get the copy the application ships.
void placeTokenLists(Engines& engines) {
  auto res = Store::resources();
  if (!res) return;
  for (const char* id : {"voice-fast-ar-ps", "voice-fast-ar-eg"}) {
    auto where = engines.path(id);
    if (!engines.installed(id) || !where) continue;
    auto text = readText(*res / "web" / "tokens" / (std::string(id) + ".txt"));
    if (!text) continue;
    if (readText(*where / "tokens.txt") == text) continue;
    try {
      atomicWrite(*where / "tokens.txt", *text);
    } catch (const std::exception&) {
    }
  }
}

bool moveToTrash(const fs::path& folder) {
  GFile* file = g_file_new_for_path(folder.c_str());
  const bool ok = g_file_trash(file, nullptr, nullptr);
  g_object_unref(file);
  return ok;
}

// The folder of a user voice id ("u:" + a plain folder name), or none.
std::optional<fs::path> userVoiceDir(const std::string& id) {
  if (id.rfind("u:", 0) != 0) return std::nullopt;
  return Store::voiceDir(id);
}

// The user voices still without a profile, with the state of their making.
Json unmadeVoices() {
  Json out = Json::array();
  for (const fs::path& folder : Store::unmadeVoices()) {
    Json v = Store::readVoiceMeta(folder).meta;
    const std::string id = "u:" + folder.filename().string();
    v["id"] = id;
    v["dir"] = folder.string();
    v["builtin"] = false;
    v["sample"] = (folder / "sample.wav").string();
    v["state"] = voices::unmadeState(id, folder);
    out.push_back(std::move(v));
  }
  return out;
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

void configureSpeechClients(Engines& engines) {
  placeTokenLists(engines);
  if (auto fast = engines.path("voice-fast"); fast && engines.usable("voice-fast")) {
    std::optional<std::string> arDir;
    if (auto ar = engines.path("voice-fast-ar"); ar && engines.usable("voice-fast-ar")) arDir = ar->string();
    VoiceEngine::fast().configureFast(fast->string(), arDir);
  }
  auto t3 = engines.path("voice-t3");
  auto s3 = engines.path("voice-s3");
  if (t3 && s3 && engines.installed("voice-t3") && engines.installed("voice-s3")) {
    std::error_code ec1, ec2;
    fs::path r3 = fs::canonical(*t3, ec1), rs = fs::canonical(*s3, ec2);
    VoiceEngine::shared().configure((ec1 ? *t3 : r3).string(), (ec2 ? *s3 : rs).string());
    voices::speechClientsConfigured();
  }
}

void registerVoiceOps(ShellContext& ctx) {
  Bridge& bridge = ctx.bridge;
  ShellContext* c = &ctx;

  // "unmade" adds the voices still being made, so the page can show their state; "damaged"
  // the linked voice folders, which only go to the Trash.
  bridge.add("voiceList", [](const Call& call) {
    call.reply(Json{{"voices", Store::listVoices()}, {"unmade", unmadeVoices()}, {"damaged", Store::damagedVoices()}});
  });

  // A voice is made only of a speaker who agreed to it: without consent no panel is shown.
  bridge.add("voiceAddFile", [c](const Call& call) {
    if (!voices::consentGiven(call.args())) return call.reply(voices::consentRefusal());
    if (!c->panels) return call.reply(Json{{"ok", false}, {"cancelled", true}});
    c->panels->openFiles("Choose a voice recording", "Choose", audioPanelExts(), false,
                         [call](std::vector<fs::path> files) {
                           if (files.empty()) return call.reply(Json{{"ok", false}, {"cancelled", true}});
                           voices::addVoice(files[0], call.args(), [call](const Json& result) { call.reply(result); });
                         });
  });

  // A failed start says why: "access" (refused), "noInput" (no microphone delivered sound) or
  // "failed" (the recorder could not be made or started).
  bridge.add("voiceRecordStart", [](const Call& call) {
    Recorder::shared().start([call](bool ok) {
      if (ok) return call.reply(Json{{"ok", true}});
      const Recorder::Failure why = Recorder::shared().failure();
      call.reply(Json{{"ok", false},
                      {"reason", why == Recorder::Failure::Refused   ? "access"
                                 : why == Recorder::Failure::NoInput ? "noInput"
                                                                     : "failed"}});
    });
  });

  bridge.add("voiceRecordLevel", [](const Call& call) { call.reply(Recorder::shared().level()); });

  bridge.add("voiceRecordStop", [](const Call& call) {
    const auto d = call.args().find("discard");
    const bool discard = d != call.args().end() && d->is_boolean() && d->get<bool>();
    // Kept without consent, the recording goes on, so nothing recorded is lost: the speaker's
    // agreement can still be given and the recording stopped again.
    if (!discard && !voices::consentGiven(call.args())) return call.reply(voices::consentRefusal());
    const std::optional<fs::path> file = Recorder::shared().stop();
    if (!file) return call.reply(Json{{"ok", false}});
    if (discard) {
      removeQuietly(*file);
      return call.reply(Json{{"ok", true}});
    }
    Json args = call.args();
    args["source"] = "recording";
    voices::addVoice(*file, args, [call, file = *file](const Json& result) {
      removeQuietly(file);
      call.reply(result);
    });
  });

  bridge.add("voiceDelete", [](const Call& call) {
    const std::string id = call.argText("id");
    const auto folder = userVoiceDir(id);
    if (!folder) return call.reply(Json{{"ok", false}});
    // A bake still waiting would otherwise write a profile into a folder that is gone.
    const std::string job = voices::bakeJobId(id);
    if (VoiceEngine::shared().has(job)) VoiceEngine::shared().cancel(std::vector<std::string>{job});
    call.reply(Json{{"ok", moveToTrash(*folder)}});
  });

  bridge.add("voiceRename", [](const Call& call) {
    // The description is read and written through the voice's folder held open: a folder
    // swapped for a link meanwhile is never written through.
    const std::string name = call.argText("name"), id = call.argText("id");
    auto folder = Store::openUserVoice(id);
    if (!folder) {
      // A linked folder is said apart: the person sees why it cannot be renamed.
      std::error_code ec;
      const auto named = userVoiceDir(id);
      if (named && fs::is_symlink(fs::symlink_status(*named, ec)))
        return call.reply(Json{{"ok", false}, {"damaged", "link"}});
      return call.reply(Json{{"ok", false}});
    }
    // A description that cannot be read is the person's to mend: a new one would lose it.
    Store::VoiceMeta read = Store::readVoiceMetaIn(*folder);
    if (!read.damage.empty()) return call.reply(Json{{"ok", false}, {"damaged", read.damage}});
    Json meta = std::move(read.meta);
    meta["name"] = Json{{"en", name}, {"ar", name}};
    if (auto g = call.args().find("gender"); g != call.args().end() && g->is_string()) meta["gender"] = *g;
    try {
      folder->writeFile("voice.json", meta.dump(2));
    } catch (const std::exception&) {
      return call.reply(Json{{"ok", false}});
    }
    call.reply(Json{{"ok", true}});
  });
}

void registerStudioOps(ShellContext& ctx) {
  registerEngineOps(ctx);
  registerAudioOps(ctx);
  registerLibraryOps(ctx);
  registerImportOps(ctx);
  registerVoiceOps(ctx);
  registerPhoneShareOps(ctx);
  registerVideoOps(ctx);
}

}  // namespace ov::shell
