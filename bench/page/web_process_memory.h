#pragma once
// The resident memory of the web processes this process started (WebKit's page renderers).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ov::bench {

// In MB, summed over this process's WebKit web processes.
inline double webProcessMB() {
  namespace fs = std::filesystem;
  double total = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line, name;
    long ppid = 0, rssKb = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(5);
      if (line.rfind("PPid:", 0) == 0) ppid = std::stol(line.substr(5));
      if (line.rfind("VmRSS:", 0) == 0) rssKb = std::stol(line.substr(6));
    }
    if (ppid == ::getpid() && name.find("WebKitWebProces") != std::string::npos) total += double(rssKb) / 1024;
  }
  return total;
}

}  // namespace ov::bench
