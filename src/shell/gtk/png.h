#pragma once
// PNG pictures decoded into GDK's pixel buffers: the tray's pictures and the window's icon.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <span>

#include "rt/error.h"
#include "shell/gtk/owned.h"

namespace brindlemoor::shell::gtk {

// An error when the bytes are not a PNG picture GDK can read, or GDK has no PNG loader.
Result<ObjectRef<GdkPixbuf>> decode_png(std::span<const std::uint8_t> png);

}  // namespace brindlemoor::shell::gtk
