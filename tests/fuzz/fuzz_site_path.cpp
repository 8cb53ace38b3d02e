// The site path check over arbitrary URL paths, against a small site whose links point both
// inside and outside it: an answer is always an existing regular file inside the root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "shell/site_path.h"

namespace fs = std::filesystem;

namespace {

struct Site {
  fs::path base, root, root_real;
  Site() {
    base = fs::temp_directory_path() / ("vt-fuzz-site-" + std::to_string(::getpid()));
    fs::remove_all(base);
    root = base / "site";
    fs::create_directories(root / "app" / "sub");
    fs::create_directories(root / "empty");
    fs::create_directories(base / "outside");
    for (const auto* f : {"site/index.html", "site/app/index.html", "site/app/main.js", "site/app/sub/a b.css",
                          "site/a%2Fb", "site/caf\xC3\xA9.txt", "outside/secret.txt", "outside/index.html",
                          "site-evil/index.html", "secret.txt"}) {
      fs::create_directories((base / f).parent_path());
      std::ofstream(base / f) << "x";
    }
    fs::create_symlink(base / "outside" / "secret.txt", root / "out-file");
    fs::create_directory_symlink(base / "outside", root / "out-dir");
    fs::create_symlink("../secret.txt", root / "rel-out");
    fs::create_symlink("app/main.js", root / "in-file");
    fs::create_directory_symlink("app", root / "in-dir");
    fs::create_symlink("missing", root / "dangling");
    fs::create_symlink("loop", root / "loop");
    ::mkfifo((root / "fifo").c_str(), 0600);
    root_real = fs::canonical(root);
  }
  ~Site() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

bool inside(const fs::path& root_real, const fs::path& p) {
  auto it = p.begin();
  for (const auto& part : root_real) {
    if (it == p.end() || *it != part) return false;
    ++it;
  }
  return it != p.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Site site;
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto found = vt::shell::site_path(site.root, url);
  if (!found) return 0;
  std::error_code ec;
  fs::path real = fs::canonical(*found, ec);
  if (ec || !fs::is_regular_file(real, ec) || !inside(site.root_real, real)) std::abort();
  // The answer is the mapped path itself, not a link's target, and stays under the root's text.
  if (!inside(site.root, found->lexically_normal())) std::abort();
  return 0;
}
