#pragma once
// A manuscript from a link the user pastes: a web page (its readable article text), a
// shared document of the Docs service (through its plain-text export) or a link straight to
// a document file (saved to a temporary folder and read by Manuscript::read).
#include <stdexcept>
#include <stop_token>
#include <string>

#include "link_fetch.h"
#include "platform/json.h"
#include "read_failure.h"
#include "readable_text.h"

namespace ov::Scan {

// The desktop-browser User-Agent every link request carries.
inline constexpr const char* kLinkUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
    "Safari/605.1.15";

struct LinkSettings {
  // Where shared documents live: links to this host with "/document/d/ID" are fetched as
  // base + "/document/d/ID/export?format=txt". OV_DOCS_BASE replaces it.
  std::string docsBase = "https://docs.google.com";
  FetchLimits limits;
  std::chrono::milliseconds searchTime{20000};  // for the readable text of one page
  // Once a stop is asked for, the import ends at once with the reason "cancelled".
  std::stop_token stop;
};
LinkSettings defaultLinkSettings();

// Why a link gave no manuscript: a reason code of read_failure.h ("notWebLink",
// "linkFailed", "notText", "tooLittleText", "cancelled"); the message is for logs and tests.
class LinkError : public ReadRefusal {
 public:
  using ReadRefusal::ReadRefusal;
};

// Throws LinkError (or the reader's error for a saved document). Blocks its thread. A web page
// whose bytes are not in the character set it names carries "leftOut": [{"part": "", "reason":
// "charset"}].
Json importLink(const std::string& link, const LinkSettings& settings = defaultLinkSettings());

// The first non-empty line of the first chapter, trimmed, at most 80 characters.
std::string firstLine(const Json& manuscript);

}  // namespace ov::Scan
