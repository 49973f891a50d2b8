// HTML documents through libxml2's forgiving HTML parser (network access off): block
// elements make paragraphs, sizes and weights follow the usual default style sheet and
// simple inline styles, title from <title> and author from <meta name="author">.
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "document_readers.h"
#include "list_labels.h"
#include "unicode_text.h"

namespace ov {

namespace {

constexpr double kBasePoints = 12;  // "medium" text
constexpr int kMaxDepth = 256;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return s;
}

std::string name(const xmlNode* n) { return n->name ? lower(reinterpret_cast<const char*>(n->name)) : std::string(); }

std::string property(const xmlNode* n, const char* attr) {
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    if (a->name && lower(reinterpret_cast<const char*>(a->name)) == attr) {
      xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
      std::string out = v ? reinterpret_cast<const char*>(v) : "";
      xmlFree(v);
      return out;
    }
  }
  return {};
}

bool isOneOf(const std::string& s, std::initializer_list<const char*> list) {
  for (const char* x : list) {
    if (s == x) return true;
  }
  return false;
}

bool isBlock(const std::string& n) {
  return isOneOf(n, {"p", "div", "h1", "h2", "h3", "h4", "h5", "h6", "li", "ul", "ol", "dl", "dt", "dd", "blockquote",
                     "pre", "table", "tr", "td", "th", "caption", "section", "article", "header", "footer", "aside",
                     "nav", "main", "figure", "figcaption", "address", "hr", "form", "fieldset", "details", "summary",
                     "center", "body", "html", "tbody", "thead", "tfoot", "listing", "plaintext", "xmp"});
}

bool isSkipped(const std::string& n) {
  return isOneOf(n, {"head", "script", "style", "template", "noscript", "svg", "math", "iframe", "object", "embed",
                     "canvas", "select", "textarea", "title"});
}

// A CSS length for font-size, relative to the inherited size.
double cssSize(std::string v, double inherited) {
  v = lower(text::trimWhitespaceAndNewlines(v));
  static const std::pair<const char*, double> keywords[] = {
      {"xx-small", 9.0 / 16}, {"x-small", 10.0 / 16}, {"small", 13.0 / 16}, {"medium", 1},
      {"large", 18.0 / 16},   {"x-large", 1.5},       {"xx-large", 2},      {"xxx-large", 3}};
  for (auto& [k, f] : keywords) {
    if (v == k) return kBasePoints * f;
  }
  if (v == "larger") return inherited * 1.2;
  if (v == "smaller") return inherited / 1.2;
  char* end = nullptr;
  double x = std::strtod(v.c_str(), &end);
  if (end == v.c_str() || !(x > 0 && x < 10000)) return inherited;
  std::string unit = text::trimWhitespaceAndNewlines(end);
  if (unit == "pt") return x;
  if (unit == "px") return x * 0.75;
  if (unit == "em" || unit == "rem") return inherited * x;
  if (unit == "%") return inherited * x / 100;
  return inherited;
}

bool cssBold(std::string v, bool inherited) {
  v = lower(text::trimWhitespaceAndNewlines(v));
  if (v == "bold" || v == "bolder") return true;
  if (v == "normal" || v == "lighter") return false;
  int w = std::atoi(v.c_str());
  return w > 0 ? w >= 600 : inherited;
}

