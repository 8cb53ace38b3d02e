#pragma once
// The print settings a page hands with a plate: each checked against its range, with the
// defaults for what the page leaves out, and the numbers the slicers' files are written with.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "shell/command.h"

namespace vt::engines {

struct SlicerSettings {
  std::string target;            // "" or "bambu-p2s"
  std::string material = "pla";  // "pla", "petg", "abs" or "tpu"
  std::array<double, 3> bed{220, 220, 250};
  double nozzle = 0.4;
  double filament = 1.75;
  std::uint32_t nozzle_temp = 205;
  std::uint32_t bed_temp = 60;
  std::uint32_t fan = 100;
  double retract = 0.8;
  double layer = 0.2;
  std::uint32_t walls = 2;
  std::uint32_t top = 4;
  std::uint32_t bottom = 3;
  std::uint32_t infill = 15;
  double speed = 50;
  bool supports = false;
  bool skirt = true;
  std::string start;
  std::string end;
};

inline constexpr std::size_t kMaxGcodeBytes = 8000;

// The members of `settings` as (name, text) in name order: a string gives its own text, any
// other value its compact JSON text. Anything but an object gives no pairs.
std::vector<std::pair<std::string, std::string>> settings_pairs(const shell::Json& settings);

// The whole text, untrimmed, as a number within min..max (both included):
// "invalid: <key> is not a number" or "invalid: <key> must be <min> to <max>".
Result<double> number_setting(std::string_view key, std::string_view text, double min, double max);
// "true" or "1" is yes, "false" or "0" no; else "invalid: <key> is not yes or no".
Result<bool> switch_setting(std::string_view key, std::string_view text);
// Up to 8,000 bytes of printable ASCII and line feeds; else "invalid: <key> must be plain
// G-code text".
Result<std::string> gcode_setting(std::string_view key, std::string_view text);

// The checked settings, members taken in name order; the first refused one is the answer.
Result<SlicerSettings> parse_slicer_settings(const std::vector<std::pair<std::string, std::string>>& pairs);

// A number as the slicers' files take it: the shortest decimal that reads back to the same
// double, never with an exponent, no fraction when whole ("0.2", "220", "7.199999999999999").
std::string number_text(double value);

// The first layer: the larger of the layer and the smaller of 0.75 x nozzle and 0.3.
double first_layer_height(const SlicerSettings& s);
// The material as the slicers name it: "PLA", "PETG", "ABS" or "TPU".
std::string material_upper(const SlicerSettings& s);

}  // namespace vt::engines
