#include "book_scan.h"

#include <cmath>
#include <type_traits>
#include <vector>

#include "unicode_text.h"

namespace ov::Store {

namespace {

// The keys the scan looks for, told apart once per key rather than at every test.
enum class Key { Other, Title, Author, Updated, Language, Source, Stats, Chapters, Lines, Done, Id, Text, Status };

Key keyOf(const std::string& k) {
  static const std::pair<const char*, Key> kKeys[] = {
      {"title", Key::Title},   {"author", Key::Author}, {"updated", Key::Updated},   {"language", Key::Language},
      {"source", Key::Source}, {"stats", Key::Stats},   {"chapters", Key::Chapters}, {"lines", Key::Lines},
      {"done", Key::Done},     {"id", Key::Id},         {"text", Key::Text},         {"status", Key::Status}};
  for (const auto& [name, key] : kKeys)
    if (k == name) return key;
  return Key::Other;
}

const char* nameOf(Key k) {
  switch (k) {
    case Key::Title: return "title";
    case Key::Author: return "author";
    case Key::Updated: return "updated";
    case Key::Language: return "language";
    case Key::Source: return "source";
    case Key::Stats: return "stats";
    case Key::Chapters: return "chapters";
    case Key::Lines: return "lines";
    case Key::Done: return "done";
    case Key::Id: return "id";
    case Key::Text: return "text";
    case Key::Status: return "status";
    case Key::Other: break;
  }
  return "";
}

// The card's facts, read from the top of the document; "stats" is an object of counts.
bool isCardKey(Key k) {
  return k == Key::Title || k == Key::Author || k == Key::Updated || k == Key::Language || k == Key::Source;
}
bool isCountKey(Key k) { return k == Key::Lines || k == Key::Done || k == Key::Chapters; }

// Follows where in the document each event is: the top object, its "stats", its "chapters",
// one chapter, its "lines", one line. Anything else is passed over whatever it holds.
class Scanner : public nlohmann::json_sax<Json> {
 public:
  BookScan result;
  bool sawValue = false;  // any event at all: an input of blanks only is "empty"
  bool tooDeep = false;
  bool notObject = false;
  bool utf8 = false;  // the parse stopped at a byte that is not UTF-8
  // The lines stored as queued or being narrated: a narration run the studio left under way.
  std::uintmax_t queued = 0;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  // Copied only when kept: the parser's buffer keeps its room for the next string.
  bool string(string_t& v) override { return scalar(v); }
  bool binary(binary_t&) override { return scalar(nullptr); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (frames_.size() != depth_) return true;  // a key inside something passed over
    Frame& f = frames_.back();
    f.key = keyOf(k);
    if (f.kind == Kind::Line && (f.key == Key::Id || f.key == Key::Text)) f.missing &= ~(f.key == Key::Id ? 1 : 2);
    if (f.kind == Kind::Chapter && f.key == Key::Lines) f.missing = 0;
    return true;
  }

  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& e) override {
    const std::string what = e.what();
    utf8 = what.find("UTF-8") != std::string::npos || !text::isValidUtf8(token);
    if (!sawValue && what.find("unexpected end of input") != std::string::npos) result.damage = "empty";
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_; }

 private:
  enum class Kind { Other, Top, Stats, Chapters, Chapter, Lines, Line };
  struct Frame {
    Kind kind;
    Key key = Key::Other;
    size_t index = 0;  // the next element's index, in an array
    int missing = 0;   // a line's id (1) and text (2), a chapter's lines (1), not yet seen
  };
  std::vector<Frame> frames_;
  size_t depth_ = 0;  // every level, also the ones passed over
  size_t chapter_ = 0;
  bool failed_ = false;

  void bad(std::string field) {
    if (result.field.empty()) result.field = std::move(field);
  }
  std::string chapterPath() const { return "chapters[" + std::to_string(chapter_) + "]"; }
  std::string linePath(size_t line) const { return chapterPath() + ".lines[" + std::to_string(line) + "]"; }

  // Where a value starts: its parent frame's kind and the key or index it is at. Returns the
  // kind of frame a container here opens.
  Kind place(bool container, bool object) {
    sawValue = true;
    if (frames_.size() != depth_) return Kind::Other;  // inside something passed over
    if (frames_.empty()) {
      if (!object) notObject = true;
      return object ? Kind::Top : Kind::Other;
    }
    Frame& f = frames_.back();
    switch (f.kind) {
      case Kind::Top:
        if (f.key == Key::Chapters) {
          if (object || !container) bad("chapters");
          return container && !object ? Kind::Chapters : Kind::Other;
        }
        if (f.key == Key::Stats) {
          if (!object) bad("stats");
          return object ? Kind::Stats : Kind::Other;
        }
        if (isCardKey(f.key) && container) result.card[nameOf(f.key)] = object ? Json::object() : Json::array();
        return Kind::Other;
      case Kind::Stats:
        if (isCountKey(f.key) && container) result.card["stats"][nameOf(f.key)] = Json::array();
        return Kind::Other;
      case Kind::Chapters:
        chapter_ = f.index++;
        if (!object) bad(chapterPath());
        return object ? Kind::Chapter : Kind::Other;
      case Kind::Chapter:
        if (f.key == Key::Lines) {
          if (object || !container) bad(chapterPath() + ".lines");
          return container && !object ? Kind::Lines : Kind::Other;
        }
        if ((f.key == Key::Title || f.key == Key::Id) && container) bad(chapterPath() + "." + nameOf(f.key));
        return Kind::Other;
      case Kind::Lines: {
        const size_t line = f.index++;
        if (!object) bad(linePath(line));
        return object ? Kind::Line : Kind::Other;
      }
      case Kind::Line:
        if ((f.key == Key::Id || f.key == Key::Text) && container)
          bad(linePath(frames_[frames_.size() - 2].index - 1) + "." + nameOf(f.key));
        return Kind::Other;
      case Kind::Other: return Kind::Other;
    }
    return Kind::Other;
  }

