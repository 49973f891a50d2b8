/*
 * Checks the Busy tokens, which hold a platform activity while work is running, and the lookup of
 * Arabic interface texts. The BusyTest cases plug in a fake platform that counts activities begun
 * and ended and can refuse one, while BusyLogind runs against whatever the machine offers. Both
 * Busy and L keep process-wide state, so the tests give tokens back and return the language to
 * English before they finish.
 */
#include "audio/busy.h"
#include "audio/lang.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace ov {
namespace {

struct FakePlatform {
  int begun = 0;
  int ended = 0;
  std::vector<std::string> reasons;
  bool grant = true;
};

struct FakeActivity : Busy::Activity {
  explicit FakeActivity(FakePlatform* p) : p(p) {}
  // Giving a token back shows up as the destruction of its activity, so this is where the end is
  // counted.
  ~FakeActivity() override { ++p->ended; }
  FakePlatform* p;
};

class BusyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Busy::setPlatformForTesting([this](const std::string& reason) -> std::unique_ptr<Busy::Activity> {
      // The reason is noted before the refusal check, so a refused request adds to reasons but not
      // to begun.
      fake.reasons.push_back(reason);
      if (!fake.grant) return nullptr;
      ++fake.begun;
      return std::make_unique<FakeActivity>(&fake);
    });
  }
  void TearDown() override {
    // Tokens outlive a single test, so they are given back here while fake still exists:
    // ~FakeActivity writes to it through a raw pointer.
    for (const char* t : {"export", "checking", "narrating", "narrating-fast"}) Busy::set(t, false);
    Busy::setPlatformForTesting(nullptr);
  }
  FakePlatform fake;
};

TEST_F(BusyTest, TakingTwiceAndGivingBackOnceHoldsNothing) {
  Busy::set("export", true);
  // Taking a held token again is not counted, so the single release below is enough to end the
  // activity.
  Busy::set("export", true);
  EXPECT_EQ(fake.begun, 1);
  EXPECT_EQ(fake.reasons, std::vector<std::string>{"Orvane Audiobook Studio: export"});
  Busy::set("export", false);
  EXPECT_EQ(fake.ended, 1);
  EXPECT_FALSE(Busy::held("export"));
}

TEST_F(BusyTest, TokensAreIndependentAndGivingBackAnUnheldOneDoesNothing) {
  Busy::set("checking", false);
  EXPECT_EQ(fake.ended, 0);
  Busy::set("narrating", true);
  // One name is the beginning of the other, so matching tokens by prefix would release or report
  // the wrong one.
  Busy::set("narrating-fast", true);
  Busy::set("narrating", false);
  EXPECT_TRUE(Busy::held("narrating-fast"));
  EXPECT_FALSE(Busy::held("narrating"));
  EXPECT_EQ(fake.begun, 2);
  EXPECT_EQ(fake.ended, 1);
}

TEST_F(BusyTest, ARefusedActivityIsNotHeldAndIsAskedForAgain) {
  fake.grant = false;
  Busy::set("export", true);
  EXPECT_FALSE(Busy::held("export"));
  fake.grant = true;
  Busy::set("export", true);
  EXPECT_TRUE(Busy::held("export"));
  // Two reasons for one token show that the second call asked the platform again and did not
  // remember the refusal.
  EXPECT_EQ(fake.reasons.size(), 2u);
}

TEST(BusyLogind, WithoutASystemBusTheTokenIsQuietlyNotHeld) {
  // Whatever this machine offers, taking and giving back must not throw or hang.
  Busy::set("epub", true);
  Busy::set("epub", false);
  // This holds whether or not the first call was granted, since the token has been given back by
  // now.
  EXPECT_FALSE(Busy::held("epub"));
}

TEST(Lang, TranslatesOnlyForExactlyArabic) {
  struct Case {
    const char* lang;
    const char* text;
    const char* expected;
  };
  // Language and text both match by exact case, and a text without a row comes back unchanged.
  const Case cases[] = {
      {"en", "Quit", "Quit"},
      {"ar", "Quit", "إنهاء Orvane استوديو الكتب الصوتية"},
      {"AR", "Quit", "Quit"},
      {"ar", "quit", "quit"},
      {"ar", "Not in the table", "Not in the table"},
      {"ar", "New Audiobook…", "كتاب صوتي جديد…"},
      {"ar", " - Package", " - التجميع"},
      {"ar", "MISSING", "غير موجود"},
      {"ar", "Zoom", "تكبير/تصغير"},
      {"ar", "Packaged by Orvane Audiobook Studio {0} on {1}", "جمّعه Orvane استوديو الكتب الصوتية {0} في {1}"},
      {"ar", "Project file: {0}  (open it in Orvane Audiobook Studio to carry on)",
       "ملف المشروع: {0}  (افتحه في Orvane استوديو الكتب الصوتية لتكمل العمل)"},
  };
  for (const auto& c : cases) {
    L::setLang(c.lang);
    EXPECT_EQ(L::t(c.text), c.expected) << c.lang << " " << c.text;
  }
  L::setLang("en");
}

// Every row's Arabic is a translation that keeps the English placeholders, each as often.
TEST(Lang, EveryRowIsTranslatedAndKeepsItsPlaceholders) {
  // A multiset keeps repeats, so a text with {0} twice does not match a translation that has it
  // once. An opening brace that is never closed is ignored.
  auto placeholders = [](const std::string& s) {
    std::multiset<std::string> found;
    for (size_t open = s.find('{'); open != std::string::npos; open = s.find('{', open + 1)) {
      const size_t close = s.find('}', open);
      if (close != std::string::npos) found.insert(s.substr(open, close - open + 1));
    }
    return found;
  };
  const std::vector<std::string> english = L::englishTexts();
  ASSERT_FALSE(english.empty());
  L::setLang("ar");
  for (const std::string& text : english) {
    const std::string arabic = L::t(text);
    // A row whose Arabic was left as the English text fails here.
    EXPECT_NE(arabic, text);
    EXPECT_TRUE(g_utf8_validate(arabic.data(), static_cast<gssize>(arabic.size()), nullptr)) << text;
    EXPECT_EQ(placeholders(arabic), placeholders(text)) << text;
  }
  L::setLang("en");
  for (const std::string& text : english) EXPECT_EQ(L::t(text), text);
}

TEST(Lang, ReadsWhileTheShellSwitches) {
  std::thread reader([] {
    for (int i = 0; i < 20000; ++i) {
      std::string s = L::t("Quit");
      // The language may change at any moment, but a lookup must give one whole text or the other.
      // The Arabic for Quit contains Orvane, which identifies it without repeating the
      // translation.
      ASSERT_TRUE(s == "Quit" || s.find("Orvane") != std::string::npos);
    }
  });
  for (int i = 0; i < 20000; ++i) L::setLang(i % 2 ? "ar" : "en");
  reader.join();
  L::setLang("en");
}

}  // namespace
}  // namespace ov
