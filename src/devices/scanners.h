#pragma once
// eSCL scanners found on the local network.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vt::devices {

struct ScannerInfo {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string rs;  // the eSCL resource path
};

struct Scanners {
  static constexpr const char* kStateName = "Scanners";
  std::mutex mu;
  std::vector<ScannerInfo> found;
  bool browsing = false;
};

}  // namespace vt::devices
