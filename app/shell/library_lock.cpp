#include "library_lock.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "library/store.h"
#include "settings_file.h"
#include "ui_lang.h"

namespace ov::shell {

namespace {

enum class Outcome { Held, InUse, CannotLock };

Outcome lockIn(const std::filesystem::path& folder, int& fd) {
  const std::filesystem::path file = folder / LibraryLock::kFileName;
  fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return Outcome::CannotLock;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Outcome::Held;
  const int err = errno;
  ::close(fd);
  fd = -1;
  return err == EWOULDBLOCK ? Outcome::InUse : Outcome::CannotLock;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::optional<LibraryLock> LibraryLock::take() {
  LibraryLock lock;
  if (lockIn(Store::books(), lock.books_) == Outcome::InUse) return std::nullopt;
  if (lockIn(Store::support(), lock.support_) == Outcome::InUse) return std::nullopt;
  return lock;
}

LibraryLock::LibraryLock(LibraryLock&& other) noexcept
    : books_(std::exchange(other.books_, -1)), support_(std::exchange(other.support_, -1)) {}

LibraryLock& LibraryLock::operator=(LibraryLock&& other) noexcept {
  std::swap(books_, other.books_);
  std::swap(support_, other.support_);
  return *this;
}

LibraryLock::~LibraryLock() {
  closeFd(books_);
  closeFd(support_);
}

void tellLibraryInUse(const std::filesystem::path& settingsFile) {
  SettingsFile file(settingsFile);
  Prefs prefs(file);
  const Json p = prefs.get();
  std::string preferred;
  if (auto it = p.find("lang"); it != p.end() && it->is_string()) preferred = it->get<std::string>();
  setUiLang(chooseUiLang(preferred.empty() ? nullptr : &preferred, firstSystemLanguage()));

  const std::string title = uiText("The library is in use");
  std::string body = uiText("Another Orvane Audiobook Studio is already working with the books in this folder:");
  body += "\n" + Store::books().string() + "\n\n" +
          uiText("Use that window, or quit it and start the studio again. Two studios on one library would "
                 "store over each other's work.");
  std::fprintf(stderr, "orvane-studio: %s. %s\n", title.c_str(), body.c_str());

  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_CLOSE, "%s",
                                             title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_widget_set_default_direction(uiLang() == "ar" ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace ov::shell
