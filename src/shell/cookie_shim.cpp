/*
 * Builds the script text by wrapping a bundled function expression in a call that passes the
 * origin and a run id. The id is random and drawn once per process.
 */
#include "shell/cookie_shim.h"

#include <sys/random.h>

#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/resources.h"
#include "shell/site_scheme.h"

namespace vt::shell {
namespace {

std::string fresh_run_id() {
  std::uint8_t raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    // getrandom may return fewer bytes than asked, so the loop continues from the bytes already
    // filled.
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n <= 0) throw std::runtime_error("no random source");
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : raw) {
    // High half first: byte 0x3f becomes "3f", giving 32 characters in all.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

std::string cookie_shim_script_for(std::string_view origin, std::string_view run_id) {
  auto body = resources::get("cookie_shim.js");
  if (!body) return {};
  nlohmann::json config{{"origin", std::string(origin)}, {"run", std::string(run_id)}};
  // The file is one function expression; the call hands it this run's settings.
  return std::string(*body) + "(" + config.dump() + ");\n";
}

const std::string& cookie_shim_script() {
  // Initialized on the first call only, so later calls return the same run id.
  static const std::string script = cookie_shim_script_for(kSiteOrigin, fresh_run_id());
  return script;
}

}  // namespace vt::shell
