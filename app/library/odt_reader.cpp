// OpenDocument text: paragraphs and headings of content.xml, spans with their text styles
// resolved through the parent chains of both style parts (and paragraphs' centring), title and
// author from meta.xml.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "document_readers.h"
#include "list_labels.h"
#include "unicode_text.h"
#include "xml_names.h"
#include "zip_reader.h"

namespace ov {

namespace {

// LibreOffice's size when the document declares none.
constexpr double kDefaultPoints = 12;

// The formatting in force at one point of the walk. It is passed by value, so a style layer or a
// span changes its own copy and the text after it goes on with the old values. The cs fields hold
// what the font-size-complex and font-weight-complex attributes say.
struct Props {
  double size = kDefaultPoints;
  bool bold = false;
  double csSize = kDefaultPoints;
  bool csBold = false;
  bool centred = false;
  int level = 0;  // the paragraph's heading level
  // Set for a paragraph in a table, for one in a list that is not itself a heading, and for one
  // with a caption style.
  bool boxed = false;
};

// One style as declared, kept as raw attribute text. An empty string means the style is silent and
// the inherited value stands. Sizes can't be converted at load time, because a percentage needs
// the size inherited at the place of use.
struct StyleDef {
  std::string size, weight, csSize, csWeight, align;
  std::string parent;
};

// "14pt", "0.5in", "150%" (of the inherited size); anything else keeps the inherited size.
double parseSize(const std::string& v, double inherited) {
  if (v.empty()) return inherited;
  char* end = nullptr;
  double x = std::strtod(v.c_str(), &end);
  // Written as a negated range so that NaN, which fails every comparison, is turned away along
  // with zero, negative and huge values.
  if (end == v.c_str() || !(x > 0 && x < 10000)) return inherited;
  std::string unit(end);
  // "150%" over an inherited 12 gives 18.
  if (unit == "%") return inherited * x / 100;
  if (unit == "pt" || unit.empty()) return x;
  if (unit == "in") return x * 72;
  if (unit == "cm") return x * 72 / 2.54;
  if (unit == "mm") return x * 72 / 25.4;
  if (unit == "pc") return x * 12;
  if (unit == "px") return x * 0.75;
  return inherited;
}

bool parseBold(const std::string& v, bool inherited) {
  if (v.empty()) return inherited;
  if (v == "bold") return true;
  if (v == "normal") return false;
  // Numeric weights count as bold from 600 up, so "700" is bold and "500" is not. Words such as
  // "bolder" convert to 0 and keep the inherited weight.
  int w = std::atoi(v.c_str());
  return w > 0 ? w >= 600 : inherited;
}

// One level of a list style: how its items are numbered ("" format for bullets).
struct ListLevel {
  bool numbered = false;
  ListCounter counter = ListCounter::decimal;
  long start = 1;
  int displayLevels = 1;
  std::string prefix, suffix;
};

// The styles of both parts in one table. All loading must come before the walk; after that the
// lookups are const and only read. A later load replaces an entry of the same family and name.
class Styles {
 public:
  void load(const pugi::xml_node& root) {
    for (auto section : root.children()) {
      if (!(xml::is(section, "styles") || xml::is(section, "automatic-styles"))) continue;
      for (auto s : section.children()) {
        if (xml::is(s, "list-style")) {
          loadList(s);
          continue;
        }
        bool isDefault = xml::is(s, "default-style");
        if (!isDefault && !xml::is(s, "style")) continue;
        StyleDef d;
        auto tp = xml::child(s, "text-properties");
        d.size = xml::attr(tp, "font-size").value();
        d.weight = xml::attr(tp, "font-weight").value();
        d.csSize = xml::attr(tp, "font-size-complex").value();
        d.csWeight = xml::attr(tp, "font-weight-complex").value();
        d.align = xml::attr(xml::child(s, "paragraph-properties"), "text-align").value();
        d.parent = xml::attr(s, "parent-style-name").value();
        std::string family = xml::attr(s, "family").value();
        if (isDefault) {
          if (family == "paragraph") defaultParagraph_ = d;
        } else {
          // The family is part of the key because a paragraph style and a text style may share a
          // name.
          styles_[family + "/" + xml::attr(s, "name").value()] = d;
        }
      }
    }
  }

