/*
 * Holds the one list of operations with their area, way of running and argument kinds, and judges
 * requests against it. findOp looks an entry up by name, and checkArgs walks that entry's specs,
 * asking fits about each value and kindName for the wording of a mismatch. The table is built on
 * the first call to opTable and never changes afterwards, so the pointers findOp gives out stay
 * good while the process runs.
 */
#include "op_table.h"

#include <cmath>

namespace ov::shell {

namespace {
// The name is kept as a view, not copied, so it must outlive the table; the entries pass string
// literals, which do.
constexpr ArgSpec req(std::string_view name, ArgType type) { return {name, type, true}; }
constexpr ArgSpec opt(std::string_view name, ArgType type) { return {name, type, false}; }

// Tests the kind strictly, with no conversion: 1 is not a Flag and "2" is not a Number. Null fits
// no kind, so an optional argument sent as null is refused, while one left out is accepted.
bool fits(const Json& v, ArgType type) {
  switch (type) {
    case ArgType::Text: return v.is_string();
    // Whole numbers and fractions both pass. The finite test keeps infinities and NaN from
    // reaching ops that use the value for a position, rate or size.
    case ArgType::Number: return v.is_number() && std::isfinite(v.get<double>());
    case ArgType::Flag: return v.is_boolean();
    case ArgType::List: return v.is_array();
    case ArgType::Texts:
      // The array test comes first because looping over a JSON value that is no array would not
      // mean what the loop needs. An empty array passes, as no element breaks the rule.
      if (!v.is_array()) return false;
      for (const Json& e : v)
        if (!e.is_string()) return false;
      return true;
    case ArgType::Objects:
      // As with Texts, an empty array passes and a single element of another kind refuses the
      // whole argument. What the objects hold is not looked at here.
      if (!v.is_array()) return false;
      for (const Json& e : v)
        if (!e.is_object()) return false;
      return true;
    case ArgType::Object: return v.is_object();
  }
  // Reached only by a value outside the enumeration, which is refused.
  return false;
}

// Each phrase completes the sentence in checkArgs, as in: The request's "rate" must be a number. A
// new ArgType needs a case both here and in fits.
const char* kindName(ArgType type) {
  switch (type) {
    case ArgType::Text: return "a text";
    case ArgType::Number: return "a number";
    case ArgType::Flag: return "true or false";
    case ArgType::List: return "a list";
    case ArgType::Texts: return "a list of texts";
    case ArgType::Objects: return "a list of objects";
    case ArgType::Object: return "an object";
  }
  return "";
}
}  // namespace

// Each op name should stand once, since findOp stops at the first match. The order of the specs
// within an entry counts too: checkArgs reports the first fault it meets in that order.
const std::vector<OpInfo>& opTable() {
  using A = OpArea;
  using R = OpRun;
  using T = ArgType;
  // The page's look of a video: what a still or an export is drawn from.
  const std::vector<ArgSpec> look = {req("design", T::Text),    req("theme", T::Text),      req("size", T::Text),
                                     opt("title", T::Text),     opt("subtitle", T::Text),   opt("capStyle", T::Text),
                                     opt("captions", T::Flag),  opt("showTitle", T::Flag),  opt("backdropPath", T::Text),
                                     opt("cover", T::Text),     opt("quality", T::Text)};
  // Puts the op's own arguments first and the shared look after them. For videoExport that makes 2
  // + 11 = 13 specs, so a request lacking both "chapters" and "design" is refused for "chapters".
  // The list comes in by value, so the shared one is copied from and stays whole for the next
  // entry.
  auto withLook = [&look](std::vector<ArgSpec> more) {
    more.insert(more.end(), look.begin(), look.end());
    return more;
  };
  // A voice made of a recording. The speaker's consent is the op's own question: anything but
  // true is refused as no consent, which the page tells the person.
  const std::vector<ArgSpec> voice = {opt("name", T::Text), opt("gender", T::Text), opt("lang", T::Text),
                                      opt("full", T::Flag)};
  // Works like withLook for the four voice arguments: voiceAddFile passes an empty list and gets
  // just those four, while voiceRecordStop gets "discard" ahead of them, five in all.
  auto withVoice = [&voice](std::vector<ArgSpec> more) {
    more.insert(more.end(), voice.begin(), voice.end());
    return more;
  };
  // Static, so the entries are built once, and C++ makes threads that arrive during the first call
  // wait for it. The entries own copies of the spec lists, so they do not depend on the local
  // lists above.
  static const std::vector<OpInfo> table = {
      {"ready", A::App, R::Main, {}},
      {"appInfo", A::App, R::Main, {}},
      {"bookOpen", A::App, R::Main, {req("open", T::Flag), opt("id", T::Text)}},
      {"prefsGet", A::App, R::Main, {}},
      // The page's settings as a whole: a value of another kind is kept, never read.
      {"prefsSet", A::App, R::Main, {}},
      {"reveal", A::Desktop, R::Main, {req("path", T::Text)}},
      {"copyText", A::Desktop, R::Main, {req("text", T::Text)}},
      {"openLink", A::Desktop, R::Main, {req("url", T::Text)}},
      {"openPrivacy", A::Desktop, R::Main, {}},
      {"testLog", A::Test, R::Main, {opt("msg", T::Text)}},
      {"testShot", A::Test, R::Later, {req("path", T::Text)}},
      {"testResize", A::Test, R::Main, {opt("w", T::Number), opt("h", T::Number)}},
      {"engines", A::Engines, R::Main, {}},
      {"engineDownload", A::Engines, R::Main, {req("group", T::Text)}},
      {"engineCancel", A::Engines, R::Main, {}},
      {"engineRemove", A::Engines, R::Main, {req("group", T::Text)}},
      {"textJob", A::Engines, R::Main, {req("job", T::Object), opt("front", T::Flag)}},
      {"textCancel", A::Engines, R::Main, {opt("prefix", T::Text)}},
      {"voiceEngine", A::Engines, R::Main, {}},
      {"synth", A::Engines, R::Main, {req("jobs", T::Objects), opt("front", T::Flag)}},
      // Without ids, every request.
      {"synthCancel", A::Engines, R::Main, {opt("ids", T::Texts)}},
      {"synthPause", A::Engines, R::Main, {}},
      {"synthResume", A::Engines, R::Main, {}},
      {"voicePacks", A::Engines, R::Main, {}},
      {"synthInFlight", A::Engines, R::Main, {}},
      {"enginesFolderOpen", A::Engines, R::Main, {}},
      {"soundList", A::Audio, R::Main, {}},
      {"soundPath", A::Audio, R::Later, {req("id", T::Text)}},
      {"chooseAudio", A::Audio, R::Later, {}},
      {"play", A::Audio, R::Main, {req("path", T::Text), opt("rate", T::Number), opt("from", T::Number)}},
      {"pause", A::Audio, R::Main, {}},
      {"resume", A::Audio, R::Main, {}},
      {"stop", A::Audio, R::Main, {}},
      {"setRate", A::Audio, R::Main, {req("rate", T::Number)}},
      {"seek", A::Audio, R::Main, {req("t", T::Number)}},
      {"playState", A::Audio, R::Main, {}},
      {"previewChapter", A::Audio, R::Main, {req("chapters", T::List), opt("token", T::Text)}},
      {"studioCancel", A::Audio, R::Main, {}},
      {"export",
       A::Audio,
       R::Later,
       {req("chapters", T::List), opt("format", T::Text), opt("name", T::Text), opt("perChapter", T::Flag)}},
      {"videoThumbs", A::Publishing, R::Later, {req("theme", T::Text), opt("cover", T::Text)}},
      {"videoStill", A::Publishing, R::Later, withLook({opt("sample", T::Text), opt("t", T::Number)})},
      {"chooseMedia", A::Publishing, R::Later, {}},
      {"videoExport", A::Publishing, R::Later, withLook({req("chapters", T::List), opt("name", T::Text)})},
      {"videoCancel", A::Publishing, R::Main, {}},
      // Without a path (or one that may not be shared), the person picks the file.
      {"phoneShare", A::Publishing, R::Later, {opt("path", T::Text)}},
      {"phoneShareStop", A::Publishing, R::Main, {}},
      {"bookList", A::Library, R::Main, {}},
      {"bookLoad", A::Library, R::Documents, {req("id", T::Text)}},
      {"bookSave", A::Library, R::Documents, {req("id", T::Text), req("json", T::Text), opt("force", T::Flag)}},
      {"bookTrash", A::Library, R::Main, {req("id", T::Text)}},
      {"bookPaths", A::Library, R::Main, {req("id", T::Text)}},
      // In order with the stores: a list made for a document being stored is judged by it.
      {"bookClean", A::Library, R::Documents, {req("id", T::Text), req("keep", T::Texts)}},
      {"bookReveal", A::Library, R::Main, {req("id", T::Text)}},
      {"bookCover", A::Library, R::Later, {req("id", T::Text)}},
      {"filesExist", A::Library, R::Main, {req("files", T::Texts), opt("book", T::Text)}},
      // A take of a book ("book" and "file") or a preview file ("path").
      {"audioSave",
       A::Library,
       R::Main,
       {req("b64", T::Text), opt("book", T::Text), opt("file", T::Text), opt("path", T::Text)}},
      {"previewPath", A::Library, R::Main, {req("id", T::Text), req("lang", T::Text), req("style", T::Text)}},
      {"keepSource", A::Library, R::Later, {req("id", T::Text), req("path", T::Text)}},
      {"revealSources", A::Library, R::Main, {req("id", T::Text), req("paths", T::Texts)}},
      {"locateSource", A::Library, R::Later, {}},
      {"importDoc", A::Import, R::Later, {}},
      {"importDocs", A::Import, R::Later, {}},
      {"importLink", A::Import, R::Later, {req("url", T::Text)}},
      {"importPath", A::Import, R::Later, {req("path", T::Text)}},
      {"importCancel", A::Import, R::Main, {}},
      {"projectOpen", A::Import, R::Later, {}},
      {"projectSave",
       A::Import,
       R::Later,
       {req("id", T::Text), opt("name", T::Text), opt("voices", T::Texts), opt("media", T::Texts)}},
      {"projectPackage",
       A::Import,
       R::Later,
       {req("id", T::Text), opt("name", T::Text), opt("cover", T::Text), opt("sources", T::Texts),
        opt("media", T::Texts), opt("voices", T::List)}},
      {"voiceList", A::Voices, R::Main, {}},
      {"voiceAddFile", A::Voices, R::Later, withVoice({})},
      {"voiceDelete", A::Voices, R::Main, {req("id", T::Text)}},
      {"voiceRename", A::Voices, R::Main, {req("id", T::Text), req("name", T::Text), opt("gender", T::Text)}},
      {"voiceRecordStart", A::Voices, R::Later, {}},
      {"voiceRecordLevel", A::Voices, R::Main, {}},
      {"voiceRecordStop", A::Voices, R::Later, withVoice({opt("discard", T::Flag)})},
  };
  return table;
}

// Compares whole names, letter case included, one entry after another. An unknown or empty name
// gives null, which callers have to test before using the result.
const OpInfo* findOp(std::string_view name) {
  for (const OpInfo& op : opTable())
    if (op.name == name) return &op;
  return nullptr;
}

bool isTestOp(std::string_view name) {
  const OpInfo* op = findOp(name);
  // False covers two cases, an op of another area and a name not in the table, so it does not show
  // that the op exists.
  return op && op->area == OpArea::Test;
}

// Goes by the table, not by the request: arguments the entry does not list are passed over without
// a fault. An op with no specs, such as prefsSet, therefore accepts whatever it is sent.
std::optional<ArgFault> checkArgs(const OpInfo& op, const Json& args) {
  for (const ArgSpec& spec : op.args) {
    const std::string name(spec.name);
    auto it = args.find(name);
    if (it == args.end()) {
      // For seek, an empty request gives a fault with the field "t". For play, {"path": "a.wav"}
      // passes, because "rate" and "from" are optional and are skipped when absent.
      if (spec.required) return ArgFault{name, "The request has no \"" + name + "\"."};
      continue;
    }
    // An optional argument that is present must still be of its kind: play with "rate" as the text
    // "2" is refused, not run at the default rate.
    if (!fits(*it, spec.type))
      return ArgFault{name, "The request's \"" + name + "\" must be " + kindName(spec.type) + "."};
  }
  return std::nullopt;
}

}  // namespace ov::shell