  bool open(bool object) {
    const Kind kind = place(true, object);
    const bool followed = frames_.size() == depth_;
    if (++depth_ > static_cast<size_t>(kJsonMaxDepth)) tooDeep = true;
    if (followed && kind != Kind::Other) {
      Frame f{kind};
      if (kind == Kind::Line) f.missing = 3;
      if (kind == Kind::Chapter) f.missing = 1;
      if (kind == Kind::Stats) result.card["stats"] = Json::object();
      frames_.push_back(std::move(f));
    }
    return true;
  }

  bool close() {
    if (frames_.size() == depth_) {
      const Frame& f = frames_.back();
      if (f.kind == Kind::Chapter && f.missing) bad(chapterPath() + ".lines");
      if (f.kind == Kind::Line && f.missing) {
        const size_t line = frames_[frames_.size() - 2].index - 1;
        bad(linePath(line) + ((f.missing & 1) ? ".id" : ".text"));
      }
      frames_.pop_back();
    }
    --depth_;
    return true;
  }

  template <typename V>
  bool scalar(const V& v) {
    constexpr bool isText = std::is_same_v<V, string_t>;
    place(false, false);
    if (frames_.size() != depth_ || frames_.empty()) return true;
    Frame& f = frames_.back();
    switch (f.kind) {
      case Kind::Top:
        if (isCardKey(f.key)) result.card[nameOf(f.key)] = Json(v);
        break;
      case Kind::Stats:
        if (isCountKey(f.key)) result.card["stats"][nameOf(f.key)] = Json(v);
        break;
      case Kind::Chapter:
        if (!isText && (f.key == Key::Title || f.key == Key::Id)) bad(chapterPath() + "." + nameOf(f.key));
        break;
      case Kind::Line:
        if (!isText && (f.key == Key::Id || f.key == Key::Text))
          bad(linePath(frames_[frames_.size() - 2].index - 1) + "." + nameOf(f.key));
        if constexpr (isText) {
          if (f.key == Key::Status && (v == "queued" || v == "narrating")) ++queued;
        }
        break;
      default: break;
    }
    return true;
  }
};

BookScan finish(Scanner& s) {
  BookScan r = std::move(s.result);
  if (s.failed()) {
    if (r.damage.empty()) r.damage = s.utf8 ? "notText" : s.tooDeep ? "tooDeep" : "notJson";
  } else if (s.tooDeep) {
    r.damage = "tooDeep";
  } else if (s.notObject) {
    r.damage = "notAnObject";
  } else {
    // A document's own facts come first: a card that cannot be drawn is the fault it shows.
    if (std::string card = badCardField(r.card); !card.empty()) r.field = card;
    if (!r.field.empty()) r.damage = "badValue";
  }
  if (!r.damage.empty() && r.damage != "badValue") r.field.clear();
  if (!r.damage.empty()) r.card = Json::object();
  if (r.damage.empty()) r.card["queued"] = s.queued;
  return r;
}

bool isCount(const Json& v) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  return d >= 0 && d <= 9007199254740991.0 && std::floor(d) == d;
}

}  // namespace

BookScan scanBook(std::string_view text) {
  Scanner s;
  Json::sax_parse(text.begin(), text.end(), &s, nlohmann::json::input_format_t::json, /*strict=*/true,
                  /*ignore_comments=*/false);
  return finish(s);
}

BookScan scanBook(std::istream& in) {
  Scanner s;
  Json::sax_parse(in, &s, nlohmann::json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  return finish(s);
}

std::string badCardField(const Json& card) {
  if (!card.is_object()) return "card";
  for (const char* key : {"title", "author", "language"}) {
    auto it = card.find(key);
    if (it != card.end() && !it->is_string()) return key;
  }
  // A date holds 8.64e15 ms either side of 1970 (and no more): past it the page would have
  // no date to show.
  if (auto it = card.find("updated"); it != card.end()) {
    if (!it->is_number() || !std::isfinite(it->get<double>()) || std::fabs(it->get<double>()) > 8.64e15)
      return "updated";
  }
  if (auto it = card.find("stats"); it != card.end()) {
    if (!it->is_object()) return "stats";
    for (const char* key : {"chapters", "lines", "done"}) {
      auto c = it->find(key);
      if (c != it->end() && !isCount(*c)) return std::string("stats.") + key;
    }
  }
  if (auto it = card.find("queued"); it != card.end() && !isCount(*it)) return "queued";
  return "";
}

}  // namespace ov::Store
