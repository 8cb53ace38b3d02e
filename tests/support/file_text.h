#pragma once
// A whole file read or written as bytes, for tests that set up or check files.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace vt::testing {

// The file's bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's bytes; its folder must be there.
inline void spit(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The same, making the folders on the way first.
inline void spit_making_folders(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  spit(p, data);
}

}  // namespace vt::testing
