// The fixed parts of a phone share: the address choice, token, link name, MIME type,
// response header and QR picture.
#include <arpa/inet.h>
#include <cairo.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <qrencode.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "phone_share.h"
#include "platform/files.h"

namespace ov {

namespace fs = std::filesystem;

namespace {

// Container, virtual-machine and VPN interfaces: a phone on the LAN cannot reach them.
bool virtualInterface(const std::string& name) {
  // rfind with position 0 matches only at the start of the name, so "br-4f1c" is skipped while a
  // bridge called "br0" stays eligible.
  for (const char* prefix : {"docker", "br-", "veth", "virbr", "lxc", "tun", "tap", "wg"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

// The mask tests two flags in one comparison: the result equals IFF_UP only when the interface is
// up and is not a loopback. Addresses in 169.254 are self-assigned link-local ones, given when no
// real address was obtained.
bool usable(const PhoneShare::Interface& i) {
  return !i.address.empty() && (i.flags & (IFF_UP | IFF_LOOPBACK)) == IFF_UP && i.address.rfind("169.254", 0) != 0 &&
         !virtualInterface(i.name);
}

// The interface of the IPv4 default route with the lowest metric, from the kernel's table.
std::string defaultRouteInterface() {
  std::ifstream in("/proc/net/route");
  std::string line, best;
  // Minus one means that no default route has been seen yet. Of routes with equal metrics the
  // first one listed wins.
  long bestMetric = -1;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream cols(line);
    std::string iface, dest, gateway;
    unsigned flags = 0;
    long refcnt = 0, use = 0, metric = 0;
    // The kernel prints the flags in hexadecimal and the metric in decimal, hence the switch of
    // base in mid-line. A line with too few columns is skipped.
    if (!(cols >> iface >> dest >> gateway >> std::hex >> flags >> std::dec >> refcnt >> use >> metric)) continue;
    if (dest != "00000000" || !(flags & 0x1)) continue;  // RTF_UP
    if (bestMetric < 0 || metric < bestMetric) best = iface, bestMetric = metric;
  }
  return best;
}

bool urlPathAllowed(unsigned char c) {
  return std::isalnum(c) || std::string_view("!$&'()*+,-./:;=@_~").find(char(c)) != std::string_view::npos;
}

// A percent sign, two digits and the terminating zero fill the four bytes exactly.
std::string hexByte(unsigned char c) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%%%02X", c);
  return buf;
}

}  // namespace

// Two passes: the default route's interface wins wherever it stands in the list, and only when it
// is missing or unusable does the first usable one count.
std::optional<std::string> PhoneShare::chooseAddress(const std::vector<Interface>& interfaces,
                                                     const std::string& defaultRoute) {
  if (!defaultRoute.empty())
    for (const Interface& i : interfaces)
      if (i.name == defaultRoute && usable(i)) return i.address;
  for (const Interface& i : interfaces)
    if (usable(i)) return i.address;
  return std::nullopt;
}

std::optional<std::string> PhoneShare::lanIP() {
  // An empty variable counts as unset. A value that is not a numeric IPv4 address gives no address
  // at all; it does not fall back to the interfaces.
  if (const char* host = std::getenv("OV_SHARE_HOST"); host && *host) {
    in_addr addr{};
    if (inet_pton(AF_INET, host, &addr) != 1) return std::nullopt;
    return std::string(host);
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<Interface> interfaces;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs reports a null address for interfaces that have none, so that test must come
    // before the family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    char host[1025];
    // NI_NUMERICHOST keeps this a pure conversion to text, without a name lookup that could block.
    if (getnameinfo(a->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    interfaces.push_back({a->ifa_name, a->ifa_flags, host});
  }
  freeifaddrs(list);
  return chooseAddress(interfaces, defaultRouteInterface());
}

// Eight random bytes become sixteen lower-case hex digits, which need no escaping in a URL.
std::string PhoneShare::newToken() {
  unsigned char bytes[8];
  secureRandom(bytes, sizeof bytes);
  std::string out;
  for (unsigned char b : bytes) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

std::string PhoneShare::mimeType(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (ext == "m4b" || ext == "m4a") return "audio/mp4";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "wav") return "audio/wav";
  if (ext == "flac") return "audio/flac";
  if (ext == "epub") return "application/epub+zip";
  if (ext == "mp4") return "video/mp4";
  if (ext == "zip") return "application/zip";
  return "application/octet-stream";
}

// Works byte by byte, so "Part #1.mp3" becomes "Part%20%231.mp3". The percent sign is not in the
// allowed set and is escaped too, which keeps the result unambiguous to decode.
std::string PhoneShare::linkName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) out += urlPathAllowed(c) ? std::string(1, char(c)) : hexByte(c);
  return out;
}

std::string PhoneShare::header(const fs::path& file, uint64_t size) {
  const std::string name = file.filename().string();
  // The plain name: one "_" for every character outside printable ASCII, and for quotes,
  // so the header line can neither break nor end early.
  std::string ascii;
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const int32_t n = int32_t(name.size());
  // U8_NEXT moves i past a whole character and yields a negative value for malformed UTF-8, which
  // also becomes "_". The name "é.mp3" gives "_.mp3" here and "%C3%A9%2Emp3" in the encoded form
  // below.
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    ascii += (c < 0x20 || c >= 0x7F || c == '"') ? '_' : char(c);
  }
  std::string encoded;
  for (unsigned char c : name) encoded += std::isalnum(c) && c < 0x80 ? std::string(1, char(c)) : hexByte(c);
  return "HTTP/1.1 200 OK\r\nContent-Type: " + mimeType(file) + "\r\nContent-Length: " + std::to_string(size) +
         "\r\nContent-Disposition: attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded +
         "\r\nConnection: close\r\n\r\n";
}

// Version 0 lets the library pick the smallest symbol that fits the link; it returns null when
// none does.
bool PhoneShare::qr(const std::string& link, const fs::path& to) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString(link.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                       &QRcode_free);
  if (!code) return false;
  constexpr int kScale = 10, kQuiet = 4;  // pixels per module; modules of white margin
  // The margin counts on both sides: a symbol 29 modules wide gives (29 + 8) * 10 = 370 pixels.
  const int side = (code->width + 2 * kQuiet) * kScale;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, side, side);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  // The lowest bit of each byte tells whether the module is dark. The squares are gathered into
  // one path and filled together after the loops.
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x)
      if (code->data[y * code->width + x] & 1)
        cairo_rectangle(cr, (x + kQuiet) * kScale, (y + kQuiet) * kScale, kScale, kScale);
  cairo_fill(cr);
  cairo_destroy(cr);
  bool ok = false;
  // The file is committed only after the PNG was written in full. Exceptions end here, so the
  // surface below is released on every path and the caller just sees false.
  try {
    AtomicFile file(to);
    ok = cairo_surface_write_to_png(surface, file.tempPath().c_str()) == CAIRO_STATUS_SUCCESS;
    if (ok) file.commit();
  } catch (const std::exception&) {
    ok = false;
  }
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace ov
