// The phone share: its fixed texts, the address choice, and the server over loopback
// (OV_SHARE_HOST=127.0.0.1), fetched with curl, raw sockets and zbarimg on the QR code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <vector>

#include "audio/tests/test_audio.h"
#include "platform/files.h"
#include "platform/main_queue.h"
#include "publishing/phone_share.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The suffix alone picks the type, upper or lower case alike. One outside the known set, such as
// .ogg, and a name with no suffix both fall back to application/octet-stream.
TEST(PhoneSharePartsTest, MimeTypesByExtensionInAnyCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.m4b", "audio/mp4"},   {"a.M4A", "audio/mp4"},        {"a.MP3", "audio/mpeg"},
      {"a.wav", "audio/wav"},   {"a.flac", "audio/flac"},      {"a.epub", "application/epub+zip"},
      {"a.mp4", "video/mp4"},   {"a.zip", "application/zip"}, {"a.ogg", "application/octet-stream"},
      {"noext", "application/octet-stream"}};
  for (const auto& [name, type] : cases) EXPECT_EQ(PhoneShare::mimeType(name), type) << name;
}

// The name is escaped three ways. The link encodes each UTF-8 byte, so é becomes %C3%A9, but
// leaves dot, slash and tilde alone. The quoted filename puts one underscore for the whole é. The
// filename* form is stricter than the link and encodes dot and hyphen too, as %2E and %2D.
TEST(PhoneSharePartsTest, NamesInTheLinkAndTheHeader) {
  EXPECT_EQ(PhoneShare::linkName("Mon livre é.m4b"), "Mon%20livre%20%C3%A9.m4b");
  EXPECT_EQ(PhoneShare::linkName("a?b#c/d~e"), "a%3Fb%23c/d~e");
  // The path text and the size passed in are enough to build the header. Just the last path
  // component reaches it, so the folder never shows in the reply.
  EXPECT_EQ(PhoneShare::header("/x/Mon livre é.m4b", 42),
            "HTTP/1.1 200 OK\r\nContent-Type: audio/mp4\r\nContent-Length: 42\r\nContent-Disposition: attachment; "
            "filename=\"Mon livre _.m4b\"; filename*=UTF-8''Mon%20livre%20%C3%A9%2Em4b\r\nConnection: close\r\n\r\n");
  // A name with a quote or a line break cannot end the header early or add one.
  EXPECT_EQ(PhoneShare::header("/x/a\"b\r\nSet-Cookie: x\x7f.mp3", 0),
            "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 0\r\nContent-Disposition: attachment; "
            "filename=\"a_b__Set-Cookie: x_.mp3\"; filename*=UTF-8''a%22b%0D%0ASet%2DCookie%3A%20x%7F%2Emp3\r\n"
            "Connection: close\r\n\r\n");
}

TEST(PhoneSharePartsTest, TokensAreSixteenFreshHexDigits) {
  const std::string a = PhoneShare::newToken(), b = PhoneShare::newToken();
  // regex_match must cover the whole string, so a longer token fails too. tokenOf below relies on
  // exactly this shape to pick the token out of a link.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{16}"))) << a;
  EXPECT_NE(a, b);
}

TEST(PhoneSharePartsTest, AddressOfTheDefaultRouteElseOfAUsableInterface) {
  using I = PhoneShare::Interface;
  // A flag value of 0 in the table below stands for an interface that is down.
  const unsigned up = IFF_UP, lo = IFF_UP | IFF_LOOPBACK;
  struct Case {
    std::vector<I> interfaces;
    std::string route;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {{{"lo", lo, "127.0.0.1"}, {"enp3s0", up, "192.168.1.20"}, {"wlp2s0", up, "10.0.0.7"}}, "wlp2s0", "10.0.0.7"},
      {{{"docker0", up, "172.17.0.1"}, {"eth0", up, "192.168.1.5"}}, "", "192.168.1.5"},
      // A default route through a VPN or a down interface falls back to the LAN.
      {{{"wlan0", up, "192.168.0.3"}, {"tun0", up, "10.8.0.2"}}, "tun0", "192.168.0.3"},
      {{{"eth0", 0, "192.168.1.5"}, {"eth1", up, "192.168.2.5"}}, "eth0", "192.168.2.5"},
      {{{"eth0", up, "169.254.3.4"}, {"lo", lo, "127.0.0.1"}}, "eth0", std::nullopt},
      {{{"br-1a2b", up, "172.18.0.1"}, {"veth9", up, "172.18.0.2"}, {"virbr0", up, "192.168.122.1"},
        {"lxcbr0", up, "10.0.3.1"}, {"tap0", up, "10.1.0.1"}, {"wg0", up, "10.2.0.1"}, {"eth0", up, ""}},
       "",
       std::nullopt},
      {{}, "", std::nullopt}};
  for (size_t k = 0; k < cases.size(); ++k)
    EXPECT_EQ(PhoneShare::chooseAddress(cases[k].interfaces, cases[k].route), cases[k].want) << "case " << k;
}

