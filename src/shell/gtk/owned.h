#pragma once
// Owners for what GLib hands out, so that each reference or allocation is given back exactly once, when its
// owner goes: `ObjectRef` holds one reference to a GObject (widgets, views, connections, pictures), `Owned`
// any other GLib value with its own free function (variants, strings, boxed WebKit records).

#include <glib-object.h>

#include <memory>
#include <utility>

namespace brindlemoor::shell::gtk {

template <class T>
class ObjectRef {
 public:
  ObjectRef() = default;
  // Takes over a reference the caller owns: what a `_new` function returns.
  static ObjectRef adopt(T* object) { return ObjectRef(object); }
  // Takes a reference of its own to an object someone else holds.
  static ObjectRef share(T* object) {
    if (object) g_object_ref(object);
    return ObjectRef(object);
  }
  // Takes the floating reference a new widget comes with (or a reference of its own when it has none).
  static ObjectRef sink(T* object) {
    if (object) g_object_ref_sink(object);
    return ObjectRef(object);
  }

  ObjectRef(const ObjectRef& other) : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ObjectRef& operator=(ObjectRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ObjectRef() { reset(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (T* object = std::exchange(object_, nullptr)) g_object_unref(object);
  }

 private:
  explicit ObjectRef(T* object) : object_(object) {}

  T* object_ = nullptr;
};

// Calls `Free` on what it is given: the deleter of `Owned`.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* value) const {
    Free(value);
  }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

using OwnedVariant = Owned<GVariant, g_variant_unref>;
using OwnedText = Owned<char, g_free>;
using OwnedError = Owned<GError, g_error_free>;

}  // namespace brindlemoor::shell::gtk
