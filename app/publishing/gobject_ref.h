#pragma once
// Owns one reference of a GObject (a pixbuf, a Pango layout or context) for a scope.
#include <glib-object.h>

namespace ov::publishing {

template <typename T>
struct GObjectRef {
  T* p;
  explicit GObjectRef(T* ptr) : p(ptr) {}
  ~GObjectRef() {
    if (p) g_object_unref(p);
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
};

}  // namespace ov::publishing