// ---- The server over loopback ----

struct Reply {
  // Tells a refused connection from one that was accepted and then closed without a byte; both
  // leave bytes empty.
  bool connected = false;
  std::string bytes;
};

// Sends the text in one go and collects the reply until the server closes, so it depends on the
// server ending each connection itself. It blocks the calling thread and does not run the main
// queue meanwhile.
Reply request(int port, const std::string& text) {
  Reply r;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // The limit applies to each recv, not to the whole reply. A timeout ends the loop just as a
  // close does, and the caller gets whatever had arrived.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    r.connected = true;
    // The server may already have closed its end. Without MSG_NOSIGNAL that would raise SIGPIPE
    // and kill the test process.
    if (!text.empty()) ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) r.bytes.append(buf, size_t(n));
  }
  ::close(fd);
  return r;
}

// A phone held open by the test: it connects, may send a request, and reads at its own pace.
// A small receive buffer keeps the server from pushing a whole file into the kernel at once.
struct Phone {
  // Owned by this object and closed in the destructor, so the connection lasts as long as the
  // Phone does.
  int fd = -1;
  explicit Phone(int port, int receiveBuffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because the receive window is negotiated during the handshake.
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    // A constructor cannot use ASSERT_EQ, which returns from the function on failure, so a failed
    // connect is recorded and the test runs on.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Phone() { ::close(fd); }
  void send(const std::string& text) const { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // Up to n bytes, fewer when the server closes first.
  std::string read(size_t n) const {
    std::string got;
    char buf[65536];
    while (got.size() < n) {
      // Never asks for more than is still missing, so later bytes stay in the socket for
      // readToEnd. For n = 100000 the first call may take 65536 bytes, and after a full one the
      // next asks for 34464.
      const ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
      // A close, an error and a timeout all end the read early; callers notice by checking the
      // size.
      if (k <= 0) break;
      got.append(buf, size_t(k));
    }
    return got;
  }
  // Everything until the server closes; false when it is still open after the 20 s wait.
  bool readToEnd(std::string& got) const {
    // New bytes are appended to got, so a caller can pass in what read already returned and end up
    // with the full reply.
    char buf[65536];
    while (true) {
      const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
      if (k > 0) {
        got.append(buf, size_t(k));
        continue;
      }
      // A reset counts as closed, since a server dropping a connection abruptly may cause one
      // instead of an orderly end. A timeout sets another errno and gives false.
      return k == 0 || errno == ECONNRESET;
    }
  }
};

// Runs the shared PhoneShare on loopback. Since shared() hands each test the same object, TearDown
// has to undo what a test changed, or its observer and limits would carry over into the next one.
class PhoneShareServerTest : public ::testing::Test {
 protected:
  TempDir dir{"share-test"};
  PhoneShare& share = PhoneShare::shared();

  void SetUp() override { ::setenv("OV_SHARE_HOST", "127.0.0.1", 1); }
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so the share has stopped before
    // dir goes away with the served file.
    share.stop();
    share.setChunkObserverForTesting({});
    // As the tests below use them, the first value is the life of a share, the second the wait for
    // a request and the last the number of connections held at once.
    share.setLimitsForTesting(1800s, 5s, 30s, 16);
    ::unsetenv("OV_SHARE_HOST");
  }
  fs::path file(const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes, so a chunk sent twice or
    // out of order shows up. Byte 0 is 0, while byte 262144, the first of the second chunk, is
    // 262144 / 251 = 1044, masked to 20.
    for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 7919 + i / 251) & 0xff);
    atomicWrite(dir.path() / name, bytes);
    return dir.path() / name;
  }
  // Starts a share and runs the main queue until it reports, giving up after 20 s with a recorded
  // failure and a null Json. Starting again while a share is live replaces it.
  Json startAndWait(const fs::path& f) {
    std::optional<Json> result;
    share.start(f, dir.path() / "phone-qr.png", [&](const Json& r) { result = r; });
    EXPECT_TRUE(MainQueue::runUntil([&] { return result.has_value(); }, 20s));
    return result.value_or(Json());
  }
  static int portOf(const std::string& link) {
    std::smatch m;
    // The colon in "http:" is followed by a slash, not a digit, so the first match is the port.
    // Without one the result is 0.
    return std::regex_search(link, m, std::regex(":(\\d+)/")) ? std::stoi(m[1]) : 0;
  }
  static std::string tokenOf(const std::string& link) {
    std::smatch m;
    return std::regex_search(link, m, std::regex(":\\d+/([0-9a-f]{16})/")) ? std::string(m[1]) : "";
  }
};

