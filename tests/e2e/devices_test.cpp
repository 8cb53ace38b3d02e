// HID and MIDI input end to end: an app window's page lists both kinds, opens ids that no
// device has, and reads the permission answers, through the real program and its system
// layers. Receiving from devices needs /dev/uhid and /dev/snd/seq, which these machines lack.
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

TEST(DevicesEndToEnd, AnAppPageListsOpensAndReadsThePermissionAnswers) {
  Display display;
  ShellHome home;
  fs::path site = copy_fixture("devices", home.dir() / "site");
  install_report_script(site / "app");
  Process shell({VT_BINARY}, home.env(display, site / "app"), home.dir(), home.dir() / "out.txt",
                home.dir() / "err.txt");
  auto r = wait_for_report(display, 120s);
  shell.stop();
  ASSERT_TRUE(r) << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
  SCOPED_TRACE(r->dump(2));

  const bool hidraw_present = ::access("/dev/uhid", F_OK) == 0;
  const bool seq_present = ::access("/dev/snd/seq", F_OK) == 0;
  ASSERT_TRUE((*r)["hidList"]["ok"].is_array());
  ASSERT_TRUE((*r)["midiList"]["ok"].is_array());
  if (!seq_present) {
    EXPECT_EQ((*r)["midiList"]["ok"], json::array()) << "no sequencer: no ports";
  }
  EXPECT_TRUE((*r)["hidBlocked"]["ok"].is_number_unsigned());
  EXPECT_TRUE((*r)["hidRule"]["ok"].is_string());
  if ((*r)["hidList"]["ok"].empty()) {
    EXPECT_EQ((*r)["hidBlocked"]["ok"], 0);
    EXPECT_EQ((*r)["hidRule"]["ok"], "");
  }
  const json gone = {{"code", "gone"}, {"message", "gone: the device is not plugged in"}};
  EXPECT_EQ((*r)["hidOpen"], gone);
  EXPECT_EQ((*r)["midiOpen"], gone);
  const json closed = {{"code", "closed"}, {"message", "closed: this device is not open"}};
  EXPECT_EQ((*r)["hidRecv"], closed);
  EXPECT_EQ((*r)["midiRecv"], closed);
  EXPECT_EQ((*r)["hidClose"], json({{"ok", nullptr}}));
  EXPECT_EQ((*r)["midiClose"], json({{"ok", nullptr}}));
  EXPECT_NE((*r)["noId"].value("message", ""), "") << "a missing id is refused before the command runs";
  // Nothing of RtMidi's or ALSA's own reaches standard error.
  EXPECT_EQ(slurp(home.dir() / "err.txt").find("RtMidi"), std::string::npos);
  EXPECT_EQ(slurp(home.dir() / "err.txt").find("ALSA lib"), std::string::npos);
  if (!hidraw_present || !seq_present)
    std::printf("[  NOTE    ] receiving from devices not run: %s%s%s missing\n", hidraw_present ? "" : "/dev/uhid",
                !hidraw_present && !seq_present ? " and " : "", seq_present ? "" : "/dev/snd/seq");
}