  // A caption's paragraph style ("Caption", "Figure", "Table", "Illustration" and pandoc's
  // "FigureCaption"), or one based on it.
  bool caption(std::string name) const {
    // The step limit ends a chain of parents that loops back on itself; resolve has the same
    // limit.
    for (int depth = 0; depth < 32 && !name.empty(); ++depth) {
      const std::string lowered = text::lowercase(name);
      if (lowered.find("caption") != std::string::npos || lowered == "figure" || lowered == "table" ||
          lowered == "illustration" || lowered == "drawing")
        return true;
      auto it = styles_.find("paragraph/" + name);
      if (it == styles_.end()) break;
      name = it->second.parent;
    }
    return false;
  }

  // Where resolving a paragraph's style starts: the built-in defaults overlaid with the document's
  // default paragraph style.
  Props paragraphBase() const {
    Props p;
    apply(defaultParagraph_, p);
    return p;
  }

  // Level (1-based) of a list style; an unknown style or level numbers nothing.
  ListLevel listLevel(const std::string& style, int level) const {
    auto it = lists_.find(style);
    if (it == lists_.end()) return {};
    auto l = it->second.find(level);
    return l == it->second.end() ? ListLevel{} : l->second;
  }

  // Lays a style and its ancestors over p. The chain is gathered from the style upwards and
  // applied from the top down, so the nearest declaration wins and percentages build on the
  // parent: a 14pt parent with a 150% child gives 21. An empty or unknown name returns p
  // unchanged.
  Props resolve(const std::string& family, std::string name, Props p) const {
    std::vector<const StyleDef*> chain;
    for (int depth = 0; depth < 32 && !name.empty(); ++depth) {
      auto it = styles_.find(family + "/" + name);
      if (it == styles_.end()) break;
      chain.push_back(&it->second);
      name = it->second.parent;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) apply(**it, p);
    return p;
  }

 private:
  static void apply(const StyleDef& d, Props& p) {
    p.size = parseSize(d.size, p.size);
    p.bold = parseBold(d.weight, p.bold);
    p.csSize = parseSize(d.csSize, p.csSize);
    p.csBold = parseBold(d.csWeight, p.csBold);
    // A declared alignment other than "center" also ends an inherited centring; only silence keeps
    // it.
    if (!d.align.empty()) p.centred = d.align == "center";
  }

  void loadList(const pugi::xml_node& s) {
    auto& levels = lists_[xml::attr(s, "name").value()];
    for (auto l : s.children()) {
      // Bullet levels are not stored, so listLevel answers for them with its default, which
      // numbers nothing.
      if (!xml::is(l, "list-level-style-number")) continue;
      ListLevel level;
      std::string format = xml::attr(l, "num-format").value();
      level.numbered = !format.empty();
      level.counter = format == "1" ? ListCounter::decimal : htmlListType(format);
      level.start = xml::attr(l, "start-value").as_llong(1);
      level.displayLevels = std::clamp(xml::attr(l, "display-levels").as_int(1), 1, 10);
      level.prefix = xml::attr(l, "num-prefix").value();
      level.suffix = xml::attr(l, "num-suffix").value();
      levels[xml::attr(l, "level").as_int(1)] = level;
    }
  }

  StyleDef defaultParagraph_;
  std::map<std::string, StyleDef> styles_;
  std::map<std::string, std::map<int, ListLevel>> lists_;
};

// Walks the body in document order and appends styled text to the builder. The white-space flags,
// the open lists and the waiting label are state carried between calls, so one walker serves one
// body.
class TextWalker {
 public:
  TextWalker(const Styles& styles, AttributedBuilder& out) : styles_(styles), out_(out) {}