TEST_F(PhoneShareServerTest, PhoneScansTheCodeAndDownloadsTheSameBytes) {
  // 300001 bytes is more than one 262144-byte chunk and no multiple of it, so the download also
  // covers a short last chunk.
  const fs::path f = file("Mon livre é.m4b", 300001);
  const Json r = startAndWait(f);
  ASSERT_EQ(r["ok"], true) << r.dump();
  const std::string link = r["link"];
  EXPECT_TRUE(std::regex_match(link, std::regex("http://127\\.0\\.0\\.1:\\d+/[0-9a-f]{16}/Mon%20livre%20%C3%A9\\.m4b")))
      << link;
  EXPECT_EQ(r["name"], "Mon livre é.m4b");
  EXPECT_EQ(r["qr"], (dir.path() / "phone-qr.png").string());

  // With --raw, zbarimg prints the decoded text without its type prefix and ends it with a line
  // break, hence the added "\n".
  EXPECT_EQ(test::run("zbarimg --raw -q '" + r["qr"].get<std::string>() + "'"), link + "\n");

  const fs::path got = dir.path() / "got.bin", headers = dir.path() / "headers.txt";
  // The -D option stores the status line and headers with their closing blank line, so that file
  // can be compared with header() byte for byte.
  test::run("curl -s --max-time 30 -D '" + headers.string() + "' -o '" + got.string() + "' '" + link + "'");
  EXPECT_EQ(readFile(got), readFile(f));
  EXPECT_EQ(readFile(headers), PhoneShare::header(f, 300001));
}

