#include "link_fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace ov {

namespace {

struct Body {
  std::string bytes;
  uint64_t cap = 0;
  bool overCap = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->bytes.size() + n > body->cap) {
    body->overCap = true;
    return 0;  // makes curl stop with a write error
  }
  body->bytes.append(data, n);
  return n;
}

struct EasyCloser {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

FetchAnswer fetchLink(const std::string& url, const std::string& userAgent, const FetchLimits& limits) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyCloser> curl(curl_easy_init());
  if (!curl) throw FetchError("cannot start a request");
  CURL* c = curl.get();
  Body body;
  body.cap = limits.maxBody;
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
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(c);
  if (body.overCap || rc == CURLE_FILESIZE_EXCEEDED)
    throw FetchError("the answer is larger than " + (limits.maxBody % (1 << 20) == 0 && limits.maxBody > 0
                                                         ? std::to_string(limits.maxBody >> 20) + " MiB"
                                                         : std::to_string(limits.maxBody) + " bytes"));
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) throw FetchError("redirected to an address that is neither http nor https");
  if (rc == CURLE_OPERATION_TIMEDOUT) throw FetchError("the server did not answer in time");
  if (rc != CURLE_OK) throw FetchError(std::string("the link could not be fetched: ") + (error[0] ? error : curl_easy_strerror(rc)));
  FetchAnswer a;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) a.contentType = type;
  a.body = std::move(body.bytes);
  return a;
}

}  // namespace ov
