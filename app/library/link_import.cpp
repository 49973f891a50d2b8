#include "link_import.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "app_globals.h"
#include "manuscript.h"
#include "platform/files.h"
#include "unicode_text.h"

namespace ov::Scan {

namespace {

namespace fs = std::filesystem;

// Fewer readable characters than this is no article (a login wall, an empty shell page).
constexpr size_t kMinPageChars = 41;
// A file name from a link longer than this is no name a person gave it.
constexpr size_t kMaxNameBytes = 120;
// U+FFFD in UTF-8.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

struct UrlCloser {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Link {
  std::string url, scheme, host, path;  // path percent-decoded
};

std::optional<std::string> urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || !v) return std::nullopt;
  std::string out = v;
  curl_free(v);
  return out;
}

std::optional<Link> parse(const std::string& text) {
  std::unique_ptr<CURLU, UrlCloser> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Link l;
  l.url = urlPart(u.get(), CURLUPART_URL).value_or("");
  l.scheme = urlPart(u.get(), CURLUPART_SCHEME).value_or("");
  l.host = urlPart(u.get(), CURLUPART_HOST).value_or("");
  l.path = urlPart(u.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or(urlPart(u.get(), CURLUPART_PATH).value_or(""));
  return l;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return s;
}

std::string lastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A name a file may be saved under: one plain component of sane length.
bool plainName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes || name[0] == '.' || !text::isValidUtf8(name)) return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string documentKind(const std::string& contentType, const std::string& ext) {
  if (contentType.find("pdf") != std::string::npos) return "pdf";
  if (contentType.find("epub") != std::string::npos) return "epub";
  if (contentType.find("wordprocessingml") != std::string::npos) return "docx";
  if (contentType.find("rtf") != std::string::npos) return "rtf";
  if (ext != "html" && ext != "htm" && std::find(kManuscriptExts.begin(), kManuscriptExts.end(), ext) != kManuscriptExts.end())
    return ext;
  return {};
}

// Binary content: a NUL, which no web page or text holds, or more than one byte in a hundred
// a control other than tab, line ends and form feed (a page may carry a stray one).
bool looksBinary(std::string_view body) {
  if (body.find('\0') != std::string_view::npos) return true;
  const auto controls = std::count_if(body.begin(), body.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f';
  });
  return static_cast<size_t>(controls) * 100 > body.size();
}

// "scheme:" that is not "host:port": file:, javascript:, mailto: and the like.
bool hasOtherScheme(const std::string& link) {
  const size_t colon = link.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(link[0]))) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = link[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  size_t digits = colon + 1;
  while (digits < link.size() && std::isdigit(static_cast<unsigned char>(link[digits]))) ++digits;
  const bool port = digits > colon + 1 && (digits == link.size() || link[digits] == '/');
  const std::string scheme = lower(link.substr(0, colon));
  return !port && scheme != "http" && scheme != "https";
}

}  // namespace

LinkSettings defaultLinkSettings() {
  LinkSettings s;
  if (const char* base = std::getenv("OV_DOCS_BASE"); base && *base) s.docsBase = base;
  return s;
}

std::string firstLine(const Json& m) {
  std::string text;
  if (auto c = m.find("chapters"); c != m.end() && c->is_array() && !c->empty() && (*c)[0].is_object()) {
    if (auto t = (*c)[0].find("text"); t != (*c)[0].end() && t->is_string()) text = t->get<std::string>();
  }
  // Split at line feeds that stand alone as characters: a carriage return before one joins it.
  std::string line;
  for (std::string_view g : text::graphemes(text)) {
    if (g == "\n") {
      if (!line.empty()) break;
      continue;
    }
    line += g;
  }
  std::string out;
  size_t n = 0;
  const std::string trimmed = text::trimWhitespace(line);
  for (std::string_view g : text::graphemes(trimmed)) {
    if (n++ == 80) break;
    out += g;
  }
  return out;
}

