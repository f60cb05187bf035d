#pragma once
// The release feed's addresses as this platform asks them: the placeholders filled in, https only.

#include <string>
#include <string_view>

namespace brindlemoor::update {

// What the placeholders of a feed address stand for on this platform.
struct Platform {
  std::string current_version;  // {{current_version}}
  std::string target;           // {{target}}: "linux"
  std::string arch;             // {{arch}}: "x86_64"
  std::string bundle_type;      // {{bundle_type}}: how the program was installed, "deb" or "bin"

  // The key of this platform in a manifest's "platforms" object: "{target}-{arch}".
  std::string key() const;
};

// The running build's platform with `current_version`, installed as `bundle_type`.
Platform this_platform(std::string_view current_version, std::string_view bundle_type = "deb");

// `endpoint` with "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}" replaced, also where
// they stand URL-encoded ("%7B%7Btarget%7D%7D", either case of hex digits).
std::string fill_placeholders(std::string_view endpoint, const Platform& platform);

// True when `url` uses https (the scheme in any case).
bool is_https(std::string_view url);

}  // namespace brindlemoor::update
