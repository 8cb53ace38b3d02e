#pragma once
// RAII holders for GLib and GObject handles (included only by the layer's sources).
#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>

namespace vt::platform {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a new reference to an object the caller does not own.
template <class T>
GObjectPtr<T> ref_object(T* p) {
  if (p) g_object_ref(p);
  return GObjectPtr<T>(p);
}

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Out-parameter adaptor: `call(&out.get())` style for GError**.
class GErrorOut {
 public:
  ~GErrorOut() {
    if (e_) g_error_free(e_);
  }
  GError** out() { return &e_; }
  explicit operator bool() const { return e_ != nullptr; }
  std::string message() const { return e_ ? e_->message : ""; }
  const GError* get() const { return e_; }
  void clear() { g_clear_error(&e_); }

 private:
  GError* e_ = nullptr;
};

struct GBytesUnref {
  void operator()(GBytes* b) const {
    if (b) g_bytes_unref(b);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GStrvDeleter {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using GStrvPtr = std::unique_ptr<gchar*, GStrvDeleter>;

}  // namespace vt::platform
