// Safari web archives: a binary property list whose main resource holds the page's bytes,
// its MIME type and its text encoding; the page is then read as HTML (or as plain text).
#include "binary_plist.h"
#include "document_readers.h"
#include "manuscript.h"

namespace ov {

DocumentReading readWebArchive(std::string_view bytes) {
  PlistValue::Ref root = parseBinaryPlist(bytes);
  const PlistValue* main = root->find("WebMainResource");
  if (!main || main->kind != PlistValue::Kind::dict) throw DocumentError("not a web archive: no main resource");
  const PlistValue* data = main->find("WebResourceData");
  if (!data || (data->kind != PlistValue::Kind::data && data->kind != PlistValue::Kind::string)) {
    throw DocumentError("not a web archive: no page data");
  }
  std::string charset, mime;
  if (const PlistValue* e = main->find("WebResourceTextEncodingName"); e && e->kind == PlistValue::Kind::string) {
    charset = e->bytes;
  }
  if (const PlistValue* m = main->find("WebResourceMIMEType"); m && m->kind == PlistValue::Kind::string) mime = m->bytes;
  if (mime == "text/plain") {
    DocumentReading r;
    r.body.text = Manuscript::decodeText(data->bytes);
    return r;
  }
  return readHtml(data->bytes, charset);
}

}  // namespace ov
