// The book job the page sends (tests/page/fixtures/page_jobs.json, written and checked by the
// page's Chromium test) read by the studio: every key the page sends is one the studio reads,
// with the value the person set, and the page reaches every setting the studio reads.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "audio/studio.h"
#include "platform/files.h"

namespace ov {
namespace {

// A missing, unparsable or incomplete fixture is recorded as a test failure and answered with an
// empty object. ADD_FAILURE is used because the ASSERT macros return void, which a function with a
// result cannot do.
Json pageJobs() {
  auto parsed = parseJson(readFile(OV_PAGE_JOBS));
  if (!parsed || !parsed->is_object() || !parsed->contains("bookJob")) {
    ADD_FAILURE() << "no book job in " << OV_PAGE_JOBS;
    return Json::object();
  }
  return *parsed;
}

using SettingsField = std::function<double(const Studio::Settings&)>;
using ItemField = std::function<double(const Studio::Item&)>;

// The check runs both ways: each key in the job must be in one of the tables below and arrive with
// its value, and each table entry must have been sent at least once.
TEST(PageJobTest, EveryBookSettingThePageSendsArrives) {
  const Json job = pageJobs()["bookJob"];
  const auto [settings, chapters] = Studio::parse(job);

  // The tables pair a key as the job spells it with the field it must land in. The names can
  // differ: "volumeDB" is musicDB under "music" but ambDB under "ambience".
  const std::map<std::string, SettingsField> top = {
      {"speed", [](const auto& s) { return s.speed; }},     {"loudness", [](const auto& s) { return s.loudness; }},
      {"ceiling", [](const auto& s) { return s.ceiling; }}, {"headMs", [](const auto& s) { return s.headMs; }},
      {"tailMs", [](const auto& s) { return s.tailMs; }},
  };
  const std::map<std::string, SettingsField> tone = {
      {"warmth", [](const auto& s) { return s.tone.warmth; }},
      {"clarity", [](const auto& s) { return s.tone.clarity; }},
      {"room", [](const auto& s) { return s.tone.room; }},
  };
  const std::map<std::string, SettingsField> music = {
      {"volumeDB", [](const auto& s) { return s.musicDB; }}, {"duckDB", [](const auto& s) { return s.duckDB; }},
      {"fadeIn", [](const auto& s) { return s.fadeIn; }},    {"fadeOut", [](const auto& s) { return s.fadeOut; }},
  };
  const std::map<std::string, SettingsField> ambience = {
      {"volumeDB", [](const auto& s) { return s.ambDB; }},
      {"fadeIn", [](const auto& s) { return s.ambFadeIn; }},
      {"fadeOut", [](const auto& s) { return s.ambFadeOut; }},
  };
  // Keys of the job that other readers take: the read-along EPUB ("lang", and per chapter
  // "ids", "lines", "lang") and the export ("meta").
  const std::set<std::string> readElsewhere = {"lang", "meta", "chapters"};

  // Keys are stored with their section in front, so "music.fadeIn" and "ambience.fadeIn" count
  // separately. Otherwise one could hide that the other was never sent.
  std::set<std::string> seen;
  // The ASSERT inside this lambda leaves only the lambda: a value that is not a number skips the
  // rest of its section, and the other sections are still checked.
  auto checkNumbers = [&](const Json& dict, const std::map<std::string, SettingsField>& fields,
                          const std::string& where) {
    for (const auto& [key, value] : dict.items()) {
      // The path is text, so it has no place among the numbers; both paths are compared after the
      // loop.
      if (key == "path") continue;
      auto field = fields.find(key);
      if (field == fields.end()) {
        ADD_FAILURE() << "the studio reads no " << where << key;
        continue;
      }
      seen.insert(where + key);
      ASSERT_TRUE(value.is_number()) << where << key;
      EXPECT_FLOAT_EQ(float(field->second(settings)), float(value.get<double>())) << where << key;
      // A default value would arrive whether or not the key was read.
      EXPECT_NE(float(field->second(Studio::Settings())), float(value.get<double>())) << where << key;
    }
  };
  for (const auto& [key, value] : job.items()) {
    // A top-level setting is wrapped in an object with one key so that the same checker serves it.
    // The empty prefix makes "speed" go into seen as plain "speed".
    if (top.count(key)) checkNumbers(Json{{key, value}}, top, "");
    else if (key == "tone") checkNumbers(value, tone, "tone.");
    else if (key == "music") checkNumbers(value, music, "music.");
    else if (key == "ambience") checkNumbers(value, ambience, "ambience.");
    else EXPECT_TRUE(readElsewhere.count(key)) << "the studio reads no " << key;
  }
  EXPECT_EQ(settings.musicPath, job["music"]["path"].get<std::string>());
  EXPECT_EQ(settings.ambPath, job["ambience"]["path"].get<std::string>());

  const std::map<std::string, ItemField> item = {
      {"gapMs", [](const auto& i) { return i.gapMs; }},         {"rate", [](const auto& i) { return i.rate; }},
      {"pitch", [](const auto& i) { return i.pitch; }},         {"gainDB", [](const auto& i) { return i.gainDB; }},
      {"overlapMs", [](const auto& i) { return i.overlapMs; }}, {"warmth", [](const auto& i) { return i.warmth; }},
      {"clarity", [](const auto& i) { return i.clarity; }},     {"tidy", [](const auto& i) { return i.tidy; }},
      {"keepGaps", [](const auto& i) { return i.keepGaps; }},
  };
  // The sizes must agree before the loops, because the same indexes are used on the parsed
  // chapters and on the JSON.
  ASSERT_EQ(chapters.size(), job["chapters"].size());
  for (size_t c = 0; c < chapters.size(); ++c) {
    const Json& items = job["chapters"][c]["items"];
    ASSERT_EQ(chapters[c].items.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      const Studio::Item& read = chapters[c].items[i];
      for (const auto& [key, value] : items[i].items()) {
        if (key == "path") {
          EXPECT_EQ(read.path, value.get<std::string>());
          continue;
        }
        auto field = item.find(key);
        if (field == item.end()) {
          ADD_FAILURE() << "the studio reads no item key " << key;
          continue;
        }
        seen.insert("item." + key);
        // Booleans are compared as 1 or 0, like the fields behind "tidy" and "keepGaps". Since the
        // value must also differ from that of a default Item, each item in the fixture may carry
        // only keys set away from their defaults.
        const double sent = value.is_boolean() ? double(value.get<bool>()) : value.get<double>();
        EXPECT_FLOAT_EQ(float(field->second(read)), float(sent)) << "chapter " << c << " item " << i << " " << key;
        EXPECT_NE(float(field->second(Studio::Item())), float(sent)) << "chapter " << c << " item " << i << " " << key;
      }
    }
  }

  // The page reaches every setting the chapter assembly reads.
  std::set<std::string> all;
  // The names are built with the same prefixes as those in seen; a different prefix would report a
  // key as never sent.
  for (const auto& [key, _] : top) all.insert(key);
  for (const auto& [key, _] : tone) all.insert("tone." + key);
  for (const auto& [key, _] : music) all.insert("music." + key);
  for (const auto& [key, _] : ambience) all.insert("ambience." + key);
  for (const auto& [key, _] : item) all.insert("item." + key);
  // One item sending a key is enough, as seen is shared by all chapters. A new entry in a table
  // fails here until the page's fixture sends that key too.
  for (const auto& key : all) EXPECT_TRUE(seen.count(key)) << "the page never sends " << key;
}

}  // namespace
}  // namespace ov
