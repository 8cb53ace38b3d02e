/*
 * Takes a sliced 3MF from the page, stores it in a folder that only this user may enter, and
 * passes its location to Bambu Connect in an import link. vt_engine_bambu_connect runs the steps
 * in order: clean the name, check the bytes, open the private folder, write the file relative to
 * the open descriptors, then build and open the link. The folder's path is spelled out a second
 * time for the link, so it must stay the same as the one private_temp_folder opens.
 */
#include "engines/bambu_connect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"
#include "engines/nofollow_tree.h"
#include "engines/system_text.h"
#include "files/atomic_write.h"
#include "platform/folders.h"
#include "platform/link_schemes.h"
#include "platform/process.h"
#include "shell/raw_body.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using shell::Answer;
using shell::Call;
using shell::CommandResult;
using shell::Json;

constexpr std::string_view kNotPrivate = "job_failed: the temporary folder is not private";


}  // namespace

std::string percent_encode_uri(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (text::ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      // The byte is made unsigned first, since a negative char would index outside kHex; byte 0xC3
      // becomes "%C3".
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string print_name(std::string_view raw) {
  std::string kept;
  for (char c : raw) {
    // The limit counts kept characters before trimming, so leading blanks use it up. Slashes and
    // dots are dropped, so "../a b" gives "a b" and the name cannot lead out of its folder.
    if (kept.size() == 80) break;
    if (text::ascii_alnum(c) || c == ' ' || c == '_' || c == '-') kept += c;
  }
  auto first = kept.find_first_not_of(' ');
  if (first == std::string::npos) return "plate";
  return kept.substr(first, kept.find_last_not_of(' ') - first + 1);
}

std::string bambu_import_link(const fs::path& file) {
  return "bambu-connect://import-file?path=" + percent_encode_uri(file.string()) +
         "&name=" + percent_encode_uri(file.filename().string()) + "&version=1.0.0";
}

Result<UniqueFd> private_temp_folder(const fs::path& temp_root) {
  const fs::path folder = (temp_root.empty() ? platform::system_temp_dir() : temp_root) /
                          ("veltrane-" + std::to_string(::geteuid()));
  // An entry that already exists is accepted here, because the checks below decide whether it may
  // be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return err("job_failed: " + system_text(errno));
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return err(std::string(kNotPrivate));
  // The open descriptor is checked, not the path, so the folder examined is the one returned. Any
  // group or other bit refuses it: 0750 fails, 0700 passes.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return err(std::string(kNotPrivate));
  return fd;
}

CommandResult vt_engine_bambu_connect(const Call& call, const BambuPlaces& places) {
  const std::string name = print_name(shell::take_header(call, "x-vt-name", true).value_or(""));
  // Declared outside the branch because the span below may view it until the file is written.
  std::optional<Bytes> decoded;
  if (!call.raw) {
    decoded = shell::body_bytes(call);
    if (!decoded) return err("invalid: expected the file");
  }
  std::span<const std::uint8_t> bytes = call.raw ? std::span<const std::uint8_t>(call.body) : *decoded;
  // The length test comes first so that the indexing is valid; "PK" is how a ZIP container, and so
  // a 3MF, begins.
  if (bytes.size() < 4 || bytes[0] != 'P' || bytes[1] != 'K' || bytes.size() > kMaxPrintBytes)
    return err("invalid: that is not a sliced 3MF");

  auto own = private_temp_folder(places.temp_root);
  if (!own) return std::move(own).take_error();
  auto print = enter_folder(own->get(), "veltrane-print", true, 0700);
  if (!print) return err("job_failed: " + print.error());
  const std::string file_name = name + ".gcode.3mf";
  // Bambu Connect may still be reading the last file of this name: the new one replaces it whole.
  auto written = files::atomic_write_in(
      print->get(), file_name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600);
  if (!written) return err("job_failed: " + without_code(written.error()));

  const fs::path folder = (places.temp_root.empty() ? platform::system_temp_dir() : places.temp_root) /
                          ("veltrane-" + std::to_string(::geteuid())) / "veltrane-print";
  const std::string link = bambu_import_link(folder / file_name);
  // The print is already on disk at this point and stays there when no handler is found.
  bool handled = places.has_handler ? places.has_handler("bambu-connect") : platform::scheme_has_handler("bambu-connect");
  if (!handled) return err("no_bambu_connect: no program is registered for bambu-connect links");
  platform::SpawnOptions opts;
  opts.path_list = places.path_list;
  if (auto opened = platform::open_with_system(link, opts); !opened)
    return err("no_bambu_connect: " + without_code(opened.error()));
  return Answer(Json(nullptr));
}

}  // namespace vt::engines
