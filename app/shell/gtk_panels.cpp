#include "gtk_panels.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "ui_lang.h"

namespace ov::shell {

namespace {

namespace fs = std::filesystem;

// Both cases of every extension: GTK's patterns match case-sensitively.
void addFilter(GtkFileChooser* chooser, const std::vector<std::string>& exts) {
  if (exts.empty()) return;
  GtkFileFilter* filter = gtk_file_filter_new();
  for (const std::string& ext : exts) {
    std::string lower = ext, upper = ext;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
    if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
  }
  gtk_file_chooser_set_filter(chooser, filter);  // takes the floating reference
}

std::vector<fs::path> chosenFiles(GtkFileChooser* chooser) {
  std::vector<fs::path> out;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* f = files; f; f = f->next) {
    if (char* path = g_file_get_path(G_FILE(f->data))) {
      out.emplace_back(path);
      g_free(path);
    }
  }
  g_slist_free_full(files, g_object_unref);
  return out;
}

struct Pending {
  GtkFileChooserNative* dialog;
  Panels::Files done;
};

void show(GtkFileChooserNative* dialog, Panels::Files done) {
  auto* pending = new Pending{dialog, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     std::vector<fs::path> files;
                     if (response == GTK_RESPONSE_ACCEPT) files = chosenFiles(GTK_FILE_CHOOSER(d));
                     Panels::Files answer = std::move(p->done);
                     delete p;
                     g_object_unref(d);
                     answer(std::move(files));
                   }),
                   pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

Panels::Files firstOf(Panels::File done) {
  return [done = std::move(done)](std::vector<fs::path> files) {
    if (files.empty()) done(std::nullopt);
    else done(files.front());
  };
}

// GTK's file panel makes its location field and gives it the focus while it handles Ctrl+L,
// but realizes the field only when it next lays itself out. A key queued behind that Ctrl+L
// (its release, the first letters of a path typed while the studio is busy) goes to a field
// not realized yet: GTK drops it and logs "gtk_widget_event: assertion
// 'WIDGET_REALIZED_FOR_EVENT (widget, event)' failed". A widget given the focus in a window
// already on screen is realized at once.
gboolean realizeFocused(GSignalInvocationHint*, guint count, const GValue* params, gpointer) {
  if (count < 2) return TRUE;
  auto* window = static_cast<GtkWidget*>(g_value_get_object(&params[0]));
  auto* focus = static_cast<GtkWidget*>(g_value_get_object(&params[1]));
  if (window && focus && gtk_widget_get_realized(window) && !gtk_widget_get_realized(focus) &&
      gtk_widget_get_toplevel(focus) == window)
    gtk_widget_realize(focus);
  return TRUE;  // kept for every later change of focus
}

void realizeWhatTakesFocus() {
  [[maybe_unused]] static const gulong hook = [] {
    gpointer windows = g_type_class_ref(GTK_TYPE_WINDOW);
    const gulong id = g_signal_add_emission_hook(g_signal_lookup("set-focus", GTK_TYPE_WINDOW), 0, realizeFocused,
                                                 nullptr, nullptr);
    g_type_class_unref(windows);
    return id;
  }();
}

class GtkPanels : public Panels {
 public:
  explicit GtkPanels(GtkWindow* parent) : parent_(parent) { realizeWhatTakesFocus(); }

  void openFiles(const std::string& message, const std::string& prompt, const std::vector<std::string>& exts,
                 bool several, Files done) override {
    GtkFileChooserNative* d = gtk_file_chooser_native_new(uiText(message).c_str(), parent_, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                          uiText(prompt).c_str(), nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), several);
    addFilter(GTK_FILE_CHOOSER(d), exts);
    show(d, std::move(done));
  }

  void chooseFolder(const std::string& message, File done) override {
    GtkFileChooserNative* d = gtk_file_chooser_native_new(
        uiText(message).c_str(), parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, uiText("Choose").c_str(), nullptr);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(d), TRUE);
    show(d, firstOf(std::move(done)));
  }

  void saveFile(const std::string& message, const std::string& suggestedName, const std::string& ext,
                File done) override {
    GtkFileChooserNative* d = gtk_file_chooser_native_new(uiText(message).c_str(), parent_,
                                                          GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    // GTK's own question about a file already there carries no title (the window manager
    // shows the program's English name): the question is asked here, once the name has its
    // extension.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), FALSE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(d), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), suggestedName.c_str());
    if (!ext.empty()) addFilter(GTK_FILE_CHOOSER(d), {ext});
    show(d, firstOf([this, ext, done = std::move(done)](std::optional<fs::path> file) {
      if (!file) return done(file);
      if (!ext.empty() && !hasExt(*file, ext)) *file += "." + ext;
      std::error_code ec;
      if (!fs::exists(*file, ec)) return done(file);
      confirmReplace(*file, done);
    }));
  }

 private:
  static bool hasExt(const fs::path& file, const std::string& ext) {
    std::string e = file.extension().string();
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
    return e == "." + ext;
  }

  void confirmReplace(const fs::path& file, const File& done) {
    GtkWidget* ask = gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                            "%s", uiText("A file with this name already exists. Replace it?").c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(ask), "%s", file.c_str());
    gtk_window_set_title(GTK_WINDOW(ask), uiText("Replace the file?").c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(ask), uiText("Cancel").c_str(), GTK_RESPONSE_CANCEL,
                           uiText("Replace").c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    using Answer = std::pair<fs::path, File>;
    auto* pending = new Answer(file, done);
    g_signal_connect(ask, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                       std::unique_ptr<Answer> p(static_cast<Answer*>(data));
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                       if (response == GTK_RESPONSE_ACCEPT) p->second(p->first);
                       else p->second(std::nullopt);
                     }),
                     pending);
    gtk_widget_show(ask);
  }

  GtkWindow* parent_;
};

}  // namespace

std::unique_ptr<Panels> makeGtkPanels(GtkWindow* parent) { return std::make_unique<GtkPanels>(parent); }

}  // namespace ov::shell
