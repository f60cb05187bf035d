// The settings and usage readers take whatever a file holds, and the option reader whatever a page sends;
// whatever they accept must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using brindlemoor::app::Settings;
  using brindlemoor::app::Usage;
  if (auto settings = Settings::from_text(text)) {
    auto again = Settings::from_text(settings->to_text());
    if (!again || !(*again == *settings)) std::abort();
  }
  if (auto usage = Usage::from_text(text)) {
    auto again = Usage::from_text(usage->to_text());
    if (!again || !(*again == *usage)) std::abort();
  }
  // The same text as the argument of the set_option command: refused or read, never a crash.
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) (void)brindlemoor::app::OptionChange::from_json(value);
  return 0;
}
