#pragma once
// Sends one finished file to a phone on the local network: a plain HTTP/1.1 server on a
// free port of the machine's LAN address, a download link with a random token, and a QR
// code of that link. One share at a time; a share stops by itself after 30 minutes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace ov {

class PhoneShare {
 public:
  static PhoneShare& shared();
  ~PhoneShare();

  using Done = std::function<void(const Json& result)>;
  // Main thread. Replaces any current share. `done` runs once on the main thread with
  // {"ok":false,"reason":"network"|"server"} or {"ok", "link", "qr", "name"}, unless the
  // share is stopped or replaced before it went live.
  void start(const std::filesystem::path& file, const std::filesystem::path& qrTo, Done done);
  // Main thread. No new connections, and the open ones, downloads under way included, are
  // closed. Harmless when idle.
  void stop();

  // The address the share listens on: OV_SHARE_HOST when set (tests), else the address of
  // the default route's interface, else of another usable interface.
  static std::optional<std::string> lanIP();
  // Writes the QR code of link as a PNG (10 pixels per module); false when it could not.
  static bool qr(const std::string& link, const std::filesystem::path& to);

  // ---- Pieces with fixed answers, open to tests ----
  struct Interface {
    std::string name;
    unsigned flags = 0;   // IFF_* of the interface
    std::string address;  // numeric IPv4, empty for other families
  };
  static std::optional<std::string> chooseAddress(const std::vector<Interface>& interfaces,
                                                  const std::string& defaultRouteInterface);
  static std::string newToken();
  static std::string mimeType(const std::filesystem::path& file);
  // The file name as it appears in the link (percent-encoded for a URL path).
  static std::string linkName(const std::string& name);
  static std::string header(const std::filesystem::path& file, uint64_t size);
  static constexpr const char* kNotFound =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot found";
  static constexpr size_t kChunk = 262144;

  // Tests: the size of every body chunk read from a file, on the server's thread.
  void setChunkObserverForTesting(std::function<void(size_t)> observer);
  // Tests: the auto-stop delay, the time a connection has to send its request, the time a
  // download may make no progress, and the connection cap.
  void setLimitsForTesting(std::chrono::milliseconds autoStop, std::chrono::milliseconds requestWait,
                           std::chrono::milliseconds idle, size_t maxConnections);

 private:
  PhoneShare();
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace ov
