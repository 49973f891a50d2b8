#pragma once
// The card of a book, kept beside its document (".summary.json": the card's facts, or why the
// document cannot be opened, and the stamp of the document they were read from), so that a
// listing reads a few hundred bytes a book instead of every book whole.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "book_scan.h"
#include "platform/dir_handle.h"
#include "platform/json.h"

namespace ov::Store {

// The listing's entry of the book folder held open as book, named `name`: {"id", "title", "author",
// "updated", "language", "stats", "source", "cover"}, or {"id", "damaged": reason} (with
// "bytes" for "tooLarge", "field" for "badValue"); none when the folder holds no document.
// The kept summary is used while it describes the document as it is (same device, inode,
// size and times); else the document is scanned, without building its lines, and the
// summary written again (atomically; a library that cannot be written is still listed).
std::optional<Json> bookCard(const DirHandle& book, const std::string& name);

// Writes the summary of the document just stored in book, whose text is `text`.
void keepSummary(const DirHandle& book, std::string_view text);

// The stamp of the book's document (device, inode, size, times; not following a link); none
// when it cannot be read.
std::optional<std::string> documentStamp(const DirHandle& book);
// The kept summary's word on the document of this stamp: its scan, when it has one.
std::optional<BookScan> summaryFor(const DirHandle& book, const std::string& stamp);
// Keeps a scan of the document of this stamp as its summary.
void keepScan(const DirHandle& book, const std::string& stamp, const BookScan& scan);

}  // namespace ov::Store
