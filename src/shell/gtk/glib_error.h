// GLib's errors as the program's own: the message behind a short account of what failed.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

#include "rt/error.h"

namespace brindlemoor::shell::gtk {

// Takes `error` (which may be null) and frees it.
inline Error glib_error(GError* error, std::string_view what) {
  std::string text(what);
  if (error) {
    text += ": ";
    text += error->message;
    g_error_free(error);
  }
  return Error(ErrorKind::other, std::move(text));
}

}  // namespace brindlemoor::shell::gtk