TEST_F(PhoneShareServerTest, AnythingButTheTokenPathGetsTheExactNotFound) {
  const fs::path f = file("book.epub", 1000);
  const std::string first = startAndWait(f)["link"];
  const Json r = startAndWait(f);  // a new share: the first token is dead
  const std::string link = r["link"];
  const int port = portOf(link);
  const std::string token = tokenOf(link);
  ASSERT_NE(token, tokenOf(first));
  ASSERT_NE(port, portOf(first));
  EXPECT_FALSE(request(portOf(first), "GET / HTTP/1.1\r\n\r\n").connected);

  // In order: the token without its closing slash, the bare root, the token of the replaced share,
  // the token with a letter before it, and the token one digit short.
  for (const std::string& path : std::vector<std::string>{"/" + token, "/", "/" + tokenOf(first) + "/book.epub", "/x" + token + "/",
                                  "/" + token.substr(0, 15) + "/"}) {
    const Reply reply = request(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(reply.bytes, PhoneShare::kNotFound) << path;
  }
  // A client that sent something gets the reply even without a valid request line, unlike a silent
  // connection, which is closed without a byte.
  EXPECT_EQ(request(port, "garbage").bytes, PhoneShare::kNotFound);
  // After the token and its slash the rest of the path does not matter; the shared file is sent
  // whatever name is asked for.
  const Reply ok = request(port, "GET /" + token + "/anything/else HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ok.bytes, PhoneShare::header(f, 1000) + readFile(f));
}

TEST_F(PhoneShareServerTest, BodyGoesOutInQuarterMebibyteChunksAndAnEmptyFileHasNone) {
  std::mutex mu;
  std::vector<size_t> chunks;
  // request() blocks the test thread until the reply is complete, so the chunks are sent from
  // another thread and the list needs the lock.
  share.setChunkObserverForTesting([&](size_t n) {
    std::lock_guard lock(mu);
    chunks.push_back(n);
  });
  const fs::path big = file("big.mp3", 600000);
  std::string link = startAndWait(big)["link"];
  Reply reply = request(portOf(link), "GET /" + tokenOf(link) + "/big.mp3 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.bytes, PhoneShare::header(big, 600000) + readFile(big));
  {
    std::lock_guard lock(mu);
    // Two full chunks make 524288 bytes, which leaves 75712 of the 600000.
    EXPECT_EQ(chunks, (std::vector<size_t>{262144, 262144, 75712}));
    // Emptied so that the last check sees only what the empty file causes.
    chunks.clear();
  }

  const fs::path empty = file("empty.wav", 0);
  link = startAndWait(empty)["link"];
  reply = request(portOf(link), "GET /" + tokenOf(link) + "/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.bytes, PhoneShare::header(empty, 0));
  EXPECT_NE(reply.bytes.find("Content-Length: 0\r\n"), std::string::npos);
  std::lock_guard lock(mu);
  EXPECT_TRUE(chunks.empty());
}

TEST_F(PhoneShareServerTest, StoppedOrExpiredSharesRefuseConnections) {
  const fs::path f = file("a.m4a", 10);
  std::string link = startAndWait(f)["link"];
  // Shows that the port was answering, so the refusal that follows comes from stop().
  ASSERT_TRUE(request(portOf(link), "GET / HTTP/1.1\r\n\r\n").connected);
  share.stop();
  EXPECT_FALSE(request(portOf(link), "GET /" + tokenOf(link) + "/ HTTP/1.1\r\n\r\n").connected);
  share.stop();  // harmless twice

  // The limits are set before the share starts, so the new share gets the 300 ms life. The 800 ms
  // wait leaves a wide margin.
  share.setLimitsForTesting(300ms, 5s, 30s, 16);
  link = startAndWait(f)["link"];
  MainQueue::runFor(800ms);
  EXPECT_FALSE(request(portOf(link), "GET /" + tokenOf(link) + "/ HTTP/1.1\r\n\r\n").connected);
}

TEST_F(PhoneShareServerTest, AShareStoppedBeforeItWentLiveNeverReports) {
  const fs::path f = file("a.m4a", 10);
  int reports = 0;
  // The main queue does not run between these calls. The first share is ended by stop(), the
  // second by the third start. Adding 1 or 100 tells them apart: a total of 101 would mean that an
  // abandoned share had reported as well.
  share.start(f, dir.path() / "q1.png", [&](const Json&) { ++reports; });
  share.stop();
  share.start(f, dir.path() / "q2.png", [&](const Json&) { ++reports; });
  share.start(f, dir.path() / "q3.png", [&](const Json&) { reports += 100; });
  ASSERT_TRUE(MainQueue::runUntil([&] { return reports >= 100; }, 20s));
  // Gives a late or repeated report time to arrive before the total is checked.
  MainQueue::runFor(300ms);
  EXPECT_EQ(reports, 100);
}

// Connections that send nothing, or a client that keeps connecting, never lock the phone
// out: when the server is full, the connection that has waited longest for its request
// makes room, and one that sends nothing at all is closed after its short wait.
TEST_F(PhoneShareServerTest, SilentConnectionsGiveWayToARealRequest) {
  // Two places, and a 30 s wait for a request. That is longer than the 20 s readToEnd allows, so a
  // silent connection seen closing below was pushed out and did not simply time out.
  share.setLimitsForTesting(1800s, 30s, 30s, 2);
  const fs::path f = file("a.zip", 10);
  const std::string link = startAndWait(f)["link"];
  const int port = portOf(link);
  const std::string get = "GET /" + tokenOf(link) + "/ HTTP/1.1\r\n\r\n";
  // Held by pointer, because a growing vector would otherwise copy each Phone and destroy the old
  // one, closing its socket.
  std::vector<std::unique_ptr<Phone>> crowd;
  for (int i = 0; i < 6; ++i) {
    crowd.push_back(std::make_unique<Phone>(port));
    // The pause lets the server take the connections one by one, so crowd[0] is the one that has
    // waited longest.
    MainQueue::runFor(20ms);
  }
  EXPECT_EQ(request(port, get).bytes, PhoneShare::header(f, 10) + readFile(f));
  // The oldest silent ones were closed to make room, without an answer.
  std::string got;
  EXPECT_TRUE(crowd[0]->readToEnd(got));
  EXPECT_EQ(got, "");

  // Changed while the share is live, with no restart. Sixteen places are more than the crowd and
  // this phone can fill, so this time only the short wait can close the connection.
  share.setLimitsForTesting(1800s, 300ms, 30s, 16);
  const Phone silent(port);
  EXPECT_TRUE(silent.readToEnd(got)) << "still open after 20 s";
  EXPECT_EQ(got, "");
}

// A download under way keeps going while others crowd in: newcomers only ever take the
// place of connections still waiting for their request.
TEST_F(PhoneShareServerTest, ADownloadGoesOnWhileOthersCrowdIn) {
  share.setLimitsForTesting(1800s, 30s, 30s, 2);
  const fs::path f = file("big.m4b", 16 << 20);
  const std::string link = startAndWait(f)["link"];
  const int port = portOf(link);
  const std::string get = "GET /" + tokenOf(link) + "/ HTTP/1.1\r\n\r\n";
  const Phone phone(port, 4096);
  phone.send(get);
  // Having 100000 bytes in hand proves that the body is under way before the crowd arrives.
  std::string got = phone.read(100000);
  ASSERT_EQ(got.size(), 100000u);
  std::vector<std::unique_ptr<Phone>> crowd;
  // Eight newcomers compete for two places, one of which the download holds.
  for (int i = 0; i < 8; ++i) crowd.push_back(std::make_unique<Phone>(port));
  MainQueue::runFor(100ms);
  ASSERT_TRUE(phone.readToEnd(got));
  EXPECT_EQ(got, PhoneShare::header(f, 16 << 20) + readFile(f));
}

// Stopping the share ends the downloads under way, and so does replacing it.
TEST_F(PhoneShareServerTest, StopEndsDownloadsUnderWay) {
  const fs::path f = file("big.mp4", 16 << 20);
  // The size of a complete reply. Anything shorter at the end shows that the download was cut off.
  const size_t whole = PhoneShare::header(f, 16 << 20).size() + (16 << 20);
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "stopped");
    const std::string link = startAndWait(f)["link"];
    const Phone phone(portOf(link), 4096);
    phone.send("GET /" + tokenOf(link) + "/ HTTP/1.1\r\n\r\n");
    // The small receive buffer and this partial read leave most of the 16 MiB unsent, so there is
    // still a download to interrupt.
    std::string got = phone.read(100000);
    ASSERT_EQ(got.size(), 100000u);
    if (replace)
      startAndWait(f);
    else
      share.stop();
    EXPECT_TRUE(phone.readToEnd(got)) << "still open after 20 s";
    EXPECT_LT(got.size(), whole);
  }
}

TEST_F(PhoneShareServerTest, NoUsableAddressAndFoldersAreRefused) {
  ::setenv("OV_SHARE_HOST", "not-an-address", 1);
  std::optional<Json> result;
  share.start(file("a.mp4", 5), dir.path() / "q.png", [&](const Json& r) { result = r; });
  // Checked without running the main queue: with no usable address, start() calls back before it
  // returns.
  EXPECT_EQ(result, (Json{{"ok", false}, {"reason", "network"}}));  // at once

  ::setenv("OV_SHARE_HOST", "127.0.0.1", 1);
  fs::create_directories(dir.path() / "folder.m4b");
  // A folder still gets a link, even with a media suffix; the refusal comes when the phone asks
  // for it.
  const std::string link = startAndWait(dir.path() / "folder.m4b")["link"];
  EXPECT_EQ(request(portOf(link), "GET /" + tokenOf(link) + "/ HTTP/1.1\r\n\r\n").bytes, PhoneShare::kNotFound);
}

}  // namespace
}  // namespace ov
