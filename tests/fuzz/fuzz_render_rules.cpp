// The inputs a page hands the render commands before anything is opened: a connect's host and
// port, a send's "x-vt-render" header and an offer's tag. None of them may fail other than by
// refusing, and what they accept keeps its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devices/render_rules.h"
#include "net/page_queue.h"

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto port = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  auto target = vt::devices::render_connect_target(text, port);
  if (target) {
    require(vt::net::is_private_addr(target->address));
    require(target->port != 0);
    require(target->url.starts_with("ws://") && target->url.ends_with(":" + std::to_string(port) + "/render"));
    require(target->url.find('%') == std::string::npos);
  } else {
    const std::string& e = target.error();
    require(e == "not_allowed: an address, not a name" || e == "not_allowed: this network's computers only" ||
            e == "error: bad port");
  }

  if (auto id = vt::net::parse_connection_id(text)) {
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    require(!digits.empty() && std::to_string(*id).size() <= digits.size());
    require(digits.find_first_not_of("0123456789") == std::string_view::npos);
  }

  if (auto tag = vt::devices::render_tag_ok(text)) {
    require(tag->size() == 2);
    for (char c : *tag) require(vt::devices::kRenderTagAlphabet.find(c) != std::string_view::npos);
  }
  return 0;
}