  void blocks(const pugi::xml_node& n, int depth) {
    if (depth > xml::kMaxDepth) {
      // Reported only if there was something below to lose; an empty element at the limit leaves
      // nothing out.
      cutDeep_ = cutDeep_ || n.first_child();
      return;
    }
    for (auto c : n.children()) {
      if (xml::is(c, "p") || xml::is(c, "h")) {
        const std::string styleName = xml::attr(c, "style-name").value();
        Props p = styles_.resolve("paragraph", styleName, styles_.paragraphBase());
        // A heading's level (1 the highest); a list item, a table's cell or a caption is no
        // chapter's heading.
        p.level = xml::is(c, "h") ? std::clamp(xml::attr(c, "outline-level").as_int(1), 1, 10) : 0;
        // A heading inside a list is not boxed for that reason, since numbered chapter headings
        // may be stored as list items; a table or a caption style still boxes it.
        p.boxed = boxed_ > 0 || (p.level == 0 && !lists_.empty()) || styles_.caption(styleName);
        // Dropping the held space here is what trims white space at the end of the previous
        // paragraph.
        pendingSpace_ = false;
        atStart_ = true;
        if (!pendingLabel_.empty()) out_.append(pendingLabel_ + " ", styleOf(p));
        // Cleared at once, so the later paragraphs of the same item don't repeat the number.
        pendingLabel_.clear();
        inlines(c, p, depth + 1);
        out_.paragraphBreak();
      } else if (xml::is(c, "list")) {
        list(c, depth);
      } else if (xml::is(c, "list-item")) {
        listItem(c);
        blocks(c, depth + 1);
        // An item without a paragraph never used its label, which would otherwise land on the next
        // paragraph after it.
        pendingLabel_.clear();
      } else if (c.type() == pugi::node_element && !xml::is(c, "tracked-changes") && !xml::is(c, "sequence-decls") &&
                 !xml::is(c, "variable-decls")) {
        const int wasBoxed = boxed_;
        boxed_ += xml::is(c, "table");
        blocks(c, depth + 1);  // sections, tables
        boxed_ = wasBoxed;
      }
    }
  }

  bool cutDeep() const { return cutDeep_; }

 private:
  static RunStyle styleOf(const Props& p) {
    return RunStyle{p.size, p.bold, p.csSize, p.csBold, p.centred, p.level, p.boxed};
  }

  // A numbered list's items show their numbers, which the document holds only as its list
  // style. A nested list takes its parent's style one level down and shares its counts.
  struct OpenList {
    std::string style;
    int level;
  };

  void list(const pugi::xml_node& l, int depth) {
    std::string style = xml::attr(l, "style-name").value();
    if (style.empty() && !lists_.empty()) style = lists_.back().style;
    // Counts last only as long as the outermost list; a new one starts its numbering afresh.
    if (lists_.empty()) counts_.clear();
    lists_.push_back({style, lists_.empty() ? 1 : lists_.back().level + 1});
    blocks(l, depth + 1);
    lists_.pop_back();
  }

  // Counts the item and prepares its label for the next paragraph. Items of unnumbered levels are
  // counted too, so a numbered level below can show them.
  void listItem(const pugi::xml_node& item) {
    if (lists_.empty()) return;
    const OpenList& l = lists_.back();
    ListLevel level = styles_.listLevel(l.style, l.level);
    // Makes room for this level and drops the counts of deeper ones, so a list nested under the
    // next item starts over. Levels begin at 1 and index 0 stays unused.
    counts_.resize(static_cast<size_t>(l.level) + 1, 0);
    long& n = counts_[static_cast<size_t>(l.level)];
    // An item's own start value wins. Otherwise 0 means nothing was counted yet: with a start of 5
    // the items get 5, 6, 7.
    n = xml::attr(item, "start-value") ? xml::attr(item, "start-value").as_llong(1) : n == 0 ? level.start : n + 1;
    counts_.resize(static_cast<size_t>(l.level) + 1);  // deeper levels begin anew
    if (!level.numbered) return;
    std::string number;
    // At level 3 with two display levels, levels 2 and 3 are shown: decimal counts of 4 and 1 give
    // "4.1". The lower bound covers a style that asks for more levels than are open.
    for (int shown = std::max(1, l.level - level.displayLevels + 1); shown <= l.level; ++shown) {
      ListLevel outer = styles_.listLevel(l.style, shown);
      long count = counts_[static_cast<size_t>(shown)] ? counts_[static_cast<size_t>(shown)] : outer.start;
      if (!number.empty()) number += ".";
      number += listCounterText(count, outer.counter);
    }
    pendingLabel_ = level.prefix + number + level.suffix;
  }

  // White space in OpenDocument paragraphs collapses to one space, none at the start.
  void characters(const char* s, const Props& p) {
    std::string chunk;
    for (const char* c = s; *c; ++c) {
      if (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r') {
        // A space is held back until a visible character follows, even in another span, so "a "
        // followed by a span "b" gives "a b" with one space.
        if (!atStart_) pendingSpace_ = true;
        continue;
      }
      if (pendingSpace_) chunk += ' ';
      pendingSpace_ = false;
      atStart_ = false;
      chunk += *c;
    }
    out_.append(chunk, styleOf(p));
  }

