#include "shell/gtk/png.h"

#include "shell/gtk/glib_error.h"

namespace brindlemoor::shell::gtk {

Result<ObjectRef<GdkPixbuf>> decode_png(std::span<const std::uint8_t> png) {
  const auto loader = ObjectRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return fail(ErrorKind::unsupported, "no PNG decoder");
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &error);
  // Closed also after a failed write: a loader must not go while it is open.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (!pixbuf) return fail(glib_error(error, "the picture could not be decoded"));
  return ObjectRef<GdkPixbuf>::share(pixbuf);
}

}  // namespace brindlemoor::shell::gtk
