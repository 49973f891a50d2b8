// Word documents (Office Open XML): the main part's paragraphs and runs, with run sizes and
// weights resolved through the style sheet, and title and author from the core properties.
#include <map>
#include <optional>
#include <string>

#include "document_readers.h"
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

struct Style {
  Props props;
  std::string basedOn;
};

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
      st.basedOn = xml::attr(xml::child(s, "basedOn"), "val").value();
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

 private:
  static Props resolve(const std::map<std::string, Style>& table, std::string id) {
    std::vector<const Style*> chain;
    // basedOn chains are short; a cycle or an absurd depth ends the walk.
    for (int depth = 0; depth < 32 && !id.empty(); ++depth) {
      auto it = table.find(id);
      if (it == table.end()) break;
      chain.push_back(&it->second);
      id = it->second.basedOn;
    }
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
  BodyWalker(const StyleSheet& styles, AttributedBuilder& out) : styles_(styles), out_(out) {}

  void walkBlocks(const pugi::xml_node& n, int depth) {
    if (depth > xml::kMaxDepth) return;
    for (auto c : n.children()) {
      if (xml::is(c, "p")) {
        paragraph(c);
      } else if (c.type() == pugi::node_element && !xml::is(c, "sectPr") && !xml::is(c, "Fallback")) {
        walkBlocks(c, depth + 1);
      }
    }
  }

 private:
  void paragraph(const pugi::xml_node& p) {
    Props base = styles_.defaults();
    auto pPr = xml::child(p, "pPr");
    base.overlay(styles_.paragraphStyle(xml::attr(xml::child(pPr, "pStyle"), "val").value()));
    inlines(p, base, 0);
    out_.paragraphBreak();
  }

  void inlines(const pugi::xml_node& n, const Props& base, int depth) {
    if (depth > xml::kMaxDepth) return;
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
    RunStyle style;
    style.size = p.sz.value_or(kWordDefaultHalfPoints) / 2;
    style.bold = p.b.value_or(false);
    style.csSize = p.szCs ? *p.szCs / 2 : style.size;
    style.csBold = p.bCs.value_or(false);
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
  AttributedBuilder& out_;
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

  pugi::xml_document doc;
  auto parsed = doc.load_buffer(main->data(), main->size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) throw DocumentError(std::string("damaged Word document: ") + parsed.description());
  auto body = xml::child(doc.document_element(), "body");
  if (!body) throw DocumentError("not a Word document: no body");

  AttributedBuilder out;
  BodyWalker(styles, out).walkBlocks(body, 0);

  DocumentReading r;
  r.body = out.finish();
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
