/*
 * Turns a page's print settings into a checked SlicerSettings and formats numbers back into text.
 * settings_pairs flattens the JSON object to name and text pairs; parse_slicer_settings looks each
 * name up in one table of setters, which check the text and store the value. The first bad or
 * unknown setting ends the parse, and a setting that is absent keeps its default. Number reading
 * and writing are independent of the locale, so a decimal comma set by the GUI changes neither.
 */
#include "engines/slicer_settings.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <locale.h>
#include <map>

#include "common/text.h"

namespace vt::engines {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, digits with an optional fraction (at least one digit in all), optional
// exponent. No blanks, no "inf" or "nan", no hexadecimal.
bool decimal_grammar(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "-" fail.
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark needs at least one digit after it: "1e3" passes, "1e" and "1e+" do not.
    std::size_t exp = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  // Anything left over fails the text, such as the unit in "12mm" or the x in "0x10".
  return i == s.size();
}

// Correctly rounded, infinite on overflow, and the same under any locale the GUI has set.
double read_decimal(const std::string& s) {
  // The "C" locale is created once, at the first call, and kept for the life of the process. Under
  // a locale with a decimal comma plain strtod would stop at the point and read "0.2" as 0. No end
  // pointer is needed because decimal_grammar has already accepted the whole text.
  static locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  return ::strtod_l(s.c_str(), nullptr, c_locale);
}


// Builds the message shown for a setting, for example "invalid: layer must be 0.05 to 0.8".
Error invalid(std::string_view key, std::string_view what) {
  return err("invalid: " + std::string(key) + " " + std::string(what));
}

// A whole count: the checked value rounded, halves away from zero.
Result<std::uint32_t> count_setting(std::string_view key, std::string_view text, double min, double max) {
  // The range is checked before rounding: for walls (1 to 8) 2.5 becomes 3, but 8.4 is refused
  // although it would round to 8. `min` must not be negative, as the result is cast to an unsigned
  // type.
  auto v = number_setting(key, text, min, max);
  if (!v) return std::move(v).take_error();
  return static_cast<std::uint32_t>(std::round(*v));
}

// The bed arrives as "220,220,250" or, from a JSON array, as "[220,220,250]", so brackets at
// either end are dropped before the split.
Status set_bed(SlicerSettings& s, std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    std::size_t comma = text.find(',', from);
    // Empty pieces are kept: "220,,250" has three pieces and fails at the middle one as not a
    // number, while an empty text gives one piece and fails the count.
    pieces.push_back(text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  if (pieces.size() != 3) return err("invalid: bed must be x,y,z");
  for (std::size_t i = 0; i < 3; ++i) {
    // Blanks are trimmed here because the number grammar accepts none, so "220, 220, 250" works.
    // Each axis may be 50 to 2000. A bad later piece leaves earlier axes already set, which does
    // no harm as the parse then drops the whole result.
    auto v = number_setting("bed", text::trim_ascii_space(pieces[i]), 50, 2000);
    if (!v) return std::move(v).take_error();
    s.bed[i] = *v;
  }
  return {};
}

using Setter = std::function<Status(SlicerSettings&, std::string_view key, std::string_view text)>;

// Makes a setter for one field. The member pointer and bounds are captured by copy, since the
// setter lives on in the table after this call returns. The field is written only once the check
// has passed.
Setter number_into(double SlicerSettings::*field, double min, double max) {
  return [=](SlicerSettings& s, std::string_view key, std::string_view text) -> Status {
    auto v = number_setting(key, text, min, max);
    if (!v) return std::move(v).take_error();
    s.*field = *v;
    return {};
  };
}

Setter count_into(std::uint32_t SlicerSettings::*field, double min, double max) {
  return [=](SlicerSettings& s, std::string_view key, std::string_view text) -> Status {
    auto v = count_setting(key, text, min, max);
    if (!v) return std::move(v).take_error();
    s.*field = *v;
    return {};
  };
}

Setter switch_into(bool SlicerSettings::*field) {
  return [=](SlicerSettings& s, std::string_view key, std::string_view text) -> Status {
    auto v = switch_setting(key, text);
    if (!v) return std::move(v).take_error();
    s.*field = *v;
    return {};
  };
}

Setter gcode_into(std::string SlicerSettings::*field) {
  return [=](SlicerSettings& s, std::string_view key, std::string_view text) -> Status {
    auto v = gcode_setting(key, text);
    if (!v) return std::move(v).take_error();
    s.*field = std::move(*v);
    return {};
  };
}

// Built at the first call and constant afterwards. It is the full list of accepted names, and the
// bounds given here are inclusive. A new setting needs an entry here as well as its field.
const std::map<std::string, Setter, std::less<>>& setters() {
  static const std::map<std::string, Setter, std::less<>> table = {
      {"target",
       [](SlicerSettings& s, std::string_view, std::string_view text) -> Status {
         // Empty text is accepted and selects no particular printer, which leaves the choice of
         // files to the engine.
         if (!text.empty() && text != "bambu-p2s") return err("invalid: unknown printer");
         s.target = text;
         return {};
       }},
      {"material",
       [](SlicerSettings& s, std::string_view, std::string_view text) -> Status {
         // The comparison is exact, so "PLA" is refused; capitals are produced later by
         // material_upper.
         if (text != "pla" && text != "petg" && text != "abs" && text != "tpu") return err("invalid: unknown material");
         s.material = text;
         return {};
       }},
      {"bed", [](SlicerSettings& s, std::string_view, std::string_view text) { return set_bed(s, text); }},
      {"nozzle", number_into(&SlicerSettings::nozzle, 0.1, 1.2)},
      {"filament", number_into(&SlicerSettings::filament, 1, 3)},
      {"nozzle_temp", count_into(&SlicerSettings::nozzle_temp, 150, 300)},
      {"bed_temp", count_into(&SlicerSettings::bed_temp, 0, 120)},
      {"fan", count_into(&SlicerSettings::fan, 0, 100)},
      {"retract", number_into(&SlicerSettings::retract, 0, 8)},
      {"layer", number_into(&SlicerSettings::layer, 0.05, 0.8)},
      {"walls", count_into(&SlicerSettings::walls, 1, 8)},
      {"top", count_into(&SlicerSettings::top, 0, 20)},
      {"bottom", count_into(&SlicerSettings::bottom, 0, 20)},
      {"infill", count_into(&SlicerSettings::infill, 0, 100)},
      {"speed", number_into(&SlicerSettings::speed, 5, 300)},
      {"supports", switch_into(&SlicerSettings::supports)},
      {"skirt", switch_into(&SlicerSettings::skirt)},
      {"start", gcode_into(&SlicerSettings::start)},
      {"end", gcode_into(&SlicerSettings::end)},
  };
  return table;
}

}  // namespace

// Anything but an object yields no pairs, which the parser turns into plain defaults.
std::vector<std::pair<std::string, std::string>> settings_pairs(const shell::Json& settings) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!settings.is_object()) return out;
  // The object's own order is the names' byte order.
  for (const auto& [key, value] : settings.items()) {
    // Strings are taken without their quotes and other values as JSON text, so 0.2 and "0.2" both
    // arrive as 0.2, and true arrives as "true".
    out.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
  }
  return out;
}

