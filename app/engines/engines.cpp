/*
 * Turns the manifest into a table of entries and answers from the disk what is installed, usable
 * or partly fetched. The constructor fills specs_ and order_ through readManifest(), and the
 * queries look entries up there by id or group. installed() and partialSize() are the base on
 * which the group sums, the sweep and status() rest. Their results are not cached, so a file added
 * or deleted by hand shows at the next call. The download queue uses the same queries to choose
 * its next step.
 */
#include "engines.h"

#include "piece_request.h"
#include "platform/regular_file.h"

#include <glib.h>

#include <cctype>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <set>

namespace ov {

namespace fs = std::filesystem;

namespace {

// An unset variable gives nullopt and an empty one an empty string: dir() treats both alike,
// testHost() does not.
std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Only an absolute URI with a scheme passes; a bare path does not.
bool parsesAsUrl(const std::string& text) {
  return g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr);
}

// Fractions are cut off, so 2.9 gives 2. Converting a double outside the int64 range is undefined,
// so values are clamped just inside 2^63, about 9.22e18: 1e19 gives INT64_MAX. Infinity, NaN and
// values that are not numbers give nullopt, and the caller keeps its default.
std::optional<int64_t> int64From(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The engines folder is the person's: a FIFO or a huge file where a stamp or the manifest
// belongs reads as none, without blocking or filling the memory.
constexpr std::uintmax_t kMaxManifestBytes = 4 << 20;
constexpr std::uintmax_t kMaxStampBytes = 4096;

// Whatever readRegularFile() throws becomes nullopt, so callers treat a file that cannot be read
// like one that is absent.
std::optional<std::string> readText(const fs::path& p, std::uintmax_t maxBytes) {
  try {
    return readRegularFile(p, maxBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Checksums are compared as plain text, so upper-case digits are refused here. The answer also
// decides whether installed() takes an entry for one put in place by hand.
bool isLowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  return true;
}

// The model files the workers load from an engine folder: a voice pack's model or vocoder,
// the diacritics models. A folder holding one of them is an engine, whoever put it there.
bool holdsModel(const fs::path& folder) {
  std::error_code ec;
  for (const char* name : {"model.int8.onnx", "vocoder.int8.onnx", "catt.onnx", "shakkala.bin"})
    if (fs::is_regular_file(folder / name, ec)) return true;
  return false;
}

}  // namespace

Engines::Engines(const fs::path& manifest) { readManifest(manifest); }

Engines::~Engines() {
  anchor_.reset();  // callbacks still on their way find no manager
  retryTimer_.cancel();
  // Dropped after the anchor, so a callback that still arrives while the request goes away cannot
  // lock it and returns.
  task_.reset();
}

// A manifest that cannot be read or parsed, or is not an object, leaves the manager without
// entries. One bad entry is skipped and the others still load.
void Engines::readManifest(const fs::path& manifest) {
  auto text = readText(manifest, kMaxManifestBytes);
  if (!text) return;
  auto root = parseJson(*text);
  if (!root || !root->is_object()) return;
  for (auto it = root->begin(); it != root->end(); ++it) {
    const std::string& id = it.key();
    if (!id.empty() && id[0] == '_') continue;  // notes for people
    const Json& v = it.value();
    if (!v.is_object()) continue;
    Spec s;
    s.id = id;
    // An entry that names no group or file uses its id for both, and so forms a group of its own.
    s.group = jsonString(v, "group", id);
    s.file = jsonString(v, "file", id);
    if (v.contains("bytes"))
      if (auto n = int64From(v["bytes"])) s.bytes = *n;
    s.sha256 = jsonString(v, "sha256", "");
    if (v.contains("partBytes"))
      if (auto n = int64From(v["partBytes"])) s.partBytes = *n;
    // The download arithmetic divides by the piece size: a size that is not positive
    // takes the default.
    if (s.partBytes <= 0) s.partBytes = kDefaultPartBytes;
    if (v.contains("parts") && v["parts"].is_array()) {
      // One element that is not a string discards the whole list. The entry is then not
      // downloadable, but a copy put in place by hand still counts.
      bool allStrings = true;
      for (const auto& p : v["parts"]) allStrings = allStrings && p.is_string();
      if (allStrings)
        for (const auto& p : v["parts"]) {
          std::string url = testHost(p.get<std::string>());
          if (parsesAsUrl(url)) s.parts.push_back(url);
        }
    }
    if (v.contains("fallback") && v["fallback"].is_string()) {
      std::string f = v["fallback"].get<std::string>();
      if (parsesAsUrl(f)) s.fallback = f;
    }
    if (v.contains("unzip") && v["unzip"].is_string()) s.unzip = v["unzip"].get<std::string>();
    specs_[id] = std::move(s);
    order_.push_back(id);
  }
  // ids() keeps this order, so it is also the order in which start() queues the files of a group.
  std::sort(order_.begin(), order_.end());
}

// The variable is read and the folder created at each call, so a folder deleted while the program
// runs comes back at the next use.
fs::path Engines::dir() {
  fs::path d;
  if (auto e = envValue("OV_ENGINES_DIR"); e && !e->empty()) {
    d = *e;
  } else {
    d = fs::path(g_get_user_data_dir()) / "Orvane Audiobook Studio" / "engines";
  }
  std::error_code ec;
  fs::create_directories(d, ec);  // a failure shows later, where the folder is used
  return d;
}

std::string Engines::testHost(const std::string& text) {
  auto base = envValue("OV_ENGINES_BASE");
  if (!base) return text;
  const std::string from = kDownloadBase;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += *base;
    // The search goes on behind the match in the original text, so a replacement that itself
    // contains the old root is not replaced again.
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::vector<std::string> Engines::ids(const std::string& group) const {
  std::vector<std::string> out;
  for (const auto& id : order_)
    if (specs_.at(id).group == group) out.push_back(id);
  return out;
}

// The pointer leads into specs_, which is filled during construction and not changed afterwards,
// so it stays valid as long as the manager lives.
const Engines::Spec* Engines::spec(const std::string& id) const {
  auto it = specs_.find(id);
  return it == specs_.end() ? nullptr : &it->second;
}

// Tells where the entry belongs, whether or not anything is there; nullopt means an unknown id.
std::optional<fs::path> Engines::path(const std::string& id) const {
  const Spec* s = spec(id);
  if (!s) return std::nullopt;
  return dir() / (s->unzip ? *s->unzip : s->file);
}

// An archive is proved by its stamp, which verify() writes into the temporary folder before
// renaming it into place. A changed checksum in the manifest therefore makes an older unpacked
// folder count as not installed, though usable() may still accept it.
bool Engines::installed(const std::string& id) const {
  const Spec* s = spec(id);
  if (!s) return false;
  // An entry without a checksum can only have been put in place by hand (nothing is
  // downloaded for it): its file or folder counts as soon as it holds what the engine reads.
  const bool byHand = !isLowerHex64(s->sha256);
  if (s->unzip) {
    const fs::path folder = dir() / *s->unzip;
    auto stamp = readText(folder / ".ok", kMaxStampBytes);
    if (stamp && *stamp == s->sha256) return true;  // nothing trimmed: a line end makes it differ
    return byHand && holdsModel(folder);
  }
  std::error_code ec;
  fs::path f = fs::weakly_canonical(dir() / s->file, ec);
  if (ec) return false;
  // A file that cannot be examined is not installed, even for an entry whose size is
  // not known yet (0): a missing model must never pass for an installed one.
  auto size = fs::file_size(f, ec);
  if (ec) return false;
  // Size is the only test for a plain file at this point; for a downloaded one, verify() compared
  // the hash before moving it here.
  if (static_cast<int64_t>(size) == s->bytes) return true;
  return byHand && s->bytes == 0 && size > 0;
}

// Weaker than installed(): an archive stamped for another checksum still serves if its model or
// vocoder is there, so an outdated engine keeps working until its replacement is fetched.
bool Engines::usable(const std::string& id) const {
  if (installed(id)) return true;
  const Spec* s = spec(id);
  if (!s || !s->unzip) return false;
  const fs::path folder = dir() / *s->unzip;
  std::error_code ec;
  if (!fs::exists(folder / ".ok", ec)) return false;
  return fs::is_regular_file(folder / "model.int8.onnx", ec) || fs::is_regular_file(folder / "vocoder.int8.onnx", ec);
}

// start() refuses a whole group if a missing member fails this test.
bool Engines::downloadable(const std::string& id) const {
  const Spec* s = spec(id);
  return s && s->bytes > 0 && isLowerHex64(s->sha256) && !s->parts.empty();
}

bool Engines::groupInstalled(const std::string& group) const {
  auto members = ids(group);
  // Without this test a group name that no entry uses would pass as installed, since the loop
  // finds nothing missing.
  if (members.empty()) return false;
  for (const auto& id : members)
    if (!installed(id)) return false;
  return true;
}

int64_t Engines::total(const std::vector<std::string>& list) const {
  int64_t sum = 0;
  for (const auto& id : list)
    if (const Spec* s = spec(id)) sum += s->bytes;
  return sum;
}

// An installed entry counts with its manifest size, so a complete group reaches exactly total(). A
// partial file is capped: 130 bytes on disk for a 100-byte entry count as 100.
int64_t Engines::have(const std::vector<std::string>& list) const {
  int64_t sum = 0;
  for (const auto& id : list) {
    const Spec* s = spec(id);
    if (!s) continue;
    sum += installed(id) ? s->bytes : std::min(partialSize(*s), s->bytes);
  }
  return sum;
}

int Engines::sweepLeftovers() const {
  std::error_code ec;
  int removed = 0;
  for (fs::directory_iterator it(dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // is_regular_file() follows links, so the second test is what keeps a link to a file from
    // being swept.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    bool stale = name.rfind(".piece-", 0) == 0;
    if (!stale && name.size() > 8 && name.ends_with(".partial")) {
      const std::string file = name.substr(0, name.size() - 8);
      auto owner = std::find_if(specs_.begin(), specs_.end(), [&](const auto& kv) { return kv.second.file == file; });
      // A partial file of exactly the full size stays, because next() sends it straight to
      // verify() without downloading anything.
      stale = owner == specs_.end() || installed(owner->first) || partialSize(owner->second) > owner->second.bytes;
    }
    std::error_code rm;
    if (stale && fs::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

// A missing partial file counts as 0, which makes next() begin at piece 0.
int64_t Engines::partialSize(const Spec& s) const {
  std::error_code ec;
  auto size = fs::file_size(dir() / (s.file + ".partial"), ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

// Between files, when nothing is current, the front of the queue speaks for the group. remove()
// relies on this to decide whether it must cancel first.
std::optional<std::string> Engines::currentGroup() const {
  if (current)
    if (const Spec* s = spec(current->first)) return s->group;
  if (!queue.empty())
    if (const Spec* s = spec(queue.front())) return s->group;
  return std::nullopt;
}

Json Engines::status() const {
  Json out = Json::object();
  Json groups = Json::object();
  const auto active = currentGroup();
  for (const auto& id : order_) {
    const Spec& s = specs_.at(id);
    auto p = path(id);
    out[id] = {{"installed", installed(id)},
               {"usable", usable(id)},
               {"downloadable", downloadable(id)},
               {"folder", s.unzip.has_value()},
               {"path", p ? p->string() : std::string()},
               {"bytes", s.bytes},
               {"group", s.group}};
    // A group is filled in when its first member comes up; later members find it there and skip
    // the sums, which look at the disk.
    if (!groups.contains(s.group)) {
      bool queued = false;
      for (const auto& q : queue)
        if (const Spec* qs = spec(q); qs && qs->group == s.group) queued = true;
      auto members = ids(s.group);
      groups[s.group] = {{"installed", groupInstalled(s.group)},
                         {"have", have(members)},
                         {"total", total(members)},
                         {"active", active && *active == s.group},
                         {"queued", queued}};
    }
  }
  // These two keys cannot clash with an entry, because readManifest() skips ids that begin with an
  // underscore.
  out["_groups"] = groups;
  // The sums and the installed flag cover the "voice" group alone, while state and group describe
  // whatever the queue is working on.
  out["_all"] = {{"installed", allInstalled()}, {"state", state},          {"have", haveBytes()},
                 {"total", totalBytes()},       {"dir", dir().string()},   {"group", active.value_or("")}};
  return out;
}

}  // namespace ov
