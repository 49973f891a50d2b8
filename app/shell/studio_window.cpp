// The window frame and appearance: the window and its saved frame, the theme, the title
// and menus in the interface language, and the About panel.
#include "gtk_panels.h"
#include "neighbours.h"
#include "studio_app.h"
#include "ui_lang.h"

namespace ov::shell {

namespace {
const char* const kAppName = "Orvane Audiobook Studio";
const char* const kFrameKey = "window.main";
}  // namespace

// Needs web_ and context_ to exist already: the view is packed into the box here, and the context
// is given the panels.
void StudioApp::makeWindow() {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // Panels set beforehand through setPanels stay. The context only borrows the pointer; panels_
  // owns the object.
  if (!panels_) panels_ = makeGtkPanels(window_);
  context_->panels = panels_.get();
  gtk_window_set_title(window_, uiText(kAppName).c_str());
  // This size stands when restoreFrame finds no monitor to fit a frame to.
  gtk_window_set_default_size(window_, 1320, 840);
  GdkGeometry min{};
  min.min_width = 420;
  min.min_height = 560;
  gtk_window_set_geometry_hints(window_, nullptr, &min, GDK_HINT_MIN_SIZE);
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  // Packed from the end with expand and fill, the view stays at the bottom of the box and takes
  // all the height left over.
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(web_), TRUE, TRUE, 0);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&StudioApp::onDeleteEvent), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&StudioApp::onConfigure), this);
}

void StudioApp::restoreFrame() {
  std::optional<Rect> saved;
  if (auto v = settings_.value(kFrameKey); v && v->is_object()) {
    Rect r{jsonDouble(*v, "x", 0), jsonDouble(*v, "y", 0), jsonDouble(*v, "w", 0), jsonDouble(*v, "h", 0)};
    // A missing width or height reads as 0, so an incomplete frame counts as none saved.
    if (r.w > 0 && r.h > 0) saved = r;
  }
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = nullptr;
  if (display) {
    // The monitor is chosen by the frame's centre: x 100, y 50, w 800, h 600 looks at the point
    // 500, 350. A window lying across two monitors thus returns to the one holding its middle.
    monitor = saved ? gdk_display_get_monitor_at_point(display, static_cast<int>(saved->x + saved->w / 2),
                                                       static_cast<int>(saved->y + saved->h / 2))
                    : gdk_display_get_primary_monitor(display);
    // A display need not name a primary monitor; the first one then serves.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  }
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  Rect fitted = fitToScreen(Rect{double(area.x), double(area.y), double(area.width), double(area.height)}, saved);
  gtk_window_set_default_size(window_, static_cast<int>(fitted.w), static_cast<int>(fitted.h));
  gtk_window_move(window_, static_cast<int>(fitted.x), static_cast<int>(fitted.y));
  // Kept at once, so that saveFrame has a frame even if no configure event ever comes.
  lastFrame_ = fitted;
}

void StudioApp::saveFrame() {
  // In screenshot mode nothing is stored, so the user's own frame survives such a run.
  if (!lastFrame_ || options_.testPrefs) return;
  settings_.setValue(kFrameKey, Json{{"x", lastFrame_->x}, {"y", lastFrame_->y}, {"w", lastFrame_->w},
                                     {"h", lastFrame_->h}});
}

gboolean StudioApp::onConfigure(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* app = static_cast<StudioApp*>(self);
  GtkWindow* w = GTK_WINDOW(widget);
  // A maximized size is not recorded: lastFrame_ keeps the frame from before. FALSE lets GTK go on
  // handling the event.
  if (gtk_window_is_maximized(w)) return FALSE;
  int x, y, width, height;
  gtk_window_get_position(w, &x, &y);
  gtk_window_get_size(w, &width, &height);
  app->lastFrame_ = Rect{double(x), double(y), double(width), double(height)};
  return FALSE;
}

void StudioApp::applyTheme(const std::string& name) {
  if (!window_) return;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  // Read once, before the first change, because afterwards the property holds the studio's own
  // choice. On a dark system, "light" sets FALSE, and any name other than "dark" or "light" later
  // brings TRUE back.
  if (!systemDark_) {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    systemDark_ = dark;
  }
  gboolean dark = name == "dark" ? TRUE : name == "light" ? FALSE : *systemDark_;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void StudioApp::languageChanged() {
  buildMenu();
  if (window_) gtk_window_set_title(window_, uiText(kAppName).c_str());
}

void StudioApp::showAbout() {
  GtkWidget* about = gtk_about_dialog_new();
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), uiText(kAppName).c_str());
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), neighbours::appVersion().c_str());
  gtk_about_dialog_set_copyright(GTK_ABOUT_DIALOG(about),
                                 uiText("Works on this computer only. Nothing you make is uploaded.").c_str());
  // GTK names it "About …" in its own catalogue's language, which need not be the studio's.
  gtk_window_set_title(GTK_WINDOW(about), uiText("About Orvane Audiobook Studio").c_str());
  gtk_window_set_transient_for(GTK_WINDOW(about), window_);
  gtk_window_set_modal(GTK_WINDOW(about), TRUE);
  // The signal passes the dialog as its first argument, so any response, closing included,
  // destroys it and no pointer has to be kept.
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(about);
}

}  // namespace ov::shell
