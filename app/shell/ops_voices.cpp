// The voice list and the speech clients' wiring to the installed engine files.
#include "engines/voice_engine.h"
#include "library/store.h"
#include "platform/files.h"
#include "studio_ops.h"

namespace ov::shell {

namespace {
namespace fs = std::filesystem;

std::optional<std::string> readText(const fs::path& p) {
  try {
    return readFile(p);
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
    // The catch-up of unmade voices joins here with voice making.
  }
}

void registerVoiceOps(ShellContext& ctx) {
  ctx.bridge.add("voiceList", [](const Call& call) { call.reply(Json{{"voices", Store::listVoices()}}); });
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