void applyInlineStyle(const std::string& css, RunStyle& s) {
  size_t start = 0;
  while (start < css.size()) {
    size_t semi = css.find(';', start);
    std::string decl = css.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    size_t colon = decl.find(':');
    if (colon != std::string::npos) {
      std::string prop = lower(text::trimWhitespaceAndNewlines(decl.substr(0, colon)));
      std::string value = decl.substr(colon + 1);
      if (prop == "font-size") s.size = cssSize(value, s.size);
      if (prop == "font-weight") s.bold = cssBold(value, s.bold);
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
}

// The mark a documentation generator puts after each heading to link to it ("¶"), no word of
// the heading.
bool permalink(const xmlNode* n, const std::string& tag) {
  return tag == "a" && lower(property(n, "class")).find("headerlink") != std::string::npos;
}

// Whether the element sets its content beside the running text: a note, tip or warning box,
// a sidebar, a table, a list, a quotation or a figure with its caption. A short bold line in one
// is the box's own title, never a chapter's.
bool boxElement(const xmlNode* n, const std::string& tag) {
  if (isOneOf(tag,
              {"aside", "table", "ul", "ol", "dl", "menu", "blockquote", "figure", "figcaption", "caption", "nav"})) {
    return true;
  }
  std::string kinds = lower(property(n, "class") + " " + property(n, "role") + " " + property(n, "epub:type"));
  for (const char* box : {"note", "tip", "warning", "caution", "important", "sidebar", "admonition", "callout", "hint",
                          "danger", "aside", "caption", "figure"}) {
    if (kinds.find(box) != std::string::npos) return true;
  }
  return false;
}

RunStyle elementStyle(const xmlNode* n, const std::string& tag, RunStyle s) {
  static const std::pair<const char*, double> headings[] = {{"h1", 2.0},  {"h2", 1.5},  {"h3", 1.17},
                                                            {"h4", 1.0},  {"h5", 0.83}, {"h6", 0.67}};
  for (auto& [h, f] : headings) {
    if (tag == h) {
      s.size *= f;
      s.bold = true;
      s.level = h[1] - '0';
    }
  }
  if (boxElement(n, tag)) s.boxed = true;
  if (tag == "b" || tag == "strong" || tag == "th") s.bold = true;
  if (tag == "big") s.size *= 1.2;
  if (tag == "small") s.size /= 1.2;
  if (tag == "font") {
    int sz = std::atoi(property(n, "size").c_str());
    static const double px[] = {10, 13, 16, 18, 24, 32, 48};
    if (sz >= 1 && sz <= 7) s.size = kBasePoints * px[sz - 1] / 16;
  }
  std::string css = property(n, "style");
  if (!css.empty()) applyInlineStyle(css, s);
  return s;
}

class Walker {
 public:
  explicit Walker(AttributedBuilder& out) : out_(out) {}

  void walk(const xmlNode* n, const RunStyle& style, bool pre, int depth) {
    if (depth > kMaxDepth) {
      cutDeep_ = cutDeep_ || n != nullptr;
      return;
    }
    for (const xmlNode* c = n; c; c = c->next) {
      if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
        if (c->content) characters(reinterpret_cast<const char*>(c->content), style, pre);
        continue;
      }
      if (c->type != XML_ELEMENT_NODE) continue;
      std::string tag = name(c);
      if (isSkipped(tag) || permalink(c, tag)) continue;
      if (tag == "br") {
        out_.appendUnstyled("\n");
        pendingSpace_ = false;
        continue;
      }
      bool block = isBlock(tag);
      if (block) breakParagraph();
      bool list = tag == "ol" || tag == "ul" || tag == "menu" || tag == "dir";
      if (list) lists_.push_back(listOf(c, tag));
      RunStyle inner = elementStyle(c, tag, style);
      if (tag == "li") itemLabel(c, inner);
      walk(c->children, inner, pre || tag == "pre" || tag == "listing" || tag == "xmp", depth + 1);
      if (list) lists_.pop_back();
      if (block) breakParagraph();
    }
  }
  // Whether something lay deeper than the walk goes, and was left out.
  bool cutDeep() const { return cutDeep_; }

 private:
  struct ListState {
    bool ordered = false;
    bool reversed = false;
    ListCounter counter = ListCounter::decimal;
    long next = 1;
  };

  static long parsedNumber(const std::string& s, long otherwise) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    return end != s.c_str() ? v : otherwise;
  }

  static ListState listOf(const xmlNode* n, const std::string& tag) {
    ListState l;
    if (tag != "ol") return l;
    l.ordered = true;
    l.counter = htmlListType(text::trimWhitespaceAndNewlines(property(n, "type")));
    l.reversed = hasProperty(n, "reversed");
    long items = 0;
    for (const xmlNode* c = n->children; c; c = c->next) items += c->type == XML_ELEMENT_NODE && name(c) == "li";
    l.next = parsedNumber(property(n, "start"), l.reversed ? items : 1);
    return l;
  }

  static bool hasProperty(const xmlNode* n, const char* attr) {
    for (const xmlAttr* a = n->properties; a; a = a->next) {
      if (a->name && lower(reinterpret_cast<const char*>(a->name)) == attr) return true;
    }
    return false;
  }

  // An item of an ordered list shows its number, which the markup holds only as a rule.
  void itemLabel(const xmlNode* li, const RunStyle& style) {
    if (lists_.empty() || !lists_.back().ordered) return;
    ListState& l = lists_.back();
    l.next = parsedNumber(property(li, "value"), l.next);
    out_.append(listCounterText(l.next, l.counter) + ". ", style);
    l.next += l.reversed ? -1 : 1;
  }

  void breakParagraph() {
    out_.softParagraphBreak();
    pendingSpace_ = false;
  }

  void characters(const char* s, const RunStyle& style, bool pre) {
    if (pre) {
      out_.append(s, style);
      return;
    }
    std::string chunk;
    for (const char* c = s; *c; ++c) {
      if (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r' || *c == '\f') {
        pendingSpace_ = true;
        continue;
      }
      if (pendingSpace_ && (!chunk.empty() || !out_.atLineStart())) chunk += ' ';
      pendingSpace_ = false;
      chunk += *c;
    }
    out_.append(chunk, style);
  }

  AttributedBuilder& out_;
  bool cutDeep_ = false;
  bool pendingSpace_ = false;
  std::vector<ListState> lists_;
};

