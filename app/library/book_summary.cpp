#include "book_summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <streambuf>

#include "book_scan.h"
#include "platform/files.h"
#include "store.h"

namespace ov::Store {

namespace {


constexpr const char* kSummaryName = ".summary.json";
// A card holds a title, an author and a path: far less than this. A larger summary is none
// the studio wrote.
constexpr std::uintmax_t kMaxSummaryBytes = 1u << 20;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads an open file a buffer at a time, for the scanner's stream.
class DescriptorBuf : public std::streambuf {
 public:
  explicit DescriptorBuf(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    ssize_t n;
    do n = ::read(fd_, buffer_, sizeof buffer_);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  int fd_;
  char buffer_[1 << 16];
};

// Device, inode, size, modification and change times: a store replaces the document (a new
// inode), an edit in place changes its times.
std::string stampOf(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// The entry name of book opened for reading (never through a link, never waiting on a FIFO);
// -1 with errno set when it cannot be (EINVAL for anything but a regular file).
int openIn(const DirHandle& book, const char* name) {
  try {
    return book.openFile(name);
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return -1;
  }
}

Json summaryText(const std::string& stamp, const BookScan& scan) { return Json{{"of", stamp}, {"card", scan.card}}; }

// The kept summary when it is one the studio wrote for the document of this stamp.
std::optional<BookScan> keptSummary(const DirHandle& book, const std::string& stamp) {
  Descriptor fd(openIn(book, kSummaryName));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > kMaxSummaryBytes)
    return std::nullopt;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  auto kept = parseJson(text);
  if (!kept || !kept->is_object() || jsonString(*kept, "of") != stamp) return std::nullopt;
  auto card = kept->find("card");
  if (card == kept->end() || !card->is_object()) return std::nullopt;
  // A cache of cards only: whether a document is damaged is read from the document itself,
  // so a summary that speaks of damage (or of a card that could not be drawn) is none.
  if (kept->contains("damaged") || kept->contains("field") || !badCardField(*card).empty()) return std::nullopt;
  // A card kept before cards counted the lines a run left queued is read again from the book.
  if (!card->contains("queued")) return std::nullopt;
  BookScan scan;
  scan.card = *card;
  return scan;
}

// Only the card of a document that can be opened is kept: a damaged one is scanned each time,
// and a summary that says otherwise of it goes.
void writeSummary(const DirHandle& book, const std::string& stamp, const BookScan& scan) {
  if (!scan.damage.empty()) {
    book.remove(kSummaryName);
    return;
  }
  const std::string text = toJson(summaryText(stamp, scan));
  if (text.empty() || text.size() > kMaxSummaryBytes) return;
  try {
    book.writeFile(kSummaryName, text);
  } catch (const std::exception&) {
    // A library that cannot be written is listed all the same, scanned each time.
  }
}

Json damaged(const std::string& name, const std::string& reason) { return Json{{"id", name}, {"damaged", reason}}; }

}  // namespace

std::optional<Json> bookCard(const DirHandle& book, const std::string& name) {
  // Reached through the folder held open: a linked document leads out of the library (or
  // round in a loop) and is never followed.
  Descriptor fd(openIn(book, "project.json"));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    if (errno == EINVAL) return damaged(name, "notAFile");
    return damaged(name, errno == ELOOP ? "link" : "unreadable");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return damaged(name, "unreadable");
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxBookBytes) {
    Json s = damaged(name, "tooLarge");
    s["bytes"] = static_cast<std::uintmax_t>(st.st_size);
    return s;
  }

  const std::string stamp = stampOf(st);
  std::optional<BookScan> scan = keptSummary(book, stamp);
  if (!scan) {
    DescriptorBuf buffer(fd.get());
    std::istream in(&buffer);
    scan = scanBook(in);
    writeSummary(book, stamp, *scan);
  }
  if (!scan->damage.empty()) {
    Json s = damaged(name, scan->damage);
    if (!scan->field.empty()) s["field"] = scan->field;
    return s;
  }
  const Json& card = scan->card;
  Json s = Json::object();
  s["id"] = name;
  s["title"] = card.value("title", Json(""));
  s["author"] = card.value("author", Json(""));
  s["updated"] = card.value("updated", Json(0));
  s["language"] = card.value("language", Json("auto"));
  if (card.contains("stats")) s["stats"] = card["stats"];
  // Lines stored as queued or being narrated: the page tells a run paused by a quit from this.
  if (auto it = card.find("queued"); it != card.end() && it->is_number() && it->get<double>() > 0) s["queued"] = *it;
  // The file the book was read from: books read from different files of one book tell apart.
  if (auto it = card.find("source"); it != card.end() && it->is_string()) s["source"] = *it;
  if (auto cover = book.stat("cover.jpg"); cover && S_ISREG(cover->st_mode))
    s["cover"] = (book.path() / "cover.jpg").string();
  return s;
}

std::optional<std::string> documentStamp(const DirHandle& book) {
  auto st = book.stat("project.json");
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return stampOf(*st);
}

void keepScan(const DirHandle& book, const std::string& stamp, const BookScan& scan) { writeSummary(book, stamp, scan); }


}  // namespace ov::Store
