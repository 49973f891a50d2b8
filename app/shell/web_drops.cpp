// Files dragged onto the window from the desktop never reach the page as a native drop: the
// page hears only "dragOver" on and off, and the first dropped file goes to the shell.
// Drags that start inside the page itself stay the page's own.
#include "studio_app.h"

namespace ov::shell {

namespace {
bool externalFileDrag(GdkDragContext* context) {
  // GTK knows the source widget only for drags begun in this same application, so a non-null one
  // is not from the desktop.
  if (gtk_drag_get_source_widget(context)) return false;
  GdkAtom uriList = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uriList) return true;
  return false;
}
}  // namespace

void StudioApp::wireDrops() {
  // drag-motion repeats as the pointer moves, so the page is told only when the state changes.
  auto dragOver = [](StudioApp* app, bool on) {
    if (app->dragging_ == on) return;
    app->dragging_ = on;
    app->bridge_.send(std::string("{\"event\":\"dragOver\",\"on\":") + (on ? "true" : "false") + "}");
  };
  struct Ctx {
    StudioApp* app;
    void (*dragOver)(StudioApp*, bool);
  };
  // The handlers capture nothing, so that they convert to plain C callbacks, and get their state
  // through this pointer. The web view owns it and deletes it with itself, or when "ov-drops" is
  // set again, so call this once per view.
  auto* ctx = new Ctx{this, +dragOver};
  g_object_set_data_full(G_OBJECT(web_), "ov-drops", ctx, [](gpointer p) { delete static_cast<Ctx*>(p); });

  g_signal_connect(web_, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) -> gboolean {
                     auto* c = static_cast<Ctx*>(data);
                     // FALSE lets the web view's own handler run, which keeps drags inside the
                     // page working; TRUE below ends the emission.
                     if (!externalFileDrag(context)) return FALSE;
                     c->dragOver(c->app, true);
                     gdk_drag_status(context, GDK_ACTION_COPY, time);
                     return TRUE;
                   }),
                   ctx);
  g_signal_connect(web_, "drag-leave", G_CALLBACK(+[](GtkWidget* w, GdkDragContext* context, guint, gpointer data) {
                     auto* c = static_cast<Ctx*>(data);
                     if (!externalFileDrag(context)) return;
                     c->dragOver(c->app, false);
                     // This signal has no return value to end it with, so it is stopped by name
                     // before the web view's handler hears it.
                     g_signal_stop_emission_by_name(w, "drag-leave");
                   }),
                   ctx);
  g_signal_connect(web_, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext* context, gint, gint, guint time, gpointer data) -> gboolean {
                     auto* c = static_cast<Ctx*>(data);
                     if (!externalFileDrag(context)) return FALSE;
                     // GTK sends drag-leave before drag-drop, so this is usually a repeat that
                     // dragOver ignores.
                     c->dragOver(c->app, false);
                     // The data comes later, through drag-data-received, which also finishes the
                     // drag.
                     gtk_drag_get_data(w, context, gdk_atom_intern_static_string("text/uri-list"), time);
                     return TRUE;
                   }),
                   ctx);
  g_signal_connect(web_, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                  guint, guint time, gpointer data) {
                     auto* c = static_cast<Ctx*>(data);
                     if (!externalFileDrag(context)) return;
                     g_signal_stop_emission_by_name(w, "drag-data-received");
                     bool taken = false;
                     if (gchar** uris = gtk_selection_data_get_uris(selection)) {
                       if (uris[0]) {
                         if (gchar* path = g_filename_from_uri(uris[0], nullptr, nullptr)) {
                           c->app->dropped(path);
                           g_free(path);
                           taken = true;
                         }
                       }
                       g_strfreev(uris);
                     }
                     // Reached whether or not a path was found, so the source is not left waiting.
                     // FALSE tells it not to delete the original.
                     gtk_drag_finish(context, taken, FALSE, time);
                   }),
                   ctx);
}

}  // namespace ov::shell
