#pragma once
// Word's list numbering (numbering.xml): the label a numbered paragraph shows before its
// text ("II.", "3.1"), counted through the document as Word counts it.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "list_labels.h"

namespace ov {

class DocxNumbering {
 public:
  explicit DocxNumbering(const std::optional<std::string>& numberingXml);

  // The label of the next paragraph of list numId at level ilvl: "" for bullets, unknown
  // lists and levels whose text holds no number. Counts that paragraph.
  std::string next(const std::string& numId, int ilvl);

 private:
  struct Level {
    long start = 1;
    ListCounter format = ListCounter::decimal;
    bool bullet = false;
    std::string text = "%1.";  // lvlText: "%1." "%1.%2" "(%1)"
  };
  struct List {
    std::string abstractId;
    std::map<int, long> startOverride;
  };
  static constexpr int kLevels = 9;

  std::map<std::string, std::vector<Level>> abstract_;
  std::map<std::string, List> lists_;
  std::map<std::string, std::vector<long>> counts_;  // per list, per level; 0 = not begun
};

}  // namespace ov
