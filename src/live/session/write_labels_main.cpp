// Writes the live protocol's labels as a JSON object to the file named on the command line, for
// joiners written in other languages. The labels are plain ASCII, so no escaping is needed.
#include <cstdio>
#include <string>

#include "live/session/labels.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 2;
  }
  std::string out = "{\n";
  bool first = true;
  for (const auto& l : vt::live::labels::kAll) {
    if (!first) out += ",\n";
    first = false;
    out += "  \"" + std::string(l.name) + "\": \"" + std::string(l.value) + "\"";
  }
  out += "\n}\n";
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) return 1;
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  ok = std::fclose(f) == 0 && ok;
  return ok ? 0 : 1;
}
