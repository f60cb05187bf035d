/*
 * Gives each test its own scratch folder, named by process id and a per-process counter, with
 * static helpers that write and read whole files as raw bytes.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when the object goes.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace brindlemoor::testing {

class TempDir {
 public:
  TempDir() {
    // Shared by every TempDir in the process, so two objects never get the same name; the pid in
    // the name keeps parallel test processes apart.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("bm-engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Clears whatever an earlier holder of the same name left before the folder is made again.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  static void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace brindlemoor::testing
