/*
 * Renders slicer settings as the text files PrusaSlicer or OrcaSlicer reads, and puts them with
 * the plate into a job folder. prusa_inputs and orca_inputs each pair file texts with an argument
 * list that refers to those files by name, so a name changed in one place must change in the
 * other. All paths are relative, which works because the program is run with the job folder as its
 * current folder. write_job_inputs then creates the "out" folder, the plate and the files through
 * one open folder descriptor, and removes the whole folder if a step fails.
 */
#include "engines/slicer_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"
#include "engines/engine_jobs.h"
#include "engines/system_text.h"

namespace vt::engines {
namespace {

// A preset member: "key":"value" (the value quoted by json_quote).
void member(std::string& out, std::string_view key, std::string_view value) {
  // A length of 1 means that only the opening brace is there, so the first member gets no comma.
  // The caller must therefore start `out` with "{" before the first call.
  if (out.size() > 1) out += ',';
  out += json_quote(key);
  out += ':';
  out += json_quote(value);
}

// A preset member whose value is an array of strings.
void member_list(std::string& out, std::string_view key, const std::vector<std::string>& values) {
  if (out.size() > 1) out += ',';
  out += json_quote(key);
  out += ":[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The comma goes before each value but the first, so {"0x0", "220x0"} gives ["0x0","220x0"]
    // and an empty list gives [].
    if (i > 0) out += ',';
    out += json_quote(values[i]);
  }
  out += ']';
}

// Digits serve both kinds of setting fed from here: for supports 1 means on, for skirts it is the
// number of loops.
std::string switch_text(bool on) { return on ? "1" : "0"; }

// O_EXCL makes an existing name an error, so two entries with the same name in one list fail
// instead of overwriting each other. On a write error the partial file stays behind;
// write_job_inputs clears it away with the folder.
Status write_file_at(int dir, const char* name, std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return err(system_text(errno));
  std::size_t off = 0;
  // write may take fewer bytes than offered, so the loop goes on from `off` until all are out.
  // Empty input skips the loop and leaves an empty file.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(system_text(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts. release() comes
  // first so that the destructor doesn't close the descriptor a second time. After EINTR Linux has
  // already freed the descriptor, so that case passes as closed.
  if (::close(fd.release()) != 0 && errno != EINTR) return err(system_text(errno));
  return {};
}

// A view of the same memory without a copy; the text must outlive the span.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Each input character is handled once, so the backslashes added here are not escaped again. A
// line feed in G-code becomes the two characters \n and the literal stays on one line.
std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  out += '"';
  return out;
}

// Dropping the input's own backslashes means that a \n in the result can only come from a real
// line feed. The typed characters a\nb come out as anb, while a, line feed, b comes out as a\nb.
std::string ini_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') continue;
    if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Each setting takes one "name = value" line, so start and end G-code must pass through
// ini_escape; a raw line feed would begin a new setting line. For a 220 by 200 bed, bed_shape
// lists the corners 0x0,220x0,220x200,0x200.
std::string prusa_print_ini(const SlicerSettings& s) {
  const std::string x = number_text(s.bed[0]), y = number_text(s.bed[1]);
  const std::string speed = number_text(s.speed);
  // First-layer temperatures repeat the normal ones, and equal fan limits hold the fan at one
  // speed. Relative extrusion goes together with the G92 E0 at each layer, which resets the
  // extruder position so that rounding errors don't add up.
  const std::pair<std::string_view, std::string> lines[] = {
      {"bed_shape", "0x0," + x + "x0," + x + "x" + y + ",0x" + y},
      {"max_print_height", number_text(s.bed[2])},
      {"layer_height", number_text(s.layer)},
      {"first_layer_height", number_text(first_layer_height(s))},
      {"nozzle_diameter", number_text(s.nozzle)},
      {"filament_diameter", number_text(s.filament)},
      {"temperature", std::to_string(s.nozzle_temp)},
      {"first_layer_temperature", std::to_string(s.nozzle_temp)},
      {"bed_temperature", std::to_string(s.bed_temp)},
      {"first_layer_bed_temperature", std::to_string(s.bed_temp)},
      {"perimeters", std::to_string(s.walls)},
      {"top_solid_layers", std::to_string(s.top)},
      {"bottom_solid_layers", std::to_string(s.bottom)},
      {"fill_density", std::to_string(s.infill) + "%"},
      {"support_material", switch_text(s.supports)},
      {"skirts", switch_text(s.skirt)},
      {"max_fan_speed", std::to_string(s.fan)},
      {"min_fan_speed", std::to_string(s.fan)},
      {"retract_length", number_text(s.retract)},
      {"perimeter_speed", speed},
      {"infill_speed", speed},
      {"use_relative_e_distances", "1"},
      {"layer_gcode", "G92 E0"},
      {"start_gcode", ini_escape(s.start)},
      {"end_gcode", ini_escape(s.end)},
  };
  std::string out;
  for (const auto& [name, value] : lines) {
    out += name;
    out += " = ";
    out += value;
    out += '\n';
  }
  return out;
}

// The result path has to equal the value after --output, since the job counts as done only when
// that file exists. --dont-arrange keeps the model where the plate has it.
SlicerInputs prusa_inputs(const SlicerSettings& s) {
  return {{{"vt-print.ini", prusa_print_ini(s)}},
          {"--export-gcode", "--dont-arrange", "--load", "vt-print.ini", "--output", "out/plate.gcode", "plate.stl"},
          "out/plate.gcode"};
}

