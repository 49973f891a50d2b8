// Two staged studios started on one library without a session bus to join them: the second
// says in a message window that the library is in use, opens nothing and ends once the
// message is closed; the first keeps working. Once the first is gone, the library is free.
// Needs a display (run under xvfb-run).
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool, Status) would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

class Studio {
 public:
  Studio(const std::vector<std::string>& env, const std::vector<std::string>& args, const fs::path& log) {
    std::vector<std::string> argv = {std::string(OV_STAGE_DIR) + "/bin/orvane-studio"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> a, e;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
  }
  ~Studio() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Studio(const Studio&) = delete;
  Studio& operator=(const Studio&) = delete;

  // The exit status once it ended within the limit.
  std::optional<int> ended(std::chrono::seconds limit) {
    waitFor([&] {
      int st = 0;
      if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_.has_value();
    }, limit);
    return status_;
  }
  bool running() { return !ended(std::chrono::seconds(0)); }
  pid_t pid() const { return pid_; }
  void terminate() {
    ::kill(pid_, SIGTERM);
    ended(std::chrono::seconds(30));
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The window tests share one display, and their windows come and go while the tree is walked:
// a window gone between the listing and the look at it is passed over, not Xlib's reason to
// end the test program.
int passOverGoneWindows(Display*, XErrorEvent*) { return 0; }

// The process a window says it belongs to (_NET_WM_PID), 0 when it says none.
long windowPid(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &items,
                         &left, &data) == Success &&
      data && items == 1 && format == 32)
    pid = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  return pid;
}

std::optional<Window> findNamed(Display* d, Window w, const std::string& title, pid_t owner) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool same = title == name;
    XFree(name);
    if (same && windowPid(d, w) == owner) return w;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) found = findNamed(d, children[i], title, owner);
  if (children) XFree(children);
  return found;
}

// The top-level X window of that title shown by that process, found through the window tree
// (another test's studio may show one of the same title).
std::optional<Window> windowNamed(Display* d, Window w, const std::string& title, pid_t owner) {
  XErrorHandler before = XSetErrorHandler(passOverGoneWindows);
  std::optional<Window> found = findNamed(d, w, title, owner);
  XSync(d, False);
  XSetErrorHandler(before);
  return found;
}

// Closes a window as its title bar's close button would.
void closeWindow(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

int booksIn(const fs::path& books) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(books, ec))
    if (fs::exists(e.path() / "project.json")) ++n;
  return n;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The environment of a studio on the library under s, with no session bus: nothing hands a
// second launch to the first.
std::vector<std::string> studioEnv(const char* display, const fs::path& s) {
  fs::create_directories(s / "home");
  fs::create_directories(s / "run");
  fs::permissions(s / "run", fs::perms::owner_all);
  std::vector<std::string> env = {
      "DISPLAY=" + std::string(display), "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "HOME=" + (s / "home").string(), "XDG_CONFIG_HOME=" + (s / "config").string(),
      "XDG_DATA_HOME=" + (s / "data").string(), "XDG_RUNTIME_DIR=" + (s / "run").string(),
      "OV_STORE=" + (s / "store").string(), "OV_ENGINES_DIR=" + (s / "engines").string(), "LANG=C.UTF-8"};
  if (const char* xauth = std::getenv("XAUTHORITY")) env.push_back("XAUTHORITY=" + std::string(xauth));
  return env;
}

