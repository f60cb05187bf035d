/*
 * Binds a verified trusted comment to the release the feed offers. SignedStatement::parse splits
 * the comment into fields and keeps the first non-empty file, version, platform and bundle values.
 * check_statement then compares them with an OfferedRelease built from the feed and this machine.
 * It goes field by field in a fixed order and returns at the first one that is missing or differs.
 * The error texts come from unnamed, other and signed_for_other_version.
 */
#include "update/statement.h"

#include <fmt/format.h>

#include "update/version.h"

namespace brindlemoor::update {
namespace {

// An exact text match comes first. Otherwise both texts must parse as versions and print alike, so
// "v1.3.0" matches "1.3.0", while two differing texts that do not parse never match.
bool same_version(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto va = Version::parse(a);
  const auto vb = Version::parse(b);
  return va && vb && va->to_string() == vb->to_string();
}

std::unexpected<Error> unnamed(std::string_view what) {
  return fail(ErrorKind::invalid_input,
              fmt::format("The update signature does not name the {} it was signed for, so it cannot be tied "
                          "to this release. Re-sign and re-publish this release.",
                          what));
}

std::unexpected<Error> other(std::string_view what, std::string_view signed_as, std::string_view offered) {
  return fail(
      ErrorKind::invalid_input,
      fmt::format("The update signature was made for the {} `{}`, but the update endpoint offers `{}`. "
                  "The endpoint response may have been tampered with.",
                  what, signed_as, offered));
}

}  // namespace

SignedStatement SignedStatement::parse(std::string_view comment) {
  SignedStatement statement;
  // A slot is filled only once, so later duplicates are ignored. An empty value such as "file:"
  // leaves the slot open for a later field.
  const auto take = [](std::optional<std::string>& slot, std::string_view field, std::string_view name) {
    if (!slot && field.starts_with(name) && field.size() > name.size()) slot = field.substr(name.size());
  };
  while (!comment.empty()) {
    const auto end = comment.find_first_of(" \t");
    const auto field = comment.substr(0, end);
    take(statement.file, field, "file:");
    take(statement.version, field, "version:");
    take(statement.platform, field, "platform:");
    take(statement.bundle, field, "bundle:");
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return statement;
}

std::string file_name_of(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const auto path = url.find('/');
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  // Text without a scheme is treated as a path, so "pkg.deb" stays "pkg.deb".
  return std::string(url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1));
}

std::string signed_for_other_version(std::string_view signed_version, std::string_view announced) {
  return fmt::format(
      "The update was signed for version {} but the update endpoint announced version {}. The endpoint "
      "response "
      "may have been tampered with to force installing a different release.",
      signed_version, announced);
}

Result<void> check_statement(const SignedStatement& statement, const OfferedRelease& offered,
                             bool require_version) {
  // The version is checked first. It may be absent only when require_version is false, but one
  // that is present must still match.
  if (!statement.version && require_version) {
    return fail(ErrorKind::invalid_input, std::string(unsigned_version));
  }
  if (statement.version && !same_version(*statement.version, offered.version)) {
    return fail(ErrorKind::invalid_input, signed_for_other_version(*statement.version, offered.version));
  }
  // File, platform and bundle are compared as exact strings, in that order, and the first failure
  // is returned.
  if (!statement.file) return unnamed("file");
  if (*statement.file != offered.file) return other("file", *statement.file, offered.file);
  if (!statement.platform) return unnamed("platform");
  if (*statement.platform != offered.platform)
    return other("platform", *statement.platform, offered.platform);
  if (!statement.bundle) return unnamed("bundle type");
  if (*statement.bundle != offered.bundle) return other("bundle type", *statement.bundle, offered.bundle);
  return {};
}

}  // namespace brindlemoor::update
