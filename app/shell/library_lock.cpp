/*
 * Takes an flock on one file in the books folder and one in the support folder, and words the
 * refusal when that fails. LibraryLock::take calls lockIn for the books folder, then the support
 * folder, and returns an object whose two open descriptors are the locks; closing them in the
 * destructor gives the locks up. On failure lockIn fills a LockRefusal, which tellLibraryRefused
 * turns into text through refusalText, once it has settled the interface language.
 */
#include "library_lock.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "library/store.h"
#include "settings_file.h"
#include "ui_lang.h"

namespace ov::shell {

namespace {

// What stands at the lock file's place when it is not a plain file, in words.
std::string notPlainFile(const std::filesystem::path& file) {
  struct stat st{};
  // lstat looks at a link itself, not at what it leads to. An empty answer means nothing stands
  // there, or a plain file does, and lockIn then falls back on the system's error text.
  if (::lstat(file.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) {
    struct stat target{};
    return ::stat(file.c_str(), &target) == 0 ? uiText("It is a link, not the lock file.")
                                              : uiText("It is a link to nothing, not the lock file.");
  }
  if (S_ISDIR(st.st_mode)) return uiText("It is a folder, not the lock file.");
  if (S_ISFIFO(st.st_mode)) return uiText("It is a named pipe, not the lock file.");
  if (S_ISSOCK(st.st_mode)) return uiText("It is a socket, not the lock file.");
  return uiText("It is a device, not the lock file.");
}

bool lockIn(const std::filesystem::path& folder, int& fd, LockRefusal& why) {
  why.file = folder / LibraryLock::kFileName;
  // O_NOFOLLOW makes a link fail instead of locking a file elsewhere, and O_NONBLOCK keeps the
  // open from waiting on a pipe or device. O_CLOEXEC matters for the lock itself: a program
  // started by the studio would otherwise inherit the descriptor and could hold the lock after the
  // studio has ended.
  fd = ::open(why.file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  // Saved now, because the close further down may change errno.
  int err = errno;
  if (fd >= 0) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
      err = errno;
    } else {
      err = 0;  // a named pipe or device opened: not a file to lock
    }
    ::close(fd);
    fd = -1;
  }
  if (err == EWOULDBLOCK) {
    why.inUse = true;
    return false;
  }
  // A link fails to open, gets its sentence from notPlainFile and sets removeIt. A folder without
  // write permission gets the system's text for EACCES, and removeIt stays false. EINVAL serves
  // when err is 0 and the place has meanwhile become plain or empty.
  why.reason = notPlainFile(why.file);
  why.removeIt = !why.reason.empty();
  if (!why.removeIt) why.reason = std::strerror(err ? err : EINVAL);
  return false;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::optional<LibraryLock> LibraryLock::take(LockRefusal& why) {
  why = {};
  LibraryLock lock;
  if (!lockIn(Store::books(), lock.books_, why)) return std::nullopt;
  // When this second lock fails, the destructor of the local object closes the books descriptor,
  // so no half-taken lock remains.
  if (!lockIn(Store::support(), lock.support_, why)) return std::nullopt;
  return lock;
}

// The source is left with -1 in both fields, so its destructor closes nothing and the locks stay
// held by the new object.
LibraryLock::LibraryLock(LibraryLock&& other) noexcept
    : books_(std::exchange(other.books_, -1)), support_(std::exchange(other.support_, -1)) {}

// Locks this object held before pass to the other one and are released when that is destroyed, not
// here.
LibraryLock& LibraryLock::operator=(LibraryLock&& other) noexcept {
  std::swap(books_, other.books_);
  std::swap(support_, other.support_);
  return *this;
}

LibraryLock::~LibraryLock() {
  closeFd(books_);
  closeFd(support_);
}

RefusalText refusalText(const LockRefusal& why) {
  RefusalText text;
  if (why.inUse) {
    text.title = uiText("The library is in use");
    text.body = uiText("Another Orvane Audiobook Studio is already working with the books in this folder:");
    text.body += "\n" + ltrIsolated(Store::books().string()) + "\n\n" +
                 uiText("Use that window, or quit it and start the studio again. Two studios on one library would "
                        "store over each other's work.");
    return text;
  }
  text.title = uiText("The library cannot be locked");
  text.body = uiText("The studio locks its library so that two studios never store over each other's work. It "
                     "could not take that lock, so it does not start:");
  text.body += "\n" + ltrIsolated(why.file.string()) + "\n" + why.reason + "\n\n";
  text.body += why.removeIt ? uiText("Remove it, then start the studio again.")
                            : uiText("Mend that, then start the studio again.");
  return text;
}

// GTK must be initialised before this call.
void tellLibraryRefused(const std::filesystem::path& settingsFile, const LockRefusal& why) {
  SettingsFile file(settingsFile);
  Prefs prefs(file);
  const Json p = prefs.get();
  std::string preferred;
  if (auto it = p.find("lang"); it != p.end() && it->is_string()) preferred = it->get<std::string>();
  // The language has to be set before refusalText runs, since its uiText calls give sentences in
  // the current one. A missing, non-text or empty "lang" leaves the choice to the system's
  // language.
  setUiLang(chooseUiLang(preferred.empty() ? nullptr : &preferred, firstSystemLanguage()));

  const RefusalText text = refusalText(why);
  std::fprintf(stderr, "orvane-studio: %s. %s\n", text.title.c_str(), text.body.c_str());

  // Title and body go in through "%s", because a percent sign in a path would otherwise be read as
  // a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                             why.inUse ? GTK_MESSAGE_INFO : GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "%s", text.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text.title.c_str());
  gtk_widget_set_default_direction(uiLang() == "ar" ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace ov::shell
