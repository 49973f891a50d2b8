/*
 * Turns a list's numbering rules into label text. The constructor fills two tables, the levels of
 * each abstract definition and the lists that point to one with their own starts; next goes from
 * list to definition, advances that list's counts and expands the level's text. Each successful
 * lookup changes the counts, so next must be called once per numbered paragraph, in document
 * order.
 */
#include "docx_numbering.h"

#include <pugixml.hpp>

#include "xml_names.h"

namespace ov {

DocxNumbering::DocxNumbering(const std::optional<std::string>& numberingXml) {
  // Absent or unparsable XML leaves both tables empty, and next then answers "" for every list.
  if (!numberingXml) return;
  pugi::xml_document doc;
  if (!doc.load_buffer(numberingXml->data(), numberingXml->size())) return;
  for (auto n : doc.document_element().children()) {
    if (xml::is(n, "abstractNum")) {
      // All nine levels exist with their defaults, so next can index any level the definition
      // leaves out.
      std::vector<Level> levels(kLevels);
      for (auto lvl : n.children()) {
        if (!xml::is(lvl, "lvl")) continue;
        int i = xml::attr(lvl, "ilvl").as_int(-1);
        if (i < 0 || i >= kLevels) continue;
        Level& l = levels[static_cast<size_t>(i)];
        if (auto s = xml::child(lvl, "start")) l.start = xml::attr(s, "val").as_llong(1);
        std::string fmt = xml::attr(xml::child(lvl, "numFmt"), "val").value();
        l.bullet = fmt == "bullet";
        l.format = wordNumberFormat(fmt);
        if (auto t = xml::child(lvl, "lvlText")) l.text = xml::attr(t, "val").value();
      }
      abstract_[xml::attr(n, "abstractNumId").value()] = std::move(levels);
    } else if (xml::is(n, "num")) {
      List list;
      list.abstractId = xml::attr(xml::child(n, "abstractNumId"), "val").value();
      for (auto o : n.children()) {
        if (!xml::is(o, "lvlOverride")) continue;
        if (auto s = xml::child(o, "startOverride"))
          list.startOverride[xml::attr(o, "ilvl").as_int(-1)] = xml::attr(s, "val").as_llong(1);
      }
      lists_[xml::attr(n, "numId").value()] = std::move(list);
    }
  }
}

std::string DocxNumbering::next(const std::string& numId, int ilvl) {
  auto list = lists_.find(numId);
  if (list == lists_.end() || ilvl < 0 || ilvl >= kLevels) return "";
  auto levels = abstract_.find(list->second.abstractId);
  if (levels == abstract_.end()) return "";
  const std::vector<Level>& lv = levels->second;
  auto startOf = [&](int i) {
    auto o = list->second.startOverride.find(i);
    return o != list->second.startOverride.end() ? o->second : lv[static_cast<size_t>(i)].start;
  };

  std::vector<long>& counts = counts_[numId];
  counts.resize(kLevels, 0);
  auto at = static_cast<size_t>(ilvl);
  counts[at] = counts[at] == 0 ? startOf(ilvl) : counts[at] + 1;
  // A new number restarts what lies below it: after 2.1 and 2.2, the next outer paragraph is 3 and
  // its first inner one 3.1.
  for (size_t deeper = at + 1; deeper < counts.size(); ++deeper) counts[deeper] = 0;
  // Tested after counting, so a bullet still advances its level and restarts the deeper ones.
  if (lv[at].bullet) return "";

  // "%n" stands for level n's number (1-based); an outer level not yet begun counts as its start.
  const std::string& text = lv[at].text;
  std::string label;
  bool numbered = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      int level = text[i + 1] - '1';
      if (level <= ilvl) {
        // The start is shown without being stored: a first paragraph at ilvl 1 with "%1.%2" reads
        // "1.1", and a later outer paragraph still begins at 1.
        long n = counts[static_cast<size_t>(level)] ? counts[static_cast<size_t>(level)] : startOf(level);
        label += listCounterText(n, lv[static_cast<size_t>(level)].format);
        numbered = true;
      }
      // The digit is skipped even when its level is deeper than the paragraph's, so such a
      // placeholder leaves nothing in the label.
      ++i;
    } else {
      label += text[i];
    }
  }
  return numbered ? label : "";
}

}  // namespace ov
