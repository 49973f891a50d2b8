#pragma once
// Key presses and mouse clicks delivered to the real window as the display would deliver
// them: the window's shortcuts see a key before the page does, and the page sees the pointer
// move before a button is pressed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ov::shell {

inline void pressKey(GtkWindow* window, guint keyval, GdkModifierType mods = GdkModifierType(0)) {
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gdk_window_get_display(target);
  GdkKeymapKey* keys = nullptr;
  gint found = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &found);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(target));
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = mods;
    event->key.keyval = keyval;
    event->key.hardware_keycode = found > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    event->key.group = found > 0 ? static_cast<guint8>(keys[0].group) : 0;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

// The mouse at a point of the page (CSS pixels from its top left): moved there, a button
// pressed or released there, or moved there with the left button held.
enum class Mouse { Move, Press, Drag, Release };

inline void mouse(WebKitWebView* web, Mouse what, double x, double y, guint button = 1) {
  GtkWidget* widget = GTK_WIDGET(web);
  GdkWindow* target = gtk_widget_get_window(widget);
  if (!gtk_widget_get_has_window(widget)) {
    GtkAllocation at;
    gtk_widget_get_allocation(widget, &at);
    x += at.x;
    y += at.y;
  }
  GdkDisplay* display = gdk_window_get_display(target);
  const auto held = static_cast<GdkModifierType>(GDK_BUTTON1_MASK << (button - 1));
  const bool pressing = what == Mouse::Press || what == Mouse::Release;
  GdkEvent* event = gdk_event_new(what == Mouse::Press     ? GDK_BUTTON_PRESS
                                  : what == Mouse::Release ? GDK_BUTTON_RELEASE
                                                           : GDK_MOTION_NOTIFY);
  if (pressing) {
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = button;
    event->button.state = what == Mouse::Release ? held : GdkModifierType(0);
  } else {
    event->motion.window = GDK_WINDOW(g_object_ref(target));
    event->motion.time = GDK_CURRENT_TIME;
    event->motion.x = x;
    event->motion.y = y;
    event->motion.state = what == Mouse::Drag ? GDK_BUTTON1_MASK : GdkModifierType(0);
  }
  gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// A click of a mouse button (1 left, 3 right) at a point of the page.
inline void clickAt(WebKitWebView* web, double x, double y, guint button = 1) {
  mouse(web, Mouse::Move, x, y);
  mouse(web, Mouse::Press, x, y, button);
  mouse(web, Mouse::Release, x, y, button);
}

inline void rightClick(WebKitWebView* web, double x, double y) { clickAt(web, x, y, 3); }

}  // namespace ov::shell
