// Escaping, element ids, clock values, language tags and the overlay clips.
#include <gtest/gtest.h>

#include "publishing/epub_maker.h"

namespace ov {
namespace {

TEST(EpubTextTest, EscapingKeepsApostrophesAndDropsWhatXmlForbids) {
  EXPECT_EQ(EpubMaker::x("Tom & \"Jerry\" <b>'s</b>"), "Tom &amp; &quot;Jerry&quot; &lt;b&gt;'s&lt;/b&gt;");
  // Control characters other than tab and line breaks, U+FFFE/U+FFFF and broken UTF-8 make
  // a document no reader will open.
  EXPECT_EQ(EpubMaker::x(std::string("a\x01" "b\x1f\tc\n") + "\xef\xbf\xbe" + "\xc3" + "d"), "ab\tc\nd");
  EXPECT_EQ(EpubMaker::x("مرحبا é"), "مرحبا é");
}

TEST(EpubTextTest, ElementIdsKeepLettersMarksDigitsUnderscoreAndHyphen) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b", "ln-ab"}, {"x.1", "ln-x1"}, {"", "ln-"}, {"سطر_٣-ب", "ln-سطر_٣-ب"}, {"a\"<>&'z", "ln-az"}};
  for (const auto& [id, want] : cases) EXPECT_EQ(EpubMaker::xid(id), want) << id;
}

TEST(EpubTextTest, ClockValuesRoundToMillisecondsWithUnpaddedHours) {
  const std::vector<std::pair<double, std::string>> cases = {{3725.5, "1:02:05.500"}, {0.2, "0:00:00.200"},
                                                             {-3, "0:00:00.000"},     {0.0005, "0:00:00.001"},
                                                             {40000, "11:06:40.000"}, {59.9996, "0:01:00.000"}};
  for (const auto& [t, want] : cases) EXPECT_EQ(EpubMaker::clock(t), want) << t;
}

TEST(EpubTextTest, LanguageTagAndDirection) {
  const std::vector<std::tuple<Json, std::string, std::string>> cases = {
      {Json::object(), "en", "ltr"},        {{{"lang", ""}}, "en", "ltr"},      {{{"lang", 5}}, "en", "ltr"},
      {{{"lang", "ar"}}, "ar", "rtl"},      {{{"lang", "he"}}, "he", "rtl"},    {{{"lang", "fa"}}, "fa", "rtl"},
      {{{"lang", "ur"}}, "ur", "rtl"},      {{{"lang", "ar-EG"}}, "ar-EG", "ltr"}, {{{"lang", "AR"}}, "AR", "ltr"},
      {{{"lang", "en\" x=\""}}, "en", "ltr"}, {{{"lang", "e"}}, "en", "ltr"},   {{{"lang", "zh-Hant-TW"}}, "zh-Hant-TW", "ltr"}};
  for (const auto& [job, lang, dir] : cases) {
    EXPECT_EQ(EpubMaker::language(job), lang) << job.dump();
    EXPECT_EQ(EpubMaker::direction(EpubMaker::language(job)), dir) << job.dump();
  }
}

TEST(EpubTextTest, ClipsLastAtLeastAFifthOfASecondAndStayInsideTheAudio) {
  auto known = [](const std::string& id) -> std::optional<std::string> {
    if (id == "gone") return std::nullopt;
    return "ln-" + id;
  };
  using Ids = std::vector<std::optional<std::string>>;
  // Marks 0.7, 0.75, 3.0 over 6 s with a 2 s tail.
  auto c = EpubMaker::clips(Ids{"a", "b", "c"}, {0.7, 0.75, 3.0}, 6.0, 2000, known);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].element, "ln-a");
  EXPECT_DOUBLE_EQ(c[0].begin, 0.7);
  EXPECT_NEAR(c[0].end, 0.9, 1e-12);
  EXPECT_DOUBLE_EQ(c[1].end, 3.0);
  EXPECT_DOUBLE_EQ(c[2].end, 4.0);

  // An absent id, or one the page does not have, gets no clip; the clip before it still
  // ends at its mark. Ids beyond the marks are ignored.
  c = EpubMaker::clips(Ids{"a", std::nullopt, "gone", "d", "e"}, {0.5, 1.5, 2.5, 3.5}, 6.0, 2000, known);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_DOUBLE_EQ(c[0].end, 1.5);
  EXPECT_EQ(c[1].element, "ln-d");

  // A tail longer than the last take, or a take at the very end, never reaches past it.
  c = EpubMaker::clips(Ids{"a", "b"}, {0.1, 0.95}, 1.0, 2000, known);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_DOUBLE_EQ(c[1].begin, 0.95);
  EXPECT_DOUBLE_EQ(c[1].end, 1.0);
  EXPECT_TRUE(EpubMaker::clips(Ids{"a"}, {1.0}, 1.0, 0, known).empty());
}

}  // namespace
}  // namespace ov
