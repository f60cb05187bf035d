// The release that the update test installs: a program for this machine that, when the updated program
// restarts into it, writes "1.3.0" and its arguments to "restarted" one folder above its own.

#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  std::ofstream marker(self.parent_path().parent_path() / "restarted");
  marker << "1.3.0";
  for (int i = 1; i < argc; ++i) marker << ' ' << argv[i];
  marker << '\n';
  return marker ? 0 : 1;
}
