#pragma once
// Why a manuscript or a link gave no book, as a short code the page shows to the user in
// its own words. The codes:
//   "missing"         the file is not there
//   "notAFile"        a folder, a pipe or a device where a file was expected
//   "tooLarge"        more bytes than a manuscript of its kind can hold, or more text, or a
//                     member of its archive that unpacks to more than a member may hold
//   "tooDeep"         text nested deeper than a reader follows (a hostile file's way to hide it)
//   "link"            an archive member stored as a symbolic link instead of a document
//   "missing"         also: a part the document names that its archive does not hold
//   "outside"         a part the document names outside its own archive
//   "charset"         a web page's letters that are not in the character set it names (they
//                     stand as U+FFFD in its text)
//   "wordTooLong"     a run without white space longer than a voice takes in one line
//   "denied"          the file may not be read
//   "pictureTooLarge" a photo that declares more pixels than OCR reads
//   "tooManyPages"    a PDF with more pages to read by OCR than one import reads
//   "tooSlow"         OCR ran past its time and was stopped
//   "cancelled"       the user stopped the reading
//   "damaged"         a PDF whose pages cannot be found (a page count that lies, a loop)
//   "notWebLink"      a link that is no http or https address
//   "linkFailed"      no answer, an error status or an empty answer
//   "notText"         a link whose answer is neither a document nor text
//   "tooLittleText"   a web page without an article's worth of text
//   "noText"          a manuscript that holds no text (an empty file, or white space only)
//   "unreadable"      anything else that could not be read
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "attributed_text.h"
#include "platform/json.h"

namespace ov {

// A reading refused for a reason the user can be told; the message is for logs and tests.
class ReadRefusal : public DocumentError {
 public:
  ReadRefusal(std::string reason, const std::string& message) : DocumentError(message), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The reason code of any failure of a manuscript read or a link import.
std::string failureReason(const std::exception& e);

// The parts left out of a reading, as the manuscript result carries them: [{"part", "reason"}].
Json leftOutJson(const std::vector<LeftOut>& parts);

// The largest manuscript file a reader takes in whole (a PDF or an EPUB with its pictures, a
// word-processor document, a photographed page): a long illustrated book is tens of
// megabytes. A larger file is refused before anything of it is read.
inline constexpr std::uintmax_t kMaxManuscriptBytes = 256u << 20;

// The whole manuscript file, at most kMaxManuscriptBytes. Throws std::system_error as
// readRegularFile does: EFBIG ("tooLarge") for a larger file, checked before any of it is read.
std::string readManuscriptFile(const std::filesystem::path& file);

}  // namespace ov
