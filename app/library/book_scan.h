#pragma once
// A book document read in one pass without building its value (a long book's value takes
// several times its size): whether the studio can open it, and what its card shows.
#include <istream>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace ov::Store {

struct BookScan {
  // Why the document is no book the studio opens ("" when it is one): "empty", "notText" (not
  // UTF-8), "tooDeep", "notJson", "notAnObject", or "badValue": a value the page cannot draw
  // or open, which `field` names ("updated", "stats.lines", "chapters", "chapters[2]",
  // "chapters[2].lines[7]", "chapters[2].lines[7].text", ...). The first one found counts.
  std::string damage;
  std::string field;
  // The card's facts the document holds, as it holds them: "title", "author", "updated",
  // "language", "stats" (its "lines", "done", "chapters") and "source"; and "queued", the number
  // of its lines stored as queued or being narrated (a run the studio left under way).
  Json card = Json::object();
};

BookScan scanBook(std::string_view text);
// From a stream, a buffer at a time: memory stays within the longest value's size.
BookScan scanBook(std::istream& in);

// The first of the card's facts that the page could not draw ("" when none): a title, author
// or language that is not text, an "updated" that is no time a date can hold, counts that are
// not whole numbers from 0. A "source" that is not text is no fault: the card leaves it out.
std::string badCardField(const Json& card);

}  // namespace ov::Store
