// Appends the effective user id of whoever loads it to the file named by BM_MARKER_FILE (or a fixed one).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[gnu::constructor]] void record_loader() {
  const char* path = std::getenv("BM_MARKER_FILE");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (fd < 0) return;
  char line[32];
  const int n = std::snprintf(line, sizeof line, "%u module\n", static_cast<unsigned>(::geteuid()));
  if (n > 0) (void)::write(fd, line, static_cast<std::size_t>(n));
  ::close(fd);
}

}  // namespace

// GTK looks for this in a module it loads.
extern "C" void gtk_module_init(int*, char***) {}
