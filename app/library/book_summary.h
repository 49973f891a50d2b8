#pragma once
// The card of a book, kept beside its document (".summary.json": the card's facts and the stamp
// of the document they were read from), so that a listing reads a few hundred bytes a book
// instead of every book whole.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "book_scan.h"
#include "platform/dir_handle.h"
#include "platform/json.h"

namespace ov::Store {

// The listing's entry of the book folder held open as book, named `name`: {"id", "title", "author",
// "updated", "language", "stats", "source", "cover", "queued" (lines stored as queued or being
// narrated, when there are any)}, or {"id", "damaged": reason} (with
// "bytes" for "tooLarge", "field" for "badValue"); none when the folder holds no document.
// The kept summary gives the card while it describes the document as it is (same device,
// inode, size and times); else the document is scanned, without building its lines, and the
// summary written again (atomically; a library that cannot be written is still listed). The
// summary is a cache of cards only: a document is called damaged only by its own scan.
std::optional<Json> bookCard(const DirHandle& book, const std::string& name);

// The stamp of the book's document (device, inode, size, modification and change times; not
// following a link); none when it cannot be read. Any change to the document shows in it: a
// store replaces the file (a new inode), an edit in place changes its change time even when
// its modification time is set back.
std::optional<std::string> documentStamp(const DirHandle& book);
// Keeps a scan of the document of this stamp as its summary (the card of a document that can
// be opened; nothing for a damaged one).
void keepScan(const DirHandle& book, const std::string& stamp, const BookScan& scan);

}  // namespace ov::Store
