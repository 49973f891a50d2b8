#pragma once
// One HTTP or HTTPS GET of a link for the link import, through libcurl: TLS verified,
// redirects followed only to http and https, gzip and deflate answers decoded, the body
// capped in size (an answer that declares a larger length is refused before its body is
// read), the wait bounded, and the request stopped at once when its stop is asked for.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace ov {

struct FetchLimits {
  std::chrono::milliseconds idle{40000};   // no byte for this long ends the request
  std::chrono::milliseconds total{60000};  // the whole exchange
  uint64_t maxBody = uint64_t{256} << 20;
};

struct FetchAnswer {
  long status = 0;
  std::string contentType;  // "" when absent
  std::string body;
};

// Why a link could not be fetched; the message is for logs and tests.
class FetchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The request was stopped through its stop token.
class FetchStopped : public FetchError {
 public:
  FetchStopped() : FetchError("the request was stopped") {}
};

// Throws FetchError for a transport failure, a refused redirect, a time-out or a body over
// the cap, FetchStopped once `stop` is asked for (within a fraction of a second, whatever the
// server does). Any HTTP status is an answer.
FetchAnswer fetchLink(const std::string& url, const std::string& userAgent, const FetchLimits& limits,
                      std::stop_token stop = {});

}  // namespace ov
