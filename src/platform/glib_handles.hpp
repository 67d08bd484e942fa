// Owning handles for GLib values: a GObject reference, a GError, a g_malloc'd string, a GVariant.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>

namespace ombrel::platform {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// Takes a value just made (floating) or returned to us into a handle of ours. Values go to GLib and WebKit
// only from such a handle: not every callee sinks a floating value, and one that doesn't never frees it.
inline GVariantPtr sink_variant(GVariant* value) {
  return GVariantPtr(value ? g_variant_ref_sink(value) : nullptr);
}

// Collects a GError out-parameter: `GErrorSlot error; call(..., error.out()); if (error) ...`.
class GErrorSlot {
 public:
  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  std::string message() const { return error_ ? error_->message : std::string(); }
  const GError* get() const { return error_; }
  ~GErrorSlot() {
    if (error_) g_error_free(error_);
  }
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;

 private:
  GError* error_ = nullptr;
};

}  // namespace ombrel::platform
