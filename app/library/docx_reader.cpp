// Word documents (Office Open XML): the main part's paragraphs and runs, with run sizes and
// weights resolved through the style sheet, and title and author from the core properties.
#include <map>
#include <optional>
#include <string>

#include "document_readers.h"
#include "docx_numbering.h"
#include "unicode_text.h"
#include "xml_names.h"
#include "zip_reader.h"

namespace ov {

namespace {

// Word's size when neither the document defaults nor any style sets one.
constexpr double kWordDefaultHalfPoints = 20;

struct Props {
  std::optional<double> sz, szCs;  // half-points
  std::optional<bool> b, bCs;

  void overlay(const Props& o) {
    if (o.sz) sz = o.sz;
    if (o.szCs) szCs = o.szCs;
    if (o.b) b = o.b;
    if (o.bCs) bCs = o.bCs;
  }
};

// A paragraph's list membership: numId "0" takes a paragraph out of its style's list.
struct NumberingRef {
  std::optional<std::string> numId;
  std::optional<int> ilvl;
};

NumberingRef readNumberingRef(const pugi::xml_node& pPr) {
  NumberingRef r;
  auto numPr = xml::child(pPr, "numPr");
  if (!numPr) return r;
  if (auto id = xml::child(numPr, "numId")) r.numId = xml::attr(id, "val").value();
  if (auto lvl = xml::child(numPr, "ilvl")) r.ilvl = xml::attr(lvl, "val").as_int(0);
  return r;
}

struct Style {
  Props props;
  NumberingRef numbering;
  std::string basedOn;
  std::optional<int> outline;  // 0-based outline level, 9 for body text
  std::string name;            // lower case
};

// The outline level a paragraph's properties give (w:outlineLvl, 0 the highest).
std::optional<int> outlineLevel(const pugi::xml_node& pPr) {
  auto lvl = xml::child(pPr, "outlineLvl");
  if (!lvl) return std::nullopt;
  return xml::attr(lvl, "val").as_int(9);
}

// "heading 2" (Word's built-in names, whatever the language the style ids are in) as 1-based.
int headingStyleLevel(const std::string& name) {
  if (name.size() == 9 && name.rfind("heading ", 0) == 0 && name[8] >= '1' && name[8] <= '9') return name[8] - '0';
  return 0;
}

std::optional<bool> onOff(const pugi::xml_node& n) {
  if (!n) return std::nullopt;
  auto v = xml::attr(n, "val");
  if (!v) return true;
  std::string_view s = v.value();
  return !(s == "0" || s == "false" || s == "off" || s == "none");
}

std::optional<double> halfPoints(const pugi::xml_node& n) {
  if (!n) return std::nullopt;
  double v = xml::attr(n, "val").as_double(-1);
  if (!(v > 0 && v < 10000)) return std::nullopt;
  return v;
}

Props readRunProps(const pugi::xml_node& rPr) {
  Props p;
  if (!rPr) return p;
  p.sz = halfPoints(xml::child(rPr, "sz"));
  p.szCs = halfPoints(xml::child(rPr, "szCs"));
  p.b = onOff(xml::child(rPr, "b"));
  p.bCs = onOff(xml::child(rPr, "bCs"));
  return p;
}

class StyleSheet {
 public:
  explicit StyleSheet(const std::optional<std::string>& xmlText) {
    if (!xmlText) return;
    pugi::xml_document doc;
    if (!doc.load_buffer(xmlText->data(), xmlText->size())) return;
    pugi::xml_node root = doc.document_element();
    if (auto d = xml::child(xml::child(xml::child(root, "docDefaults"), "rPrDefault"), "rPr")) defaults_ = readRunProps(d);
    for (auto s : root.children()) {
      if (!xml::is(s, "style")) continue;
      std::string id = xml::attr(s, "styleId").value();
      std::string type = xml::attr(s, "type").value();
      Style st;
      st.props = readRunProps(xml::child(s, "rPr"));
      st.numbering = readNumberingRef(xml::child(s, "pPr"));
      st.basedOn = xml::attr(xml::child(s, "basedOn"), "val").value();
      st.outline = outlineLevel(xml::child(s, "pPr"));
      st.name = text::lowercase(xml::attr(xml::child(s, "name"), "val").value());
      if (type == "paragraph") {
        std::string_view isDefault = xml::attr(s, "default").value();
        if (isDefault == "1" || isDefault == "true" || isDefault == "on") defaultParagraph_ = id;
        paragraph_[id] = st;
      } else if (type == "character") {
        character_[id] = st;
      }
    }
  }

