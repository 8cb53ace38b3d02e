// The strict reader and the shell.json reader over arbitrary bytes: never a crash, errors
// always printable ASCII, and whatever it accepts survives writing out and reading back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/strict_json.h"
#include "common/text.h"
#include "shell/shell_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = vt::json::parse_strict(text);
  if (!doc) {
    for (char c : doc.error())
      if (c < 0x20 || c > 0x7E) std::abort();
  } else {
    // Accepted strings are valid UTF-8, so writing out cannot throw.
    std::string out = doc->value.dump();
    auto again = vt::json::parse_strict(out);
    if (!again || !again->repeated.empty() || again->value != doc->value) std::abort();
  }
  vt::shell::ShellConfig config = vt::shell::parse_shell_config(text);
  if (!doc && (config.suite || config.store || config.updates || !config.app.empty())) std::abort();
  if (!vt::text::valid_utf8(config.name) || !vt::text::valid_utf8(config.app)) std::abort();
  return 0;
}