const xmlNode* findElement(const xmlNode* n, const char* tag, int depth = 0) {
  if (depth > kMaxDepth) return nullptr;
  for (const xmlNode* c = n; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (name(c) == tag) return c;
    if (const xmlNode* f = findElement(c->children, tag, depth + 1)) return f;
  }
  return nullptr;
}

std::optional<std::string> metaAuthor(const xmlNode* n, int depth = 0) {
  if (depth > kMaxDepth) return std::nullopt;
  for (const xmlNode* c = n; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (name(c) == "meta" && lower(property(c, "name")) == "author") return property(c, "content");
    if (auto a = metaAuthor(c->children, depth + 1)) return a;
  }
  return std::nullopt;
}

std::string collapsed(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : text::trimWhitespaceAndNewlines(s)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The encoding to hand the parser: the container's, else none when the document declares
// its own (byte-order mark or <meta charset>), else UTF-8 when the bytes are UTF-8 and the
// Arabic Windows code page otherwise, as for plain text.
std::string parserEncoding(std::string_view bytes, const std::string& charset) {
  if (!charset.empty()) return charset;
  if (bytes.size() >= 2) {
    auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF) || (b0 == 0xEF && b1 == 0xBB)) return {};
  }
  if (lower(std::string(bytes.substr(0, 4096))).find("charset") != std::string::npos) return {};
  return text::isValidUtf8(bytes) ? "UTF-8" : "windows-1256";
}

bool startsWithNoCase(std::string_view s, size_t at, std::string_view prefix) {
  if (s.size() - std::min(at, s.size()) < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[at + i])) != prefix[i]) return false;
  }
  return true;
}

// Where the construct opened at `at` ends (just past `close`); npos when it never does.
size_t pastClose(std::string_view s, size_t at, std::string_view close) {
  const size_t end = s.find(close, at);
  return end == std::string_view::npos ? end : end + close.size();
}

