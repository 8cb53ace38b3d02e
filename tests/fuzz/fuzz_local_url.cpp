// Arbitrary URL texts through the local-URL reading and the target checks: nothing fails
// outside a refusal, and every accepted MTConnect target or machine target keeps the promises
// of its rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devices/local_url.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = vt::devices::split_local_url(text);
  if (url) {
    require(text.starts_with("http://"));
    require(!url->host.empty() && url->port != 0 && url->target.starts_with('/'));
    require(text.ends_with(url->target));
    require(!vt::devices::host_header_value(*url).empty());
  }
  // The target checks take any text, also one that is not from a URL.
  const std::string_view target = url ? std::string_view(url->target) : text;
  if (vt::devices::mtconnect_target_ok(target)) {
    require(target.find("/../") == std::string_view::npos || target.find('?') < target.find("/../"));
    require(target.find('#') == std::string_view::npos && target.find(' ') == std::string_view::npos);
    require(target.size() <= 1 + 80 + 1 + 7 + 1 + 2000);
  }
  if (vt::devices::machine_path_allowed(target)) {
    require(target.starts_with('/'));
    require(target.find("..") == std::string_view::npos && target.find('\\') == std::string_view::npos);
    require(target.find('#') == std::string_view::npos);
    for (char c : target) require(static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7E);
    std::string lower;
    for (char c : target) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    require(lower.find("%2e%2e") == std::string::npos && lower.find("%5c") == std::string::npos);
  }
  return 0;
}
