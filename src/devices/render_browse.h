#pragma once
// The browse for render nodes: the services of the render type that resolve while the shell
// listens, one row per tag with one address to connect to.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "devices/render_nodes.h"
#include "devices/scanner_rows.h"

namespace vt::devices {

// 1500 ms when absent, else raised to 100 and lowered to 5000.
std::chrono::milliseconds render_browse_time(std::optional<std::uint64_t> ms);

// The rows of one browse, in the order their services resolved.
class RenderBrowse {
 public:
  // `own`: this computer's own offer, left out.
  explicit RenderBrowse(std::optional<std::string> own) : own_(std::move(own)) {}
  // Adds the service's row unless it is this computer's, not of the render type, under no
  // valid tag or a tag already listed, or without a usable private address.
  void add(const ResolvedService& service);
  const nlohmann::ordered_json& rows() const { return rows_; }

 private:
  std::optional<std::string> own_;
  std::set<std::string> tags_;
  nlohmann::ordered_json rows_ = nlohmann::ordered_json::array();
};

// Listens for render nodes; rows keyed tag, name, host, port.
Result<nlohmann::ordered_json> vt_render_browse(RenderNodes& nodes, std::string_view label,
                                                std::optional<std::uint64_t> ms);

}  // namespace vt::devices