TEST(TwoStudios, TheSecondOnALibrarySaysItIsInUseAndLeavesItToTheFirst) {
  const char* display = std::getenv("DISPLAY");
  if (!display) GTEST_SKIP() << "needs a display";
  ov::TempDir dir("two-studios");
  const fs::path s = dir.path();
  const std::vector<std::string> env = studioEnv(display, s);
  for (const char* name : {"first", "second"}) {
    std::ofstream(s / (std::string(name) + ".md")) << "# " << name << "\n\nA line of the " << name << " book.\n";
  }
  const fs::path books = s / "store" / "Books";

  Studio first(env, {(s / "first.md").string()}, s / "first.log");
  ASSERT_TRUE(waitFor([&] { return booksIn(books) == 1; }, std::chrono::seconds(120))) << slurp(s / "first.log");

  Studio second(env, {(s / "second.md").string()}, s / "second.log");
  Display* x = XOpenDisplay(display);
  ASSERT_NE(x, nullptr);
  std::optional<Window> message;
  ASSERT_TRUE(waitFor([&] { return (message = windowNamed(x, DefaultRootWindow(x), "The library is in use", second.pid())).has_value(); },
                      std::chrono::seconds(60)))
      << slurp(s / "second.log");
  EXPECT_TRUE(second.running());  // it waits for the person to read the message
  closeWindow(x, *message);
  const std::optional<int> status = second.ended(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "the second studio did not end";
  EXPECT_EQ(*status, 1);
  const std::string said = slurp(s / "second.log");
  EXPECT_NE(said.find("The library is in use"), std::string::npos) << said;
  EXPECT_NE(said.find(books.string()), std::string::npos) << said;
  EXPECT_TRUE(first.running());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(booksIn(books), 1);  // the second's manuscript was not imported behind the first

  // The first gone, however it ends, the library is free for the next.
  first.terminate();
  Studio third(env, {(s / "second.md").string()}, s / "third.log");
  EXPECT_TRUE(waitFor([&] { return booksIn(books) == 2; }, std::chrono::seconds(120))) << slurp(s / "third.log");
  EXPECT_TRUE(third.running());
  third.terminate();
  XCloseDisplay(x);
}

// A folder or a dangling link where the lock file belongs (left by a crash, a sync tool or a
// person) keeps the lock from being taken: the studio says what to remove and opens nothing,
// rather than run unlocked beside another. Once it is removed, the studio starts.
TEST(TwoStudios, ALockFileThatCannotBeTakenStopsTheStudioWithWhatToRemove) {
  const char* display = std::getenv("DISPLAY");
  if (!display) GTEST_SKIP() << "needs a display";
  ov::TempDir dir("lock-blocked");
  const fs::path s = dir.path();
  const std::vector<std::string> env = studioEnv(display, s);
  std::ofstream(s / "book.md") << "# Book\n\nA line of the book.\n";
  const fs::path books = s / "store" / "Books";
  const fs::path lock = books / ".orvane-studio-running";
  Display* x = XOpenDisplay(display);
  ASSERT_NE(x, nullptr);
  struct Case {
    const char* what;
    void (*plant)(const fs::path&);
  };
  const Case cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "no-such-file", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(books);
    c.plant(lock);
    const fs::path log = s / (std::string(c.what) + ".log");
    Studio blocked(env, {(s / "book.md").string()}, log);
    std::optional<Window> message;
    ASSERT_TRUE(waitFor([&] { return (message = windowNamed(x, DefaultRootWindow(x), "The library cannot be locked", blocked.pid())).has_value(); },
                        std::chrono::seconds(60)))
        << slurp(log);
    closeWindow(x, *message);
    const std::optional<int> status = blocked.ended(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the studio did not end";
    EXPECT_EQ(*status, 1);
    const std::string said = slurp(log);
    EXPECT_NE(said.find(lock.string()), std::string::npos) << said;
    EXPECT_NE(said.find("Remove it"), std::string::npos) << said;
    EXPECT_EQ(booksIn(books), 0);  // nothing imported into the unlocked library
    EXPECT_TRUE(fs::is_symlink(lock) || fs::is_directory(lock));  // not cleared behind the person's back
    fs::remove_all(lock);
  }

  Studio free(env, {(s / "book.md").string()}, s / "free.log");
  EXPECT_TRUE(waitFor([&] { return booksIn(books) == 1; }, std::chrono::seconds(120))) << slurp(s / "free.log");
  EXPECT_TRUE(free.running());
  free.terminate();
  XCloseDisplay(x);
}

}  // namespace
