#pragma once
// The engine download manager: the manifest of engine files ("web/engines.json"), where
// they live on disk, and whether each is installed and usable.
#include "platform/json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ov {

class Engines {
 public:
  struct Spec {
    std::string id;
    std::string group;
    std::string file;
    int64_t bytes = 0;
    std::string sha256;
    std::vector<std::string> parts;  // piece URLs in file order
    int64_t partBytes = kDefaultPartBytes;
    std::optional<std::string> fallback;
    std::optional<std::string> unzip;
  };
  static constexpr int64_t kDefaultPartBytes = 268435456;  // 256 MiB
  // The root of the download server under which the shipped manifest's piece URLs lie;
  // OV_ENGINES_BASE replaces it.
  static constexpr const char* kDownloadBase = "https://downloads.orvane.app/engines/";

  explicit Engines(const std::filesystem::path& manifest);

  static std::filesystem::path dir();
  static std::string testHost(const std::string& text);

  const std::vector<std::string>& ids() const { return order_; }
  std::vector<std::string> ids(const std::string& group) const;
  const Spec* spec(const std::string& id) const;
  std::optional<std::filesystem::path> path(const std::string& id) const;
  bool installed(const std::string& id) const;
  bool usable(const std::string& id) const;
  // Whether the manifest says enough to fetch the file: a size, a checksum and pieces.
  bool downloadable(const std::string& id) const;
  bool groupInstalled(const std::string& group) const;
  bool allInstalled() const { return groupInstalled("voice"); }
  int64_t total(const std::vector<std::string>& ids) const;
  int64_t have(const std::vector<std::string>& ids) const;
  int64_t totalBytes() const { return total(ids("voice")); }
  int64_t haveBytes() const { return have(ids("voice")); }
  int64_t partialSize(const Spec& spec) const;
  std::optional<std::string> currentGroup() const;
  Json status() const;

  std::function<void(const Json&)> onEvent;
  std::string state = "idle";

  // Download progress, driven by the download queue.
  std::optional<std::pair<std::string, int>> current;  // file id and piece index
  std::vector<std::string> queue;                       // the first is being worked on

 private:
  void readManifest(const std::filesystem::path& manifest);
  std::map<std::string, Spec> specs_;
  std::vector<std::string> order_;
};

}  // namespace ov
