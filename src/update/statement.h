#pragma once
// What a release's signature says it signs. The signature's trusted comment, which the signature itself
// covers, holds blank- or tab-separated fields; a release names in it the package's file name, its version,
// the platform key and the bundle type it was built for:
//   "timestamp:1765000000 file:brindlemoor_1.3.0_amd64.deb version:1.3.0 platform:linux-x86_64 bundle:deb"
// A valid signature alone proves only that the key signed *some* release file; these fields bind it to the
// one the feed offers here, so that another platform's package or an older release signed with the same key
// cannot stand in for it.

#include <optional>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace brindlemoor::update {

struct SignedStatement {
  std::optional<std::string> file;
  std::optional<std::string> version;
  std::optional<std::string> platform;
  std::optional<std::string> bundle;

  // The fields of a (verified) trusted comment; a field given twice counts with its first value.
  static SignedStatement parse(std::string_view trusted_comment);
};

// What the feed offers on this machine, which the statement must name exactly.
struct OfferedRelease {
  std::string file;      // the last segment of the download address's path
  std::string version;   // as the feed announced it
  std::string platform;  // this machine's platform key
  std::string bundle;    // how this copy of the program was installed
};

inline constexpr std::string_view unsigned_version =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
    "requires. "
    "Re-sign and re-publish this release, or disable `requireSignedVersion`.";

// "The update was signed for version {} but the update endpoint announced version {}. …"
std::string signed_for_other_version(std::string_view signed_version, std::string_view announced);

// The file name of a download address: its path's last segment, without query or fragment.
std::string file_name_of(std::string_view url);

// Every field present and equal to the offer (versions compared as versions, "v1.3.0" = "1.3.0"); without
// `require_version` (the configuration's `requireSignedVersion` turned off) a statement may leave the version
// out, though one it names must still match. Errors, each of kind `invalid_input`, say which field is
// missing or differs.
Result<void> check_statement(const SignedStatement& statement, const OfferedRelease& offered,
                             bool require_version = true);

}  // namespace brindlemoor::update
