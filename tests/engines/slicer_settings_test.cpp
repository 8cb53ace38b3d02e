/*
 * Checks how a slicer settings object becomes typed values or a single refusal text. JSON text
 * goes through Json::parse, settings_pairs and parse_slicer_settings in turn, so flattening and
 * validation are tested together. Tables pin the exact error messages, the accepted spellings, and
 * the decimal texts that number_text gives, including that of the derived first layer height. The
 * tests share no state and can run in any order.
 */
#include "engines/slicer_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace vt::engines {
namespace {

using shell::Json;

// The settings object as the header carries it, through the same pairs the command uses.
Result<SlicerSettings> parse(const std::string& settings_json) {
  return parse_slicer_settings(settings_pairs(Json::parse(settings_json)));
}

// Folds both outcomes into one string so that a table can compare them directly. A case that is
// wrongly accepted yields "(accepted)", which matches no expected message and never reads the
// error of a successful result.
std::string error_of(const std::string& settings_json) {
  auto r = parse(settings_json);
  return r ? "(accepted)" : r.error();
}

TEST(SlicerSettings, Defaults) {
  // A null, an array or a bare string counts as no settings at all rather than as an error, so all
  // four must give the same defaults as the empty object.
  for (const char* empty : {"{}", "null", "[]", "\"x\""}) {
    auto s = parse(empty);
    ASSERT_TRUE(s) << empty;
    EXPECT_EQ(s->target, "");
    EXPECT_EQ(s->material, "pla");
    EXPECT_EQ(s->bed, (std::array<double, 3>{220, 220, 250}));
    EXPECT_EQ(s->nozzle, 0.4);
    EXPECT_EQ(s->filament, 1.75);
    EXPECT_EQ(s->nozzle_temp, 205u);
    EXPECT_EQ(s->bed_temp, 60u);
    EXPECT_EQ(s->fan, 100u);
    EXPECT_EQ(s->retract, 0.8);
    EXPECT_EQ(s->layer, 0.2);
    EXPECT_EQ(s->walls, 2u);
    EXPECT_EQ(s->top, 4u);
    EXPECT_EQ(s->bottom, 3u);
    EXPECT_EQ(s->infill, 15u);
    EXPECT_EQ(s->speed, 50);
    EXPECT_FALSE(s->supports);
    EXPECT_TRUE(s->skirt);
    EXPECT_EQ(s->start, "");
    EXPECT_EQ(s->end, "");
    // The layer of 0.2 gives way to a thicker first layer, here 0.3 with the 0.4 nozzle.
    EXPECT_EQ(number_text(first_layer_height(*s)), "0.3");
  }
}

struct RefusalCase {
  const char* settings;
  const char* error;
};

TEST(SlicerSettings, Refusals) {
  // One byte over the longest G-code text that is accepted.
  const std::string gcode_8001(8001, 'G');
  // Whole messages are compared, so their wording and printed limits are fixed here. Text that
  // can't be read as a number is told apart from a number out of range: 1e400 overflows a double
  // yet still gets the range message. Walls of 0.6 and 8.4 are refused although they would round
  // to 1 and 8, so the range applies before rounding. A bed is first split into three parts, which
  // is why "220,,250" fails on its empty number and not on its count.
  const RefusalCase cases[] = {
      {R"({"target":"x1c"})", "invalid: unknown printer"},
      {R"({"target":null})", "invalid: unknown printer"},
      {R"({"material":"PLA"})", "invalid: unknown material"},
      {R"({"material":"nylon"})", "invalid: unknown material"},
      {R"({"bed":"220,220"})", "invalid: bed must be x,y,z"},
      {R"({"bed":"220,220,250,1"})", "invalid: bed must be x,y,z"},
      {R"({"bed":[220,220]})", "invalid: bed must be x,y,z"},
      {R"({"bed":"[220, 220, 30]"})", "invalid: bed must be 50 to 2000"},
      {R"({"bed":"220,abc,250"})", "invalid: bed is not a number"},
      {R"({"bed":"220,,250"})", "invalid: bed is not a number"},
      {R"({"bed":"220,2000.5,250"})", "invalid: bed must be 50 to 2000"},
      {R"({"layer":"nan"})", "invalid: layer is not a number"},
      {R"({"layer":"NaN"})", "invalid: layer is not a number"},
      {R"({"layer":"inf"})", "invalid: layer is not a number"},
      {R"({"layer":"infinity"})", "invalid: layer is not a number"},
      {R"({"layer":"1e400"})", "invalid: layer must be 0.05 to 0.8"},
      {R"({"layer":"-1e400"})", "invalid: layer must be 0.05 to 0.8"},
      {R"({"layer":"0,2"})", "invalid: layer is not a number"},
      {R"({"layer":" 0.2"})", "invalid: layer is not a number"},
      {R"({"layer":"0.2 "})", "invalid: layer is not a number"},
      {R"({"layer":""})", "invalid: layer is not a number"},
      {R"({"layer":"."})", "invalid: layer is not a number"},
      {R"({"layer":"0x1p-3"})", "invalid: layer is not a number"},
      {R"({"layer":"2e"})", "invalid: layer is not a number"},
      {R"({"layer":"++0.2"})", "invalid: layer is not a number"},
      {R"({"layer":true})", "invalid: layer is not a number"},
      {R"({"layer":"0.04999"})", "invalid: layer must be 0.05 to 0.8"},
      {R"({"layer":0.81})", "invalid: layer must be 0.05 to 0.8"},
      {R"({"nozzle":"1.3"})", "invalid: nozzle must be 0.1 to 1.2"},
      {R"({"filament":"0.5"})", "invalid: filament must be 1 to 3"},
      {R"({"nozzle_temp":"149"})", "invalid: nozzle_temp must be 150 to 300"},
      {R"({"bed_temp":"-1"})", "invalid: bed_temp must be 0 to 120"},
      {R"({"fan":"101"})", "invalid: fan must be 0 to 100"},
      {R"({"retract":"8.001"})", "invalid: retract must be 0 to 8"},
      {R"({"walls":0})", "invalid: walls must be 1 to 8"},
      {R"({"walls":"0.6"})", "invalid: walls must be 1 to 8"},
      {R"({"walls":"8.4"})", "invalid: walls must be 1 to 8"},
      {R"({"top":"21"})", "invalid: top must be 0 to 20"},
      {R"({"bottom":"x"})", "invalid: bottom is not a number"},
      {R"({"infill":"100.5"})", "invalid: infill must be 0 to 100"},
      {R"({"speed":"4.99"})", "invalid: speed must be 5 to 300"},
      {R"({"supports":"yes"})", "invalid: supports is not yes or no"},
      {R"({"supports":"no"})", "invalid: supports is not yes or no"},
      {R"({"supports":"True"})", "invalid: supports is not yes or no"},
      {R"({"supports":2})", "invalid: supports is not yes or no"},
      {R"({"skirt":null})", "invalid: skirt is not yes or no"},
      {R"({"start":"G28\r\nG1"})", "invalid: start must be plain G-code text"},
      {R"({"start":"G28\tX"})", "invalid: start must be plain G-code text"},
      {R"({"end":"M84 \u00e9"})", "invalid: end must be plain G-code text"},
      {R"({"end":"M84\u0000"})", "invalid: end must be plain G-code text"},
      {R"({"colour":"red"})", "invalid: unknown setting colour"},
      {R"({"Layer":"0.2"})", "invalid: unknown setting Layer"},
      // Members are checked in name order: the first refused name is the answer.
      {R"({"walls":0,"colour":"red"})", "invalid: unknown setting colour"},
      {R"({"walls":0,"bed":"1,2"})", "invalid: bed must be x,y,z"},
      {R"({"supports":"yes","material":"wood","layer":"9"})", "invalid: layer must be 0.05 to 0.8"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.settings), c.error) << c.settings;
  // Stands outside the table because its JSON is built at run time, while the table holds
  // literals.
  EXPECT_EQ(error_of(Json{{"start", gcode_8001}}.dump()), "invalid: start must be plain G-code text");
}

TEST(SlicerSettings, AcceptedFormsAndTheirValues) {
  // The \n inside this raw string is a JSON escape, so the parsed end text holds a real line feed,
  // the one control character the cases show as allowed.
  auto s = parse(R"({"layer":"+0.2","walls":"2.5","top":"0.5","bottom":"3.4999","infill":100,"supports":true,
                     "skirt":0,"bed":"[[300, 250.5, 320]]","nozzle":"1.2","filament":"3","retract":"0",
                     "speed":"5e1","nozzle_temp":"239.5","bed_temp":"0","fan":"0","material":"petg",
                     "target":"bambu-p2s","start":"","end":"M84\nM117 done"})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->layer, 0.2);
  EXPECT_EQ(s->walls, 3u);   // halves away from zero
  // Rounding halves to even would give 2 walls and 0 top layers, so 2.5 and 0.5 pin the rule;
  // 3.4999 stays below the half and becomes 3.
  EXPECT_EQ(s->top, 1u);
  EXPECT_EQ(s->bottom, 3u);
  EXPECT_EQ(s->nozzle_temp, 240u);
  EXPECT_EQ(s->infill, 100u);
  EXPECT_TRUE(s->supports);
  EXPECT_FALSE(s->skirt);
  EXPECT_EQ(s->bed, (std::array<double, 3>{300, 250.5, 320}));
  EXPECT_EQ(s->nozzle, 1.2);
  EXPECT_EQ(s->speed, 50);
  EXPECT_EQ(s->material, "petg");
  EXPECT_EQ(s->target, "bambu-p2s");
  EXPECT_EQ(s->end, "M84\nM117 done");

  // The three spellings of the bed, the JSON array among them.
  for (const char* bed : {R"("220,220,250")", R"("[220, 220, 250]")", "[220,220,250]", R"("[[220,220,250]]")",
                          R"(" 220 ,220, 250 ")"}) {
    // The bed is spliced in as it stands: entries with their own quotes arrive as strings, the
    // bare one as an array. Spaces around a part are dropped here, while a layer of " 0.2" is
    // refused.
    auto b = parse(std::string(R"({"bed":)") + bed + "}");
    ASSERT_TRUE(b) << bed << ": " << b.error();
    EXPECT_EQ(b->bed, (std::array<double, 3>{220, 220, 250})) << bed;
  }
  // Yes and no as strings, numbers and JSON switches.
  for (const char* yes : {"true", "\"true\"", "1", "\"1\""}) {
    // Supports are off by default, so a spelling that was ignored would fail here.
    auto y = parse(std::string(R"({"supports":)") + yes + "}");
    ASSERT_TRUE(y) << yes;
    EXPECT_TRUE(y->supports) << yes;
  }
  for (const char* no : {"false", "\"false\"", "0", "\"0\""}) {
    // Uses skirt because it is on by default, so the false must come from the input.
    auto n = parse(std::string(R"({"skirt":)") + no + "}");
    ASSERT_TRUE(n) << no;
    EXPECT_FALSE(n->skirt) << no;
  }
  // Range ends are inside; 8,000 bytes of G-code are.
  EXPECT_TRUE(parse(R"({"layer":"0.05","nozzle":"0.1","walls":"8","speed":"300","bed":"50,2000,50"})"));
  // 7,999 letters and the line feed make exactly 8,000 bytes.
  EXPECT_TRUE(parse(Json{{"start", std::string(7999, 'G') + "\n"}}.dump()));
  EXPECT_TRUE(parse(R"({"layer":".2"})"));
  EXPECT_TRUE(parse(R"({"layer":"2E-1"})"));
}

