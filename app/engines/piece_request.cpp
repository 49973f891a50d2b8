/*
 * Downloads one body with libcurl on a thread begun by start(), which hands runTransfer copies of
 * the request's settings. Inside curl_easy_perform, libcurl calls onHeader, onBody and onProgress
 * on that same thread; they share one Transfer on its stack, so it needs no lock. The owner
 * reaches the thread only through the atomic cancelled flag, which onProgress reads. Progress and
 * the outcome go back through MainQueue::post. The body file belongs to whoever holds its
 * shared_ptr: first the request, then the thread, then the outcome or its resume data.
 */
#include "piece_request.h"

#include "platform/files.h"
#include "platform/main_queue.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace ov {

namespace fs = std::filesystem;

PieceBody::~PieceBody() {
  std::error_code ec;
  // The error_code form does not throw, which a destructor must not do; a file that was never
  // created is passed over the same way.
  fs::remove(path, ec);
}

namespace {

// Settings of the download session: the longest pause without data and the longest whole
// transfer.
constexpr long kStallSeconds = 90;
constexpr long kTransferSeconds = 21600;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  FILE* file = nullptr;
  int64_t offset = 0;  // bytes already in the body file when a resumed request starts
  bool resuming = false;
  CURL* curl = nullptr;
  // Per response (a redirect starts a new one).
  int64_t rangeStart = -1;
  std::string etag;
  bool decided = false;
  bool writeFailed = false;
  int64_t maxBytes = -1;  // the most the body file may hold; none when negative
  bool overran = false;   // the server sent more than that
  int64_t written = 0;    // size of the body file
  std::shared_ptr<PieceRequest::Shared> shared;
  PieceRequest::Progress progress;
  std::chrono::steady_clock::time_point lastProgress{};
  int64_t lastReported = -1;
};

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A status line begins a new response, so what a redirect said about ranges or its ETag must
    // not count for its target.
    t->rangeStart = -1;
    t->etag.clear();
    t->decided = false;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return n;
  std::string name = line.substr(0, colon);
  std::string value = trimmed(line.substr(colon + 1));
  if (strcasecmp(name.c_str(), "ETag") == 0) {
    t->etag = value;
  } else if (strcasecmp(name.c_str(), "Content-Range") == 0) {
    // "bytes FIRST-LAST/LENGTH"
    long long first = -1;
    if (std::sscanf(value.c_str(), "bytes %lld-", &first) == 1) t->rangeStart = first;
  }
  return n;
}

// Returning less than n makes libcurl end the transfer with CURLE_WRITE_ERROR; overran tells
// runTransfer when the size, not the disk, was the cause.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->decided) {
    t->decided = true;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Only a partial answer that starts exactly where our bytes end continues them; any
    // other answer is a body of its own, written from the start.
    const bool continues = t->resuming && status == 206 && t->rangeStart == t->offset;
    if (!continues && t->written != 0) {
      // Buffered bytes are flushed before the cut, or they would land in the file after it; the
      // seek keeps the next write from leaving a gap. With 300 bytes kept and a 200 answer, the
      // file restarts at 0.
      if (std::fflush(t->file) != 0 || ftruncate(fileno(t->file), 0) != 0 || std::fseek(t->file, 0, SEEK_SET) != 0) {
        t->writeFailed = true;
        return 0;
      }
      t->written = 0;
    }
  }
  // Checked before writing, so a block is refused whole: with a limit of 500 and 400 written, 200
  // more bytes leave the file at 400, while 100 still fit.
  if (t->maxBytes >= 0 && t->written + static_cast<int64_t>(n) > t->maxBytes) {
    t->overran = true;
    return 0;  // ends the transfer: nothing beyond the declared size reaches the disk
  }
  if (n > 0 && std::fwrite(data, 1, n, t->file) != n) {
    t->writeFailed = true;
    return 0;
  }
  t->written += static_cast<int64_t>(n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return aborts the transfer; libcurl also calls this while no data arrives, so a
  // stalled request can be cancelled too.
  if (t->shared->cancelled) return 1;
  auto now = std::chrono::steady_clock::now();
  if (t->written != t->lastReported && now - t->lastProgress >= kProgressEvery) {
    t->lastProgress = now;
    t->lastReported = t->written;
    MainQueue::post([progress = t->progress, w = t->written] { progress(w); });
  }
  return 0;
}