  // Adds explicit spaces and tabs uncollapsed, after any space still held back.
  void literal(const std::string& s, const Props& p) {
    if (pendingSpace_) out_.append(" ", styleOf(p));
    pendingSpace_ = false;
    atStart_ = false;
    out_.append(s, styleOf(p));
  }

  void inlines(const pugi::xml_node& n, const Props& p, int depth) {
    if (depth > xml::kMaxDepth) {
      cutDeep_ = cutDeep_ || n.first_child();
      return;
    }
    for (auto c : n.children()) {
      if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
        characters(c.value(), p);
      } else if (xml::is(c, "s")) {
        // At least one space, and at most 1000 so that a damaged count can't swell the text.
        int count = std::max(1, std::min(xml::attr(c, "c").as_int(1), 1000));
        literal(std::string(static_cast<size_t>(count), ' '), p);
      } else if (xml::is(c, "tab")) {
        literal("\t", p);
      } else if (xml::is(c, "line-break")) {
        // Spaces on either side of a line break vanish, as they do at a paragraph's edges.
        out_.appendUnstyled("\n");
        pendingSpace_ = false;
        atStart_ = true;
      } else if (xml::is(c, "span")) {
        // The span's style is laid over the enclosing formatting, so it changes only what it
        // declares, and its percentages refer to the surrounding size.
        inlines(c, styles_.resolve("text", xml::attr(c, "style-name").value(), p), depth + 1);
      } else if (xml::is(c, "note") || xml::is(c, "annotation") || xml::is(c, "frame") ||
                 xml::is(c, "tracked-changes")) {
        // notes, comments and frames are not part of the running text
      } else if (c.type() == pugi::node_element) {
        inlines(c, p, depth + 1);  // links, fields, bookmarks
      }
    }
  }

  const Styles& styles_;
  AttributedBuilder& out_;
  bool cutDeep_ = false;  // something lay deeper than the walk goes and was left out
  bool pendingSpace_ = false;
  bool atStart_ = true;
  std::vector<OpenList> lists_;
  std::vector<long> counts_;  // per level of the outermost open list
  std::string pendingLabel_;  // the number of the list item whose first paragraph comes next
  int boxed_ = 0;             // tables open around the paragraph
};

}  // namespace

// Only content.xml is essential: without it, or when it is damaged or has no text body, reading
// throws. A missing or unparsable styles.xml or meta.xml costs only formatting, or title and
// author.
DocumentReading readOdt(std::string_view bytes) {
  ZipReader zip(bytes);
  auto content = zip.read("content.xml");
  if (!content) throw DocumentError("not an OpenDocument file: no content.xml");

  Styles styles;
  pugi::xml_document stylesDoc;
  if (auto s = zip.read("styles.xml"); s && stylesDoc.load_buffer(s->data(), s->size())) {
    styles.load(stylesDoc.document_element());
  }
  pugi::xml_document doc;
  // The extra flag keeps text nodes made only of white space, which pugixml drops by default;
  // without it two spans separated by a single space would run together.
  auto parsed = doc.load_buffer(content->data(), content->size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) throw DocumentError(std::string("damaged OpenDocument file: ") + parsed.description());
  auto root = doc.document_element();
  // Loaded after styles.xml so that the content's own definitions win where names coincide.
  styles.load(root);
  auto body = xml::child(xml::child(root, "body"), "text");
  if (!body) throw DocumentError("not an OpenDocument text: no text body");

  AttributedBuilder out;
  TextWalker walker(styles, out);
  walker.blocks(body, 0);

  DocumentReading r;
  r.body = out.finish();
  if (walker.cutDeep()) r.leftOut.push_back({"", "tooDeep"});
  if (auto metaText = zip.read("meta.xml", 4u << 20)) {
    pugi::xml_document meta;
    if (meta.load_buffer(metaText->data(), metaText->size())) {
      auto m = xml::child(meta.document_element(), "meta");
      if (auto t = xml::child(m, "title")) r.title = text::trimWhitespaceAndNewlines(xml::allText(t));
      if (auto a = xml::child(m, "creator")) {
        r.author = text::trimWhitespaceAndNewlines(xml::allText(a));
      } else if (auto ia = xml::child(m, "initial-creator")) {
        r.author = text::trimWhitespaceAndNewlines(xml::allText(ia));
      }
    }
  }
  return r;
}

}  // namespace ov
