#pragma once
// A whole file read or written as bytes, for tests that set up or check files.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vt::testing {

// The file's bytes; empty when it cannot be read. A read that fails part way (a /proc file of a
// process that ended meanwhile answers ESRCH, which the stream throws) answers what came before.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out;
  char chunk[1 << 16];
  try {
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) out.append(chunk, static_cast<std::size_t>(in.gcount()));
  } catch (const std::ios_base::failure&) {
  }
  return out;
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
