/*
 * Keeps settings as one JSON object on disk and layers the page's preferences over it. Nothing is
 * cached: each read parses the file again, and each change loads the whole object, replaces one
 * key and writes everything back. Preferences sit in that object as a string holding JSON, so they
 * are parsed a second time on the way out. A test override in Prefs bypasses the file in both
 * directions.
 */
#include "settings_file.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/files.h"
#include "platform/regular_file.h"

namespace ov::shell {

namespace {
// The studio's choices and a few lists of recent places: kilobytes. A larger file is none the
// studio wrote; it is kept aside like any other it cannot read.
constexpr std::uintmax_t kMaxSettingsBytes = 4u << 20;
}  // namespace

SettingsFile::SettingsFile(fs::path file) : path_(std::move(file)) {}

fs::path SettingsFile::defaultPath() {
  fs::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME such as "conf" is ignored, as if unset, and the path is built from
  // HOME.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : "/tmp") / ".config";
  }
  return base / "orvane-studio" / "settings.json";
}

// A missing file is an ordinary first start and gives an empty object. A failed read, broken JSON
// or a root that is no object, such as "[]", all fall through to the rename.
Json SettingsFile::load() const {
  std::error_code ec;
  if (!fs::exists(path_, ec)) return Json::object();
  try {
    auto parsed = parseJson(readRegularFile(path_, kMaxSettingsBytes));
    if (parsed && parsed->is_object()) return *parsed;
  } catch (const std::exception&) {
  }
  // Keep the unreadable file aside rather than writing over it: nothing the user had is lost.
  fs::path aside = path_;
  aside += ".bad";
  fs::rename(path_, aside, ec);
  std::fprintf(stderr, "orvane-studio: settings file %s could not be read; kept as %s\n",
               path_.c_str(), aside.c_str());
  return Json::object();
}

std::optional<std::string> SettingsFile::text(const std::string& key) const {
  Json all = load();
  auto it = all.find(key);
  if (it == all.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Json> SettingsFile::value(const std::string& key) const {
  Json all = load();
  auto it = all.find(key);
  if (it == all.end()) return std::nullopt;
  return *it;
}

bool SettingsFile::store(const std::string& key, Json value) {
  Json all = load();
  all[key] = std::move(value);
  try {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    // Invalid UTF-8 in a value is written as the replacement character; the default handler would
    // throw and the change would not be saved.
    atomicWrite(path_, all.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvane-studio: cannot write settings %s: %s\n", path_.c_str(), e.what());
    return false;
  }
}

bool SettingsFile::setText(const std::string& key, const std::string& text) { return store(key, text); }
bool SettingsFile::setValue(const std::string& key, const Json& value) { return store(key, value); }

Json Prefs::get() const {
  if (test_) return *test_;
  if (auto text = file_.text(kKey)) {
    auto parsed = parseJson(*text);
    if (parsed && parsed->is_object()) return *parsed;
  }
  return Json::object();
}

void Prefs::set(const std::string& argsText, const Json& args) {
  if (test_) {
    // Arguments that are no object empty the override but leave it set, so the file stays out of
    // use.
    test_ = args.is_object() ? args : Json::object();
    return;
  }
  file_.setText(kKey, argsText);
}

}  // namespace ov::shell
