// Peak memory of importing a large web page from a link, against what holding the page itself
// costs: the page (an article among navigation, scripts, asides and comments) is served from a
// loopback server of the bench's own, and each step runs in a child of its own whose peak above
// its resting size is measured: the page fetched with libcurl (as the import fetches it), the
// saved page read into memory with a plain read, and the whole link import (fetch, readable
// text, manuscript), and the readable text of the page read from its file. Prints each step's
// peak, time and processor time, and the import's peak as a multiple of the page's size.
//
//   bench_library_link_import [megabytes=40]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "child_measure.h"
#include "library/link_fetch.h"
#include "library/link_import.h"
#include "platform/files.h"

namespace {

std::string makePage(double megabytes) {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Long Page</title>"
      "<script>var a = 1;</script></head><body><header><nav><a href=\"/\">Home</a></nav></header>"
      "<main><article><h1>A Very Long Article</h1>";
  int n = 0;
  while (double(page.size()) < megabytes * 1e6) {
    page += "<h2>Section " + std::to_string(++n) + "</h2>";
    for (int p = 0; p < 8; ++p)
      page +=
          "<p>The ferry left the harbour at midnight &amp; its lamps swung over the black water, "
          "<em>nobody</em> aboard spoke of the storm&hellip;<br>until the engines stopped.</p>";
    page +=
        "<figure><img src=\"x.jpg\"><figcaption>A photo</figcaption></figure><!-- ad slot -->"
        "<aside>Related stories you may like</aside><script>track(" +
        std::to_string(n) + ");</script>";
  }
  return page + "</article></main><footer>Footer</footer></body></html>";
}

// Serves the file to every request on 127.0.0.1 from a child process; gives its pid and port.
std::pair<pid_t, int> serve(const std::filesystem::path& file) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return {-1, 0};
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::ifstream in(file, std::ios::binary);
    std::string body(std::filesystem::file_size(file), '\0');
    in.read(body.data(), std::streamsize(body.size()));
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n";
    for (;;) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) continue;
      char request[4096];
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, request, sizeof request);
        if (n <= 0) break;
        got.append(request, size_t(n));
      }
      for (const std::string* part : {&head, static_cast<const std::string*>(&body)})
        for (size_t at = 0; at < part->size();) {
          const ssize_t n = ::write(c, part->data() + at, part->size() - at);
          if (n <= 0) break;
          at += size_t(n);
        }
      ::close(c);
    }
  }
  ::close(listener);
  return {pid, ntohs(addr.sin_port)};
}

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 40;
  ov::TempDir dir("link-import-bench");
  const auto file = dir.path() / "page.html";
  double size = 0;
  {
    const std::string page = makePage(megabytes);
    size = double(page.size()) / 1048576;
    std::ofstream(file, std::ios::binary) << page;
  }
  const auto [server, port] = serve(file);
  if (server <= 0) {
    std::fprintf(stderr, "cannot serve on 127.0.0.1\n");
    return 1;
  }
  const std::string link = "http://127.0.0.1:" + std::to_string(port) + "/page.html";
  std::printf("a %.1f MiB web page from %s\n", size, link.c_str());

  // The children write their peaks here, for the ratios.
  auto* peaks = static_cast<double*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (peaks == MAP_FAILED) return 1;
  const auto step = [&](int k, const char* what, const std::function<std::string()>& run) {
    return ov::bench::measureInChild(run, [&](const ov::bench::StepFigures& f) {
      char line[256];
      std::snprintf(line, sizeof line, "  %-36s peak %7.1f MiB above rest  %6.2f s (processor %6.2f s)  %s\n", what,
                    f.peakAboveRest, f.seconds, f.processorSeconds, f.answer.c_str());
      peaks[k] = f.peakAboveRest;
      return std::string(line);
    });
  };
  bool ok = step(0, "fetched with libcurl", [&] {
    ov::FetchLimits limits;
    limits.total = limits.idle = std::chrono::minutes(30);
    const ov::FetchAnswer a = ov::fetchLink(link, ov::Scan::kLinkUserAgent, limits, {});
    return std::to_string(a.body.size()) + " bytes";
  });
  ok = step(1, "saved page, plain read",
            [&] {
              std::ifstream in(file, std::ios::binary);
              std::string body(std::filesystem::file_size(file), '\0');
              in.read(body.data(), std::streamsize(body.size()));
              return std::to_string(in.gcount()) + " bytes";
            }) &&
       ok;
  ok = step(2, "link import (fetch, readable text)",
            [&] {
              // Memory is measured here, not time: a busy machine is given all the time it needs.
              ov::Scan::LinkSettings settings = ov::Scan::defaultLinkSettings();
              settings.searchTime = std::chrono::minutes(30);
              settings.limits.total = settings.limits.idle = std::chrono::minutes(30);
              const ov::Json m = ov::Scan::importLink(link, settings);
              return std::to_string(m["chapters"][0]["text"].get_ref<const std::string&>().size()) + " bytes of text";
            }) &&
       ok;
  ok = step(3, "plain read, then readable text",
            [&] {
              std::ifstream in(file, std::ios::binary);
              std::string body(std::filesystem::file_size(file), '\0');
              in.read(body.data(), std::streamsize(body.size()));
              return std::to_string(ov::Scan::readable(std::move(body), std::chrono::minutes(30)).text.size()) +
                     " bytes of text";
            }) &&
       ok;
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  if (!ok) return 1;
  std::printf("link import peak: %.1f x the page's size, %.1f x the fetch's, %.1f x the plain read's\n",
              peaks[2] / size, peaks[0] > 0 ? peaks[2] / peaks[0] : 0.0, peaks[1] > 0 ? peaks[2] / peaks[1] : 0.0);
  return 0;
}