  const Props& defaults() const { return defaults_; }
  Props paragraphStyle(const std::string& id) const { return resolve(paragraph_, id.empty() ? defaultParagraph_ : id); }
  Props characterStyle(const std::string& id) const { return resolve(character_, id); }
  // The heading level (1 the highest) the style or what it is based on gives, 0 for none.
  int headingLevel(const std::string& id) const {
    for (const Style* st : chain(paragraph_, id.empty() ? defaultParagraph_ : id)) {
      if (st->outline) return *st->outline < 9 ? *st->outline + 1 : 0;
      if (int level = headingStyleLevel(st->name)) return level;
    }
    return 0;
  }
  // A caption's style ("caption", "Image Caption", "Table Caption").
  bool captionStyle(const std::string& id) const {
    for (const Style* st : chain(paragraph_, id)) {
      if (st->name.find("caption") != std::string::npos) return true;
    }
    return false;
  }
  NumberingRef paragraphNumbering(const std::string& id) const {
    NumberingRef r;
    for (const Style* st : chain(paragraph_, id.empty() ? defaultParagraph_ : id)) {
      if (!r.numId) r.numId = st->numbering.numId;
      if (!r.ilvl) r.ilvl = st->numbering.ilvl;
    }
    return r;
  }

 private:
  // The style first, then what it is based on.
  static std::vector<const Style*> chain(const std::map<std::string, Style>& table, std::string id) {
    std::vector<const Style*> chain;
    // basedOn chains are short; a cycle or an absurd depth ends the walk.
    for (int depth = 0; depth < 32 && !id.empty(); ++depth) {
      auto it = table.find(id);
      if (it == table.end()) break;
      chain.push_back(&it->second);
      id = it->second.basedOn;
    }
    return chain;
  }

  static Props resolve(const std::map<std::string, Style>& table, const std::string& id) {
    std::vector<const Style*> chain = StyleSheet::chain(table, id);
    Props p;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) p.overlay((*it)->props);
    return p;
  }

  Props defaults_;
  std::string defaultParagraph_;
  std::map<std::string, Style> paragraph_, character_;
};

class BodyWalker {
 public:
  BodyWalker(const StyleSheet& styles, DocxNumbering& numbering, AttributedBuilder& out)
      : styles_(styles), numbering_(numbering), out_(out) {}

  void walkBlocks(const pugi::xml_node& n, int depth) {
    if (depth > xml::kMaxDepth) {
      cutDeep_ = cutDeep_ || n.first_child();
      return;
    }
    for (auto c : n.children()) {
      if (xml::is(c, "p")) {
        paragraph(c);
      } else if (c.type() == pugi::node_element && !xml::is(c, "sectPr") && !xml::is(c, "Fallback")) {
        // A table's cells and a text box's paragraphs stand beside the running text.
        const int wasBoxed = boxed_;
        boxed_ += xml::is(c, "tbl") || xml::is(c, "txbxContent");
        walkBlocks(c, depth + 1);
        boxed_ = wasBoxed;
      }
    }
  }

  bool cutDeep() const { return cutDeep_; }

 private:
  void paragraph(const pugi::xml_node& p) {
    Props base = styles_.defaults();
    auto pPr = xml::child(p, "pPr");
    std::string styleId = xml::attr(xml::child(pPr, "pStyle"), "val").value();
    base.overlay(styles_.paragraphStyle(styleId));
    std::string_view jc = xml::attr(xml::child(pPr, "jc"), "val").value();
    centred_ = jc == "center";
    const std::optional<int> own = outlineLevel(pPr);
    level_ = own ? (*own < 9 ? *own + 1 : 0) : styles_.headingLevel(styleId);
    listed_ = false;
    captioned_ = styles_.captionStyle(styleId);
    listLabel(pPr, styleId, base);
    inlines(p, base, 0);
    out_.paragraphBreak();
  }

  // A numbered paragraph shows its number before its text; the document holds only the rule.
  void listLabel(const pugi::xml_node& pPr, const std::string& styleId, const Props& base) {
    NumberingRef own = readNumberingRef(pPr), styled = styles_.paragraphNumbering(styleId);
    std::string numId = own.numId.value_or(styled.numId.value_or(""));
    if (numId.empty() || numId == "0") return;
    listed_ = true;
    std::string label = numbering_.next(numId, own.ilvl.value_or(styled.ilvl.value_or(0)));
    if (!label.empty()) out_.append(label + " ", styleOf(base));
  }

