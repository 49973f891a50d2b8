#pragma once
// The application's persisted settings: one JSON object in
// $XDG_CONFIG_HOME/orvane-studio/settings.json, rewritten whole and atomically. It holds the
// page's preferences as the text the page last sent ("prefs.v1") and the window frame
// ("window.main").
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.h"

namespace ov::shell {

namespace fs = std::filesystem;

class SettingsFile {
 public:
  explicit SettingsFile(fs::path file);
  // $XDG_CONFIG_HOME (else ~/.config) + "orvane-studio/settings.json".
  static fs::path defaultPath();

  std::optional<std::string> text(const std::string& key) const;
  std::optional<Json> value(const std::string& key) const;
  // Each set rewrites the file; a failure to write leaves the old file and returns false.
  bool setText(const std::string& key, const std::string& text);
  bool setValue(const std::string& key, const Json& value);
  const fs::path& path() const { return path_; }

 private:
  Json load() const;
  bool store(const std::string& key, Json value);
  fs::path path_;
};

// The preferences in force: the test override while one is set (the screenshot mode), else
// the stored text when it is a JSON object, else an empty object.
class Prefs {
 public:
  static constexpr const char* kKey = "prefs.v1";
  explicit Prefs(SettingsFile& file) : file_(file) {}

  Json get() const;
  // The page's "prefsSet": the args text as received, or the args object into the override.
  void set(const std::string& argsText, const Json& args);

  void setTestPrefs(std::optional<Json> prefs) { test_ = std::move(prefs); }
  bool hasTestPrefs() const { return test_.has_value(); }

 private:
  SettingsFile& file_;
  std::optional<Json> test_;
};

}  // namespace ov::shell
