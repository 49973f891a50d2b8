#include "link_fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace ov {

namespace {

// How long the transfer loop waits for the socket before it looks at the stop and the clock
// again; a stop wakes it at once.
constexpr int kPollMs = 200;

struct Transfer {
  CURL* curl = nullptr;
  std::string bytes;
  uint64_t cap = 0;
  bool overCap = false;       // the body grew past the cap
  bool declaredOver = false;  // the answer declared a length past the cap
  std::stop_token stop;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->stop.stop_requested()) return 0;
  if (t->bytes.size() + n > t->cap) {
    t->overCap = true;
    return 0;  // makes curl stop with a write error
  }
  t->bytes.append(data, n);
  return n;
}

// At the end of each answer's headers: an answer (not a redirect, not an interim one) whose
// declared length is past the cap is refused there, before a byte of its body is read.
size_t header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const bool end = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (!end) return n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || (status >= 300 && status < 400)) return n;
  t->bytes.clear();  // the body is this answer's alone
  curl_off_t declared = -1;
  if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK || declared <= 0) return n;
  if (static_cast<uint64_t>(declared) > t->cap) {
    t->declaredOver = true;
    return 0;
  }
  // Room for the body at once, so that it is never copied as it grows.
  t->bytes.reserve(static_cast<size_t>(declared));
  return n;
}

struct EasyCloser {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiCloser {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The easy handle in the multi handle for as long as this lives.
class Attached {
 public:
  Attached(CURLM* m, CURL* c) : m_(m), c_(c) {
    if (curl_multi_add_handle(m, c) != CURLM_OK) throw FetchError("cannot start a request");
  }
  ~Attached() { curl_multi_remove_handle(m_, c_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  CURLM* m_;
  CURL* c_;
};

std::string sizeText(uint64_t bytes) {
  return bytes % (1 << 20) == 0 && bytes > 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

FetchAnswer fetchLink(const std::string& url, const std::string& userAgent, const FetchLimits& limits,
                      std::stop_token stop) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyCloser> curl(curl_easy_init());
  std::unique_ptr<CURLM, MultiCloser> multi(curl_multi_init());
  if (!curl || !multi) throw FetchError("cannot start a request");
  CURL* c = curl.get();
  Transfer t;
  t.curl = c;
  t.cap = limits.maxBody;
  t.stop = stop;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.idle.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  // Idle: less than one byte a second over the whole idle time.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>((limits.idle.count() + 999) / 1000));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBody));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  CURLcode rc = CURLE_OK;
  {
    Attached attached(multi.get(), c);
    CURLM* m = multi.get();
    // A stop wakes the wait below at once; the loop then sees it and lets the request go.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    for (int running = 1;;) {
      if (stop.stop_requested()) throw FetchStopped();
      if (curl_multi_perform(m, &running) != CURLM_OK) throw FetchError("the request failed");
      if (!running) break;
      if (curl_multi_poll(m, nullptr, 0, kPollMs, nullptr) != CURLM_OK) throw FetchError("the request failed");
    }
    if (stop.stop_requested()) throw FetchStopped();
    int left = 0;
    rc = CURLE_RECV_ERROR;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;
    }
  }
  if (t.overCap || t.declaredOver || rc == CURLE_FILESIZE_EXCEEDED)
    throw FetchError("the answer is larger than " + sizeText(limits.maxBody));
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) throw FetchError("redirected to an address that is neither http nor https");
  if (rc == CURLE_OPERATION_TIMEDOUT) throw FetchError("the server did not answer in time");
  if (rc != CURLE_OK) throw FetchError(std::string("the link could not be fetched: ") + (error[0] ? error : curl_easy_strerror(rc)));
  FetchAnswer a;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) a.contentType = type;
  a.body = std::move(t.bytes);
  return a;
}

}  // namespace ov