void runTransfer(std::string url, std::shared_ptr<PieceBody> body, std::string etag, bool resuming,
                 int64_t maxBytes, std::shared_ptr<PieceRequest::Shared> shared, PieceRequest::Progress progress,
                 PieceRequest::Done done) {
  PieceOutcome out;
  auto finish = [&] {
    if (shared->cancelled) return;
    MainQueue::post([done = std::move(done), out = std::move(out)]() mutable { done(std::move(out)); });
  };
  Transfer t;
  t.shared = shared;
  t.progress = std::move(progress);
  t.resuming = resuming;
  t.maxBytes = maxBytes;
  t.file = std::fopen(body->path.c_str(), resuming ? "r+b" : "wb");
  if (!t.file) {
    out.error = std::string("curl ") + std::to_string(CURLE_WRITE_ERROR) + " " + std::strerror(errno);
    finish();
    return;
  }
  if (resuming) {
    std::fseek(t.file, 0, SEEK_END);
    t.offset = t.written = std::ftell(t.file);
  }
  initCurlOnce();
  CURL* curl = curl_easy_init();
  t.curl = curl;
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  if (resuming && t.offset > 0) {
    headers = curl_slist_append(headers, ("Range: bytes=" + std::to_string(t.offset) + "-").c_str());
    // With If-Range a server whose file has changed sends it whole with status 200, and onBody
    // starts over instead of joining two versions.
    if (!etag.empty()) headers = curl_slist_append(headers, ("If-Range: " + etag).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kStallSeconds);
  // Less than one byte a second for kStallSeconds ends the transfer; slow but moving ones go on up
  // to kTransferSeconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferSeconds);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  // A response with no body at all still answers a resumed request with its own (empty)
  // body, unless it continues ours.
  if (!t.decided && rc == CURLE_OK && t.resuming && !(out.status == 206 && t.rangeStart == t.offset)) {
    std::fflush(t.file);
    if (ftruncate(fileno(t.file), 0) == 0) t.written = 0;
  }
  // Closing writes the last buffered bytes, so a full disk may show only here; it must also
  // precede finish(), whose receiver may read the file.
  const bool closed = std::fclose(t.file) == 0;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (rc == CURLE_OK && !closed) {
    rc = CURLE_WRITE_ERROR;
    std::snprintf(errorText, sizeof errorText, "%s", std::strerror(errno));
  }
  // Tested first because libcurl reports this stop as a write error as well.
  if (t.overran) {
    out.error = "too long: the server sent more than the " + std::to_string(maxBytes) + " bytes of the piece";
  } else if (rc == CURLE_OK) {
    out.body = std::move(body);
  } else {
    out.error = std::string("curl ") + std::to_string(static_cast<int>(rc)) + " " +
                (errorText[0] ? errorText : curl_easy_strerror(rc));
    // Only bytes of a 200 or 206 answer belong to the piece, not those of an error page; after a
    // write failure the file's content is uncertain.
    if ((out.status == 200 || out.status == 206) && t.written > 0 && !t.writeFailed && rc != CURLE_WRITE_ERROR)
      out.resume = PieceResume{url, std::move(body), t.etag};
  }
  finish();
}

}  // namespace

PieceRequest::PieceRequest(std::string url, fs::path folder)
    : url_(std::move(url)), body_(std::make_shared<PieceBody>(folder / (".piece-" + newUuid()))) {}

PieceRequest::PieceRequest(PieceResume resume)
    : url_(std::move(resume.url)), body_(std::move(resume.body)), etag_(std::move(resume.etag)), resuming_(true) {}

PieceRequest::~PieceRequest() {
  // The flag comes first, or join would wait for the whole transfer; destroying a joinable
  // std::thread would end the process.
  shared_->cancelled = true;
  if (thread_.joinable()) thread_.join();
}

// Call once: body_ is given away here, and assigning to a thread still joinable ends the process.
void PieceRequest::start(Progress progress, Done done) {
  thread_ = std::thread(runTransfer, url_, body_, etag_, resuming_, maxBytes_, shared_, std::move(progress),
                        std::move(done));
  body_.reset();  // the thread holds it now; it goes with the outcome or the resume data
}

}  // namespace ov