// The document without the internal subset of its doctype ("<!DOCTYPE html [ ... ]>", as
// XHTML books carry to declare entities). The HTML parser knows no such subset and would
// show its declarations as text; its entities are not expanded either way. None when there
// is no subset to remove (or it never ends).
std::optional<std::string> withoutInternalSubset(std::string_view b) {
  size_t i = b.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  // The prolog: white space, the XML declaration, processing instructions, comments.
  for (;;) {
    while (i < b.size() && std::isspace(static_cast<unsigned char>(b[i]))) ++i;
    if (startsWithNoCase(b, i, "<?")) {
      i = pastClose(b, i, "?>");
    } else if (startsWithNoCase(b, i, "<!--")) {
      i = pastClose(b, i + 4, "-->");
    } else {
      break;
    }
    if (i == std::string_view::npos) return std::nullopt;
  }
  if (!startsWithNoCase(b, i, "<!doctype")) return std::nullopt;
  // The subset opens with the first "[" outside quotes, before the doctype's ">".
  size_t open = std::string_view::npos;
  for (size_t j = i + 9; j < b.size() && open == std::string_view::npos; ++j) {
    if (b[j] == '"' || b[j] == '\'') {
      j = b.find(b[j], j + 1);
      if (j == std::string_view::npos) return std::nullopt;
    } else if (b[j] == '>') {
      return std::nullopt;
    } else if (b[j] == '[') {
      open = j;
    }
  }
  if (open == std::string_view::npos) return std::nullopt;
  // It closes with the first "]" outside quoted values, comments and processing instructions.
  for (size_t j = open + 1; j < b.size(); ++j) {
    if (b[j] == '"' || b[j] == '\'') {
      j = b.find(b[j], j + 1);
    } else if (b.compare(j, 4, "<!--") == 0) {
      j = pastClose(b, j + 4, "-->");
      if (j != std::string_view::npos) --j;
    } else if (b.compare(j, 2, "<?") == 0) {
      j = pastClose(b, j + 2, "?>");
      if (j != std::string_view::npos) --j;
    } else if (b[j] == ']') {
      return std::string(b.substr(0, open)) + std::string(b.substr(j + 1));
    }
    if (j == std::string_view::npos) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

DocumentReading readHtml(std::string_view bytes, const std::string& charset) {
  const std::optional<std::string> withoutSubset = withoutInternalSubset(bytes);
  if (withoutSubset) bytes = *withoutSubset;
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  if (bytes.size() > static_cast<size_t>(INT_MAX)) throw DocumentError("HTML document too large");
  std::string encoding = parserEncoding(bytes, charset);
  // The parser stops where elements nest deeper than it follows and drops the rest of the
  // document: that stop is told apart from the document's end, so the rest is named as left out.
  bool stoppedDeep = false, stopped = false;
  auto parse = [&](const char* enc) {
    htmlParserCtxtPtr ctxt = htmlNewParserCtxt();
    if (!ctxt) throw std::bad_alloc();
    htmlDocPtr parsed =
        htmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()), nullptr, enc,
                           HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    stopped = ctxt->disableSAX != 0;
    stoppedDeep = stopped && ctxt->lastError.message && std::strstr(ctxt->lastError.message, "depth");
    htmlFreeParserCtxt(ctxt);
    return parsed;
  };
  htmlDocPtr doc = parse(encoding.empty() ? nullptr : encoding.c_str());
  if (!doc && !encoding.empty() && !charset.empty()) {
    // an encoding name the parser does not know: let it guess
    doc = parse(nullptr);
  }
  if (!doc) {
    // The parser makes no document of an empty or blank file: that is an empty text.
    if (text::trimWhitespaceAndNewlines(bytes).empty()) return DocumentReading{};
    throw DocumentError("not an HTML document");
  }
  DocumentReading r;
  try {
    const xmlNode* root = xmlDocGetRootElement(doc);
    AttributedBuilder out;
    RunStyle base{kBasePoints, false, std::nullopt, std::nullopt};
    Walker walker(out);
    walker.walk(root, base, false, 0);
    r.body = out.finish();
    if (walker.cutDeep() || stoppedDeep)
      r.leftOut.push_back({"", "tooDeep"});
    else if (stopped)
      r.leftOut.push_back({"", "damaged"});
    if (const xmlNode* t = findElement(root, "title")) {
      xmlChar* content = xmlNodeGetContent(t);
      r.title = collapsed(content ? reinterpret_cast<const char*>(content) : "");
      xmlFree(content);
    }
    if (auto a = metaAuthor(root)) r.author = collapsed(*a);
  } catch (...) {
    xmlFreeDoc(doc);
    throw;
  }
  xmlFreeDoc(doc);
  return r;
}

}  // namespace ov