// The names tie the three presets together: "vt-process" and "vt-filament" here must match the
// names in the other two, and their compatible_printers must match "vt-machine". Values held per
// extruder are lists, here with one entry.
std::string orca_machine_json(const SlicerSettings& s) {
  const std::string x = number_text(s.bed[0]), y = number_text(s.bed[1]);
  std::string out = "{";
  member(out, "type", "machine");
  member(out, "from", "system");
  member(out, "name", "vt-machine");
  member(out, "printer_settings_id", "vt-machine");
  member(out, "gcode_flavor", "marlin");
  member_list(out, "nozzle_diameter", {number_text(s.nozzle)});
  member_list(out, "printable_area", {"0x0", x + "x0", x + "x" + y, "0x" + y});
  member(out, "printable_height", number_text(s.bed[2]));
  member(out, "layer_change_gcode", "G92 E0");
  member(out, "use_relative_e_distances", "1");
  member(out, "machine_start_gcode", s.start);
  member(out, "machine_end_gcode", s.end);
  member_list(out, "retraction_length", {number_text(s.retract)});
  member_list(out, "extruder_colour", {"#808080"});
  member(out, "default_print_profile", "vt-process");
  member_list(out, "default_filament_profile", {"vt-filament"});
  return out + "}";
}

std::string orca_process_json(const SlicerSettings& s) {
  std::string out = "{";
  member(out, "type", "process");
  member(out, "from", "system");
  member(out, "name", "vt-process");
  member(out, "print_settings_id", "vt-process");
  member(out, "layer_height", number_text(s.layer));
  member(out, "initial_layer_print_height", number_text(first_layer_height(s)));
  member(out, "wall_loops", std::to_string(s.walls));
  member(out, "top_shell_layers", std::to_string(s.top));
  member(out, "bottom_shell_layers", std::to_string(s.bottom));
  member(out, "sparse_infill_density", std::to_string(s.infill) + "%");
  member(out, "enable_support", switch_text(s.supports));
  member(out, "skirt_loops", switch_text(s.skirt));
  // Outer walls run at 60 percent of the set speed: 100 gives 60, while inner walls and infill
  // stay at 100.
  member(out, "outer_wall_speed", number_text(0.6 * s.speed));
  member(out, "inner_wall_speed", number_text(s.speed));
  member(out, "sparse_infill_speed", number_text(s.speed));
  member_list(out, "compatible_printers", {"vt-machine"});
  return out + "}";
}

// Per-filament values are one-entry lists, as a single filament is used. First-layer temperatures
// repeat the normal ones and both fan limits are equal, as in the PrusaSlicer file.
std::string orca_filament_json(const SlicerSettings& s) {
  std::string out = "{";
  member(out, "type", "filament");
  member(out, "from", "system");
  member(out, "name", "vt-filament");
  member_list(out, "filament_settings_id", {"vt-filament"});
  member_list(out, "filament_type", {material_upper(s)});
  member_list(out, "filament_diameter", {number_text(s.filament)});
  member_list(out, "nozzle_temperature", {std::to_string(s.nozzle_temp)});
  member_list(out, "nozzle_temperature_initial_layer", {std::to_string(s.nozzle_temp)});
  member_list(out, "hot_plate_temp", {std::to_string(s.bed_temp)});
  member_list(out, "hot_plate_temp_initial_layer", {std::to_string(s.bed_temp)});
  member_list(out, "fan_max_speed", {std::to_string(s.fan)});
  member_list(out, "fan_min_speed", {std::to_string(s.fan)});
  member_list(out, "compatible_printers", {"vt-machine"});
  return out + "}";
}

// Machine and process presets share one argument, joined by a semicolon. Only the output folder is
// passed, so the file name plate_1.gcode is the slicer's own choice and `result` has to follow it.
// The zeros after --arrange and --orient leave the model as placed.
SlicerInputs orca_inputs(const SlicerSettings& s) {
  return {{{"vt-machine.json", orca_machine_json(s)},
           {"vt-process.json", orca_process_json(s)},
           {"vt-filament.json", orca_filament_json(s)}},
          {"--load-settings", "vt-machine.json;vt-process.json", "--load-filaments", "vt-filament.json", "--slice", "0",
           "--arrange", "0", "--orient", "0", "--outputdir", "out", "plate.stl"},
          "out/plate_1.gcode"};
}

// The name must stay the same as the last argument in both argument lists.
Status write_plate(int dir, std::span<const std::uint8_t> plate) { return write_file_at(dir, "plate.stl", plate); }

// Stops at the first failure and leaves the files already written for the caller to remove.
Status write_named_files(int dir, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, text] : files) {
    if (auto st = write_file_at(dir, name.c_str(), text_bytes(text)); !st) return st;
  }
  return {};
}

Status write_job_inputs(const std::filesystem::path& folder, std::span<const std::uint8_t> plate,
                        const SlicerInputs& inputs) {
  // The steps run inside a lambda so that every failure reaches the one cleanup below, and so that
  // the folder's descriptor is closed before the folder is removed.
  auto written = [&]() -> Status {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return err(system_text(errno));
    if (::mkdirat(dir.get(), "out", 0700) != 0) {
      // fstatat can overwrite errno, so mkdirat's error is kept for the message. An existing "out"
      // passes only if it is a real folder; a link to a folder is refused.
      int e = errno;
      struct stat st {};
      if (e != EEXIST || ::fstatat(dir.get(), "out", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return err(system_text(e));
    }
    if (auto st = write_plate(dir.get(), plate); !st) return st;
    return write_named_files(dir.get(), inputs.files);
  }();
  if (written) return {};
  remove_job_folder(folder);
  return err("job_failed: " + written.error());
}

}  // namespace vt::engines