TEST(SlicerSettings, NumberTexts) {
  // The digits are the fewest that read back as the same double, never with an exponent: 1e-5
  // becomes 0.00001. Rounding error isn't tidied away, so 0.6 * 12 doesn't print as 7.2, while 0.6
  // * 40 lands on 24 exactly.
  const std::pair<double, const char*> cases[] = {
      {0.2, "0.2"},   {220, "220"},       {1.75, "1.75"},          {30, "30"},
      {0.05, "0.05"}, {2000, "2000"},     {1e-5, "0.00001"},       {0.6 * 12, "7.199999999999999"},
      {0.6 * 40, "24"}, {0.75 * 0.3, "0.22499999999999998"}, {250.5, "250.5"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(number_text(value), text) << text;
}

// The expected heights fit three quarters of the nozzle, capped at 0.3 and raised to the layer if
// that is thicker. Nozzle 1.0 gives 0.75, cut to 0.3; nozzle 0.3 gives 0.225; layer 0.4 beats the
// 0.3 of a 0.4 nozzle.
TEST(SlicerSettings, FirstLayerHeight) {
  struct Case {
    const char* settings;
    const char* first;
  } cases[] = {
      {"{}", "0.3"},
      {R"({"layer":0.4,"nozzle":0.4})", "0.4"},
      {R"({"layer":0.05,"nozzle":1.0})", "0.3"},
      {R"({"layer":0.2,"nozzle":0.3})", "0.22499999999999998"},
      {R"({"layer":0.1,"nozzle":0.2})", "0.15000000000000002"},
  };
  for (const auto& c : cases) {
    auto s = parse(c.settings);
    ASSERT_TRUE(s) << c.settings;
    // Comparing texts pins the result to its last bit, as in 0.15000000000000002 for a 0.2 nozzle.
    EXPECT_EQ(number_text(first_layer_height(*s)), c.first) << c.settings;
  }
}

}  // namespace
}  // namespace vt::engines
