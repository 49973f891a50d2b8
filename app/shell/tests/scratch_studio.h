#pragma once
// The stand-ins a window test sets up for the studio, put back when the test ends (also when
// it stops early): no system busy marks, a scratch library in the test's folder, the staged
// resources, and the sound output a test chose.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "audio/busy.h"
#include "audio/playback.h"
#include "library/store.h"

namespace ov::shell {

class ScratchStudio {
 public:
  explicit ScratchStudio(const std::filesystem::path& dir) {
    Busy::setPlatformForTesting([](const std::string&) { return std::make_unique<Busy::Activity>(); });
    Store::setTest(dir / "store");
    Store::setResources(std::filesystem::path(OV_STAGE_DIR) / "share" / "orvane-studio");
    ::setenv("OV_TEST", "1", 1);
  }
  ~ScratchStudio() {
    Playback::setSinkForTesting("");
    Store::setTest(std::nullopt);
    Store::setResources(std::nullopt);
    Busy::setPlatformForTesting({});
  }
  ScratchStudio(const ScratchStudio&) = delete;
  ScratchStudio& operator=(const ScratchStudio&) = delete;
};

}  // namespace ov::shell
