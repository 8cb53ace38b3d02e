#pragma once
// What a slicer route hands its job: the settings files and argument lists of PrusaSlicer and
// OrcaSlicer, the text helpers they are written with, and the writing of the plate and the
// files into the job folder.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "engines/slicer_settings.h"

namespace vt::engines {

struct SlicerInputs {
  std::vector<std::pair<std::string, std::string>> files;  // (name, text), written in order
  std::vector<std::string> args;                           // the program's arguments
  std::string result;                                      // the output, relative to the job folder
};

// A JSON string literal: backslash, double quote and line feed escaped, every other character
// (control characters included) as it is.
std::string json_quote(std::string_view text);
// One settings-file line: every backslash removed, then each line feed written as "\n".
std::string ini_escape(std::string_view text);

// PrusaSlicer: "vt-print.ini" (25 lines), its 7 arguments, "out/plate.gcode".
std::string prusa_print_ini(const SlicerSettings& s);
SlicerInputs prusa_inputs(const SlicerSettings& s);

// OrcaSlicer: three compact JSON presets, its 13 arguments, "out/plate_1.gcode".
std::string orca_machine_json(const SlicerSettings& s);
std::string orca_process_json(const SlicerSettings& s);
std::string orca_filament_json(const SlicerSettings& s);
SlicerInputs orca_inputs(const SlicerSettings& s);

// Creates a file in the folder open as `dir`, exclusively and without following a link (the
// folder is fresh and private), and writes all of `bytes`. Fails with the system's text.
Status write_plate(int dir, std::span<const std::uint8_t> plate);
Status write_named_files(int dir, const std::vector<std::pair<std::string, std::string>>& files);

// Makes the folder's "out" (it may exist), writes the plate as "plate.stl", then the files. On
// the first failure the whole folder is removed and the answer is "job_failed: " and the
// system's text.
Status write_job_inputs(const std::filesystem::path& folder, std::span<const std::uint8_t> plate,
                        const SlicerInputs& inputs);

}  // namespace vt::engines
