/*
 * Checks that closing a window drops its queues from the HID and MIDI registries, and that a
 * device stops only once no window has it open. The fixture fills the registries directly. Tests
 * then close windows by name and read the stop flags and what is left in the maps.
 */
#include "devices/devices.h"

#include <gtest/gtest.h>


using namespace vt::devices;

namespace {
class DevicesTest : public ::testing::Test {
 protected:
  Devices devices;
  std::shared_ptr<std::atomic<bool>> open_hid(const std::string& key, std::initializer_list<const char*> windows) {
    auto& entry = devices.hid->entries[key];
    for (const char* w : windows) entry.windows[w].push_back(HidReport{1, {0x01, 0x02}});
    // Sharing ownership keeps the flag readable after the entry is erased.
    return entry.stop;
  }
  std::shared_ptr<std::atomic<bool>> open_midi(const std::string& key, std::initializer_list<const char*> windows) {
    auto& entry = devices.midi->entries[key];
    for (const char* w : windows) entry.windows[w].push_back(MidiMessage{{0x90, 60, 100}, 0});
    return entry.stop;
  }
};
}  // namespace

TEST_F(DevicesTest, DeviceOpenInTwoWindowsStopsOnlyAfterBothClose) {
  auto mouse = open_hid("3d-mouse", {"app-cad-1", "app-cad-2"});
  close_window_devices(devices, "app-cad-1");
  // Must hold before the lookups below, since operator[] would insert a missing entry.
  ASSERT_EQ(devices.hid->entries.count("3d-mouse"), 1u);
  EXPECT_FALSE(mouse->load());
  EXPECT_EQ(devices.hid->entries["3d-mouse"].windows.count("app-cad-1"), 0u);
  EXPECT_EQ(devices.hid->entries["3d-mouse"].windows.count("app-cad-2"), 1u);

  close_window_devices(devices, "app-cad-2");
  EXPECT_TRUE(mouse->load());
  EXPECT_TRUE(devices.hid->entries.empty());
}

TEST_F(DevicesTest, BothRegistriesAreCleared) {
  auto mouse = open_hid("3d-mouse", {"main"});
  auto keys = open_midi("keys", {"main", "app-cad-1"});
  auto pads = open_midi("pads", {"main"});
  close_window_devices(devices, "main");
  EXPECT_TRUE(mouse->load());
  EXPECT_TRUE(pads->load());
  EXPECT_FALSE(keys->load());
  EXPECT_TRUE(devices.hid->entries.empty());
  // Ends the test on an empty map, where begin() can't be dereferenced.
  ASSERT_EQ(devices.midi->entries.size(), 1u);
  EXPECT_EQ(devices.midi->entries.begin()->first, "keys");
}

TEST_F(DevicesTest, OtherWindowsDevicesKeepRunning) {
  auto mouse = open_hid("3d-mouse", {"app-cad-1"});
  // Names must match whole and by case: app-cad-10 merely starts with app-cad-1.
  close_window_devices(devices, "app-cad-10");
  close_window_devices(devices, "App-cad-1");
  EXPECT_FALSE(mouse->load());
  EXPECT_EQ(devices.hid->entries["3d-mouse"].windows["app-cad-1"].size(), 1u);
}