Json importLink(const std::string& given, const LinkSettings& settings) {
  // A stop asked for before the import began ends it before anything is fetched.
  if (settings.stop.stop_requested()) throw LinkError("cancelled", "the import was stopped before it began");
  std::string link = text::trimWhitespaceAndNewlines(given);
  // Only web links: another scheme is refused rather than taken for a host name.
  if (hasOtherScheme(link)) throw LinkError("notWebLink", "not a web link: " + given);
  if (lower(link).rfind("http", 0) != 0) link = "https://" + link;
  auto url = parse(link);
  if (!url || url->host.empty() || (url->scheme != "https" && url->scheme != "http"))
    throw LinkError("notWebLink", "not a web link: " + given);

  bool docs = false;
  const auto docsHost = parse(settings.docsBase);
  if (docsHost && !docsHost->host.empty() && url->host.find(docsHost->host) != std::string::npos) {
    const size_t at = url->path.find("/document/d/");
    if (at != std::string::npos) {
      std::string rest = url->path.substr(at + 12);
      std::string id;
      for (size_t pos = 0; pos <= rest.size() && id.empty();) {
        size_t slash = rest.find('/', pos);
        if (slash == std::string::npos) slash = rest.size();
        id = rest.substr(pos, slash - pos);
        pos = slash + 1;
      }
      if (!id.empty()) {
        // The id goes back into a URL: keep it to the characters ids are made of.
        char* escaped = curl_easy_escape(nullptr, id.c_str(), static_cast<int>(id.size()));
        const std::string exportLink = settings.docsBase + "/document/d/" + (escaped ? escaped : "") + "/export?format=txt";
        curl_free(escaped);
        if (auto e = parse(exportLink)) {
          url = e;
          docs = true;
        }
      }
    }
  }

  FetchAnswer answer;
  try {
    answer = fetchLink(url->url, kLinkUserAgent, settings.limits, settings.stop);
  } catch (const FetchStopped& e) {
    throw LinkError("cancelled", e.what());
  } catch (const FetchError& e) {
    throw LinkError("linkFailed", e.what());
  }
  if (answer.status < 200 || answer.status > 299)
    throw LinkError("linkFailed", "the server answered " + std::to_string(answer.status));
  if (answer.body.empty()) throw LinkError("linkFailed", "the server sent nothing");

  const std::string contentType = lower(answer.contentType);
  const std::string last = lastComponent(url->path);
  std::string ext = fs::path(last).extension().string();
  if (!ext.empty()) ext = text::lowercase(ext.substr(1));
  const std::string kind = documentKind(contentType, ext);

  if (kind.empty() && contentType.rfind("text/plain", 0) != 0) {
    // A program, an archive or a picture of a kind no reader takes is not a web page.
    // The bytes as the page declares them; a page in UTF-16 holds zeros in every other byte.
    const bool wide = answer.body.compare(0, 2, "\xFF\xFE") == 0 || answer.body.compare(0, 2, "\xFE\xFF") == 0 ||
                      contentType.find("utf-16") != std::string::npos;
    if (!wide && looksBinary(answer.body)) throw LinkError("notText", "the answer is binary (" + contentType + ")");
    bool unmapped = false;
    std::string html = pageText(std::move(answer.body), answer.contentType, &unmapped);
    if (wide && looksBinary(html)) throw LinkError("notText", "the answer is binary (" + contentType + ")");
    if (settings.stop.stop_requested()) throw LinkError("cancelled", "the import was stopped");
    Readable page = readable(std::move(html), settings.searchTime);
    if (settings.stop.stop_requested()) throw LinkError("cancelled", "the import was stopped");
    if (text::graphemeCount(page.text, kMinPageChars) < kMinPageChars)
      throw LinkError("tooLittleText", "the page holds too little text");
    // Letters the page's bytes do not hold in the character set it names (Latin-1 declared
    // UTF-8) stand as U+FFFD in its text: the import says so rather than pass it off as whole.
    const bool lettersLost = unmapped && page.text.find(kReplacementCharacter) != std::string::npos;
    Json m{{"title", page.title.empty() ? url->host : page.title},
           {"author", ""},
           {"chapters", Json::array({Json{{"title", ""}, {"text", std::move(page.text)}}})}};
    if (lettersLost) m["leftOut"] = leftOutJson({LeftOut{"", "charset"}});
    return m;
  }

  TempDir folder("link");
  std::string name = fs::path(last).stem().string();
  if (name.empty() || last == "export" || !plainName(name)) name = "Document";
  const fs::path file = folder.path() / (name + "." + (kind.empty() ? "txt" : kind));
  atomicWrite(file, answer.body);
  answer.body = std::string();  // the file holds it now
  if (settings.stop.stop_requested()) throw LinkError("cancelled", "the import was stopped");
  OcrControl control;
  control.stop = settings.stop;
  Json m = Manuscript::read(file, control);
  if (docs) m["title"] = firstLine(m);
  // The page reads each chapter's lines by the kind of file they came from (a plain text's
  // as printed lines, a document's as escaped paragraphs), not as a web page's.
  if (auto c = m.find("chapters"); c != m.end() && c->is_array()) {
    for (Json& chapter : *c)
      if (chapter.is_object() && !chapter.contains("file")) chapter["file"] = file.filename().string();
  }
  return m;
}

}  // namespace ov::Scan
