#pragma once
// The document readers behind Manuscript::readDocument. Each takes the file's bytes and
// throws DocumentError for anything it cannot read.
#include <string>
#include <string_view>

#include "attributed_text.h"

namespace ov {

DocumentReading readDocx(std::string_view bytes);
DocumentReading readOdt(std::string_view bytes);
DocumentReading readRtf(std::string_view bytes);
// charset: the encoding the container names for the bytes ("" when it names none).
DocumentReading readHtml(std::string_view bytes, const std::string& charset = "");
DocumentReading readWebArchive(std::string_view bytes);

}  // namespace ov