  RunStyle styleOf(const Props& p) const {
    RunStyle style;
    style.centred = centred_;
    style.size = p.sz.value_or(kWordDefaultHalfPoints) / 2;
    style.bold = p.b.value_or(false);
    style.csSize = p.szCs ? *p.szCs / 2 : style.size;
    style.csBold = p.bCs.value_or(false);
    style.level = level_;
    // A numbered heading is a heading; a list item or a caption is no chapter's.
    style.boxed = boxed_ > 0 || captioned_ || (listed_ && level_ == 0);
    return style;
  }

  void inlines(const pugi::xml_node& n, const Props& base, int depth) {
    if (depth > xml::kMaxDepth) {
      cutDeep_ = cutDeep_ || n.first_child();
      return;
    }
    for (auto c : n.children()) {
      if (xml::is(c, "r")) {
        run(c, base);
      } else if (xml::is(c, "del") || xml::is(c, "pPr") || xml::is(c, "moveFrom") || xml::is(c, "Fallback")) {
        // deleted revisions and paragraph properties carry no text of the document; of
        // alternative content, the first choice is the one read

      } else if (c.type() == pugi::node_element) {
        inlines(c, base, depth + 1);  // hyperlinks, insertions, content controls, fields
      }
    }
  }

  void run(const pugi::xml_node& r, const Props& base) {
    Props p = base;
    auto rPr = xml::child(r, "rPr");
    p.overlay(styles_.characterStyle(xml::attr(xml::child(rPr, "rStyle"), "val").value()));
    p.overlay(readRunProps(rPr));
    RunStyle style = styleOf(p);
    for (auto c : r.children()) {
      if (xml::is(c, "t")) {
        out_.append(c.text().get(), style);
      } else if (xml::is(c, "tab")) {
        out_.append("\t", style);
      } else if (xml::is(c, "br") || xml::is(c, "cr")) {
        out_.appendUnstyled("\n");
      } else if (xml::is(c, "noBreakHyphen")) {
        out_.append("-", style);
      }
    }
  }

  const StyleSheet& styles_;
  DocxNumbering& numbering_;
  AttributedBuilder& out_;
  bool cutDeep_ = false;  // something lay deeper than the walk goes and was left out
  bool centred_ = false;  // the paragraph under way
  int level_ = 0;         // its heading level
  bool listed_ = false;   // it is a list item
  bool captioned_ = false;
  int boxed_ = 0;  // tables and text boxes open around it
};

// The main document part named by the package relationships, else the usual name.
std::string mainPart(const ZipReader& zip) {
  if (auto rels = zip.read("_rels/.rels", 1u << 20)) {
    pugi::xml_document doc;
    if (doc.load_buffer(rels->data(), rels->size())) {
      for (auto rel : doc.document_element().children()) {
        std::string_view type = xml::attr(rel, "Type").value();
        if (type.size() >= 15 && type.substr(type.size() - 15) == "/officeDocument") {
          std::string target = xml::attr(rel, "Target").value();
          while (!target.empty() && target[0] == '/') target.erase(0, 1);
          if (!target.empty()) return target;
        }
      }
    }
  }
  return "word/document.xml";
}

}  // namespace

DocumentReading readDocx(std::string_view bytes) {
  ZipReader zip(bytes);
  std::string partName = mainPart(zip);
  auto main = zip.read(partName);
  if (!main) throw DocumentError("not a Word document: no " + partName);
  std::string folder = partName.substr(0, partName.rfind('/') + 1);
  StyleSheet styles(zip.read(folder + "styles.xml"));
  DocxNumbering numbering(zip.read(folder + "numbering.xml"));

  pugi::xml_document doc;
  auto parsed = doc.load_buffer(main->data(), main->size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) throw DocumentError(std::string("damaged Word document: ") + parsed.description());
  auto body = xml::child(doc.document_element(), "body");
  if (!body) throw DocumentError("not a Word document: no body");

  AttributedBuilder out;
  BodyWalker walker(styles, numbering, out);
  walker.walkBlocks(body, 0);

  DocumentReading r;
  r.body = out.finish();
  if (walker.cutDeep()) r.leftOut.push_back({"", "tooDeep"});
  if (auto core = zip.read("docProps/core.xml", 4u << 20)) {
    pugi::xml_document meta;
    if (meta.load_buffer(core->data(), core->size())) {
      auto root = meta.document_element();
      if (auto t = xml::child(root, "title")) r.title = text::trimWhitespaceAndNewlines(xml::allText(t));
      if (auto a = xml::child(root, "creator")) r.author = text::trimWhitespaceAndNewlines(xml::allText(a));
    }
  }
  return r;
}

}  // namespace ov