Result<double> number_setting(std::string_view key, std::string_view text, double min, double max) {
  if (!decimal_grammar(text)) return invalid(key, "is not a number");
  double v = read_decimal(std::string(text));
  // "1e999" fits the grammar but reads as infinity, so it is refused here with the range message.
  if (!std::isfinite(v) || v < min || v > max) {
    return invalid(key, "must be " + number_text(min) + " to " + number_text(max));
  }
  return v;
}

// A JSON true arrives as the text "true" and a JSON 1 as "1"; other spellings such as "yes" or
// "1.0" are refused.
Result<bool> switch_setting(std::string_view key, std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return invalid(key, "is not yes or no");
}

Result<std::string> gcode_setting(std::string_view key, std::string_view text) {
  bool plain = text.size() <= kMaxGcodeBytes;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // Line feed is the one control character let through. Tabs, carriage returns and bytes of
    // non-ASCII characters fail the whole text, so G-code with CRLF line ends is refused.
    if (b != '\n' && (b < 32 || b > 126)) plain = false;
  }
  if (!plain) return invalid(key, "must be plain G-code text");
  return std::string(text);
}

Result<SlicerSettings> parse_slicer_settings(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  for (const auto& p : pairs) sorted.push_back(&p);
  // Sorting by name makes the reported error independent of the input order: with both bed and
  // walls wrong, bed is named. The sort is stable, so of two pairs with the same name the later
  // one is applied last and wins.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  SlicerSettings s;
  for (const auto* p : sorted) {
    auto it = setters().find(p->first);
    if (it == setters().end()) return err("invalid: unknown setting " + p->first);
    if (auto st = it->second(s, p->first, p->second); !st) return std::move(st).take_error();
  }
  return s;
}

std::string number_text(double value) {
  // Fixed notation at the shortest precision that reads back: 1e-05 is written 0.00001.
  char buf[400];
  // Without a precision to_chars writes the fewest digits that read back to the same value: 0.2
  // gives "0.2" and 220.0 gives "220". Fixed notation can need over 300 characters for extreme
  // values, hence the large buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// Three quarters of the nozzle width, at most 0.3, but not below the normal layer. A 0.4 nozzle
// with 0.2 layers gives 0.3; with 0.4 layers it gives 0.4.
double first_layer_height(const SlicerSettings& s) { return std::max(s.layer, std::min(0.75 * s.nozzle, 0.3)); }

// Shifts ASCII letters only, so "petg" becomes "PETG" under any locale.
std::string material_upper(const SlicerSettings& s) {
  std::string out = s.material;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace vt::engines
