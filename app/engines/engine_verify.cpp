// Checking a complete engine file against the manifest's SHA-256 and putting it in place
// (moving a plain file, unpacking an archive into its folder with the ".ok" stamp), and
// removing a whole download group from disk.
#include "engine_archive.h"
#include "engines.h"

#include "platform/files.h"
#include "platform/main_queue.h"
#include "platform/queues.h"

#include <algorithm>

namespace ov {

namespace fs = std::filesystem;

namespace {

enum class Installed { ok, unpackFailed, moveFailed, removed };

// Runs off the main thread with copies only.
Installed installChecked(const Engines::Spec& s, const fs::path& folder, const fs::path& partial,
                         std::optional<int64_t> freeBytes, std::string& why) {
  std::error_code ec;
  if (s.unzip) {
    const fs::path target = folder / *s.unzip;
    const fs::path temp = folder / (*s.unzip + ".unpacking");
    fs::remove_all(temp, ec);
    fs::create_directories(temp, ec);
    auto failed = [&](std::string reason) {
      why = std::move(reason);
      std::error_code ignored;
      fs::remove_all(temp, ignored);
      return Installed::unpackFailed;
    };
    if (auto error = unpackZip(partial, temp, engineUnpackLimits(s.bytes, freeBytes))) return failed(*error);
    try {
      atomicWrite(temp / ".ok", s.sha256);
    } catch (const std::exception& e) {
      return failed(std::string("stamp: ") + e.what());
    }
    fs::remove_all(target, ec);
    fs::rename(temp, target, ec);
    if (ec) return failed("move: " + ec.message());
    fs::remove(partial, ec);
    return Installed::ok;
  }
  const fs::path target = folder / s.file;
  fs::remove(target, ec);
  fs::rename(partial, target, ec);
  if (ec) {
    why = "move: " + ec.message();
    return Installed::moveFailed;
  }
  return Installed::ok;
}

}  // namespace

void Engines::verify(const Spec& s) {
  std::shared_ptr<Removals> removals = removals_;
  const uint64_t removalsAtStart = removals->of(s.group);
  verifying = true;
  state = "verifying";
  send("verifying");
  const fs::path folder = dir();
  const fs::path partial = folder / (s.file + ".partial");
  std::weak_ptr<Anchor> weak = anchor_;
  // A staged shortage of the tests; otherwise the unpacking measures the volume itself.
  const std::optional<int64_t> freeBytes = volumeFreeBytes ? volumeFreeBytes(folder) : std::nullopt;
  GlobalPool::async([weak, s, folder, partial, freeBytes, removals, removalsAtStart] {
    const std::string hex = sha256File(partial);
    Installed outcome = Installed::ok;
    std::string why;
    if (removals->of(s.group) != removalsAtStart)
      outcome = Installed::removed;
    else if (hex == s.sha256)
      outcome = installChecked(s, folder, partial, freeBytes, why);
    MainQueue::post([weak, s, hex, outcome, why, removalsAtStart] {
      auto a = weak.lock();
      if (!a) return;
      Engines& e = *a->self;
      e.verifying = false;
      // The group was removed while this file was checked or unpacked: whatever the install
      // put in place goes again, and the queue carries on without it.
      if (outcome == Installed::removed || e.removals_->of(s.group) != removalsAtStart) {
        e.removeFiles(s);
        e.next();
        return;
      }
      if (hex != s.sha256) {
        e.log(s.file + ": checksum mismatch, starting it again");
        std::error_code ec;
        fs::remove(e.dir() / (s.file + ".partial"), ec);
        e.retryOrFail(s, "checksum");
        return;
      }
      if (outcome != Installed::ok) {
        if (!why.empty()) e.log(s.file + ": " + why);
        // An archive that did not unpack keeps its partial file, so a later start unpacks it
        // again without downloading; a plain file that could not be moved likewise.
        e.fail(s, outcome == Installed::unpackFailed ? "unzip" : "move");
        return;
      }
      e.verified(s);
    });
  });
}

void Engines::verified(const Spec& s) {
  attempts = 0;
  if (!queue.empty() && queue.front() == s.id) queue.erase(queue.begin());
  send("fileDone", std::nullopt, {{"which", s.id}});
  if (!queue.empty())
    if (const Spec* nextSpec = spec(queue.front()); nextSpec && nextSpec->group == s.group) {
      next();
      return;
    }
  send("done", s.group);
  lastGroup.reset();
  next();
}

void Engines::remove(const std::string& group) {
  if (auto g = currentGroup(); g && *g == group) cancel();
  queue.erase(std::remove_if(queue.begin(), queue.end(),
                             [&](const std::string& id) {
                               const Spec* s = spec(id);
                               return s && s->group == group;
                             }),
              queue.end());
  removals_->bump(group);
  for (const auto& id : ids(group)) removeFiles(specs_.at(id));
  send("removed", group);
}

void Engines::removeFiles(const Spec& s) const {
  const fs::path folder = dir();
  std::error_code ec;
  if (auto p = path(s.id)) fs::remove_all(*p, ec);
  if (s.unzip) fs::remove_all(folder / (*s.unzip + ".unpacking"), ec);
  fs::remove(folder / (s.file + ".partial"), ec);
  fs::remove(folder / s.file, ec);
}

}  // namespace ov
