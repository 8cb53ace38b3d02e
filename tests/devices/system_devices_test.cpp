// The system layers against kernel devices the test makes: a virtual 3D mouse through
// /dev/uhid and an ALSA sequencer client through /dev/snd/seq. Each test skips, naming the
// missing file, where the kernel offers neither.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "devices/devices.h"
#include "devices/hid.h"
#include "devices/midi.h"
#include "support/eventually.h"

using namespace vt::devices;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using vt::testing::eventually;

// Generic desktop, multi-axis controller; report 1: six 16-bit axes; report 2: 16 buttons.
const std::uint8_t kMouseDescriptor[] = {
    0x05, 0x01, 0x09, 0x08, 0xA1, 0x01,                          // usage page 1, usage 8, application
    0xA1, 0x00, 0x85, 0x01, 0x16, 0xA2, 0xFE, 0x26, 0x5E, 0x01,  // physical, report 1, -350..350
    0x09, 0x30, 0x09, 0x31, 0x09, 0x32, 0x09, 0x33, 0x09, 0x34, 0x09, 0x35,
    0x75, 0x10, 0x95, 0x06, 0x81, 0x02, 0xC0,                    // 6 x 16 bits, input
    0xA1, 0x00, 0x85, 0x02, 0x05, 0x09, 0x19, 0x01, 0x29, 0x10,  // physical, report 2, buttons 1..16
    0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x10, 0x81, 0x02, 0xC0, 0xC0};

// One write carries one whole event struct, so a short write counts as a failure just like an
// error.
bool uhid_write(int fd, const uhid_event& ev) { return ::write(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev); }

}  // namespace

// Plays the kernel side of a device through uhid and reads it back through the HID commands:
// create, list, open from two windows, send a report, destroy. The file descriptor must stay open
// throughout, because closing it removes the device.
TEST(SystemHid, AVirtual3DMouseIsListedReadByTwoWindowsAndGoneWhenDestroyed) {
  // Only a missing file skips the test; one that exists but cannot be opened fails at the open
  // below.
  if (::access("/dev/uhid", F_OK) != 0) GTEST_SKIP() << "/dev/uhid is missing";
  int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  uhid_event create{};
  create.type = UHID_CREATE2;
  std::strcpy(reinterpret_cast<char*>(create.u.create2.name), "VT Test SpaceMouse");
  // The slash and the space are there on purpose: the id expected below contains "VT-01ab",
  // without either of them.
  std::strcpy(reinterpret_cast<char*>(create.u.create2.uniq), "VT-01/a b");
  create.u.create2.rd_size = sizeof kMouseDescriptor;
  create.u.create2.bus = BUS_BLUETOOTH;
  create.u.create2.vendor = 0x256f;
  create.u.create2.product = 0x0c63;
  std::memcpy(create.u.create2.rd_data, kMouseDescriptor, sizeof kMouseDescriptor);
  ASSERT_TRUE(uhid_write(fd, create));

  Devices devices;
  json row;
  // The device can show up some time after the create event is written, so the list is polled. The
  // row stays null until both vendor and product match.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : vt_hid_list(devices)->json())
      if (r["vendorId"] == 0x256f && r["productId"] == 0x0c63) row = r;
    return !row.is_null();
  })) << "the virtual device was never listed";
  EXPECT_EQ(row, json({{"id", "hid:256f:0c63:VT-01ab.0"},
                       {"vendorId", 0x256f},
                       {"productId", 0x0c63},
                       {"productName", "VT Test SpaceMouse"},
                       {"usagePage", 1},
                       {"usage", 8}}));
  const std::string id = row["id"];
  // The second open call runs only if the assertion fails, to fetch the error text for the
  // message.
  ASSERT_TRUE(vt_hid_open(devices, "app-oskelt-1", id)) << vt_hid_open(devices, "app-oskelt-1", id).error();
  ASSERT_TRUE(vt_hid_open(devices, "app-oskelt-2", id));

  uhid_event input{};
  input.type = UHID_INPUT2;
  // Report number 1, then six 16-bit axes with the low byte first: 0x10 0x00 is 16, 0xF0 0xFF is
  // -16, and the other four are 0. That makes 13 bytes in all.
  const std::uint8_t report[] = {0x01, 0x10, 0x00, 0xF0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
  input.u.input2.size = sizeof report;
  std::memcpy(input.u.input2.data, report, sizeof report);
  json first, second;
  // The report is sent again in each round, so one that arrives before a reader is ready does no
  // harm. Each window must get its own copy: a receive by one must not use up the other's. A
  // window that already has data is not read again, which keeps its first batch for the
  // comparison.
  ASSERT_TRUE(eventually([&] {
    uhid_write(fd, input);
    if (first.empty()) first = vt_hid_recv(devices, "app-oskelt-1", id)->json();
    if (second.empty()) second = vt_hid_recv(devices, "app-oskelt-2", id)->json();
    return !first.empty() && !second.empty();
  }));
  // The report number is split off, leaving 12 data bytes. Only the first element is compared,
  // since resending may have queued several equal reports.
  const json want = {{"reportId", 1}, {"bytes", {0x10, 0x00, 0xF0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}}};
  EXPECT_EQ(first[0], want);
  EXPECT_EQ(second[0], want);

  uhid_event destroy{};
  destroy.type = UHID_DESTROY;
  ASSERT_TRUE(uhid_write(fd, destroy));
  ::close(fd);
  // Removal is noticed in the background, so the test waits for the flag. The entries are shared,
  // hence the lock, and count comes first because operator[] would insert an entry for an unknown
  // id.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(devices.hid->mu);
    return devices.hid->entries.count(id) && devices.hid->entries[id].gone;
  }));
  EXPECT_EQ(vt_hid_recv(devices, "app-oskelt-1", id).error(), "gone: the device was unplugged");
  EXPECT_EQ(vt_hid_recv(devices, "app-oskelt-2", id).error(), "gone: the device was unplugged");
}

// Acts as a second ALSA client whose port the code under test subscribes to, then compares
// everything received with the exact expected list, so a message that should have been filtered
// out shows up as an extra element.
TEST(SystemMidi, ASequencerClientsMessagesArriveFilteredAndItsRemovalMakesItGone) {
  if (::access("/dev/snd/seq", F_OK) != 0) GTEST_SKIP() << "/dev/snd/seq is missing";
  snd_seq_t* seq = nullptr;
  ASSERT_EQ(snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0), 0);
  snd_seq_set_client_name(seq, "VT Test Keys");
  // Both capabilities are needed: READ lets others read from the port, and SUBS_READ lets them
  // subscribe to it.
  int port = snd_seq_create_simple_port(seq, "VT Test Keys Out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  ASSERT_GE(port, 0);
  const std::string id = "midi:" + std::to_string(snd_seq_client_id(seq)) + ":" + std::to_string(port);

  Devices devices;
  json row;
  for (const auto& r : vt_midi_list(devices)->json())
    if (r["id"] == id) row = r;
  EXPECT_EQ(row, json({{"id", id}, {"name", "VT Test Keys:VT Test Keys Out"}, {"manufacturer", ""}}));
  ASSERT_TRUE(vt_midi_open(devices, "app-oskelt-1", id)) << vt_midi_open(devices, "app-oskelt-1", id).error();

  // Events go to the port's subscribers, so the open above has to come first. Direct delivery
  // skips both the queue and the output buffer, which keeps arrival in the order of the calls. The
  // callback runs after the clear, which would otherwise wipe what it sets.
  auto send = [&](const std::function<void(snd_seq_event_t*)>& set) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, static_cast<unsigned char>(port));
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    set(&ev);
    snd_seq_event_output_direct(seq, &ev);
  };
  // A complete system exclusive message, from 0xF0 to 0xF7. Like clock, active sensing and quarter
  // frame, it must not reach the window.
  unsigned char sysex[] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
  send([](snd_seq_event_t* e) { snd_seq_ev_set_noteon(e, 0, 60, 100); });
  send([](snd_seq_event_t* e) { e->type = SND_SEQ_EVENT_CLOCK; });
  send([](snd_seq_event_t* e) { snd_seq_ev_set_noteoff(e, 0, 60, 0); });
  send([](snd_seq_event_t* e) { e->type = SND_SEQ_EVENT_SENSING; });
  send([](snd_seq_event_t* e) { snd_seq_ev_set_controller(e, 1, 7, 99); });
  send([](snd_seq_event_t* e) {
    e->type = SND_SEQ_EVENT_QFRAME;
    e->data.control.value = 0x21;
  });
  // ALSA counts pitch bend from a centre of 0, MIDI from 8192: 100 becomes 8292, sent as the low
  // seven bits 0x64 and then the high seven 0x40.
  send([](snd_seq_event_t* e) { snd_seq_ev_set_pitchbend(e, 2, 100); });
  send([&](snd_seq_event_t* e) { snd_seq_ev_set_sysex(e, sizeof sysex, sysex); });
  send([](snd_seq_event_t* e) { snd_seq_ev_set_pgmchange(e, 3, 5); });
  send([](snd_seq_event_t* e) { e->type = SND_SEQ_EVENT_START; });
  // Stop goes last because the loop below takes its byte, 0xFC, as the end mark.
  send([](snd_seq_event_t* e) { e->type = SND_SEQ_EVENT_STOP; });

  json got = json::array();
  // Messages may come in several batches, so they are collected until the last one is Stop; by
  // then anything sent earlier has had its turn.
  ASSERT_TRUE(eventually([&] {
    for (auto& m : vt_midi_recv(devices, "app-oskelt-1", id)->json()) got.push_back(m);
    return !got.empty() && got.back()["bytes"] == json({0xFC});
  })) << got.dump();
  auto msg = [](json bytes) { return json({{"bytes", std::move(bytes)}, {"t", 0.0}}); };
  // The low half of a channel message's status byte is the channel: the controller on channel 1
  // gives 0xB1, the program change on channel 3 gives 0xC3. Start and Stop pass the filter.
  EXPECT_EQ(got, json({msg({0x90, 60, 100}), msg({0x80, 60, 0}), msg({0xB1, 7, 99}), msg({0xE2, 0x64, 0x40}),
                       msg({0xC3, 5}), msg({0xFA}), msg({0xFC})}));

  // Closing the client removes its port, which stands in for unplugging; the list is polled until
  // the id is no longer in it.
  snd_seq_close(seq);
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : vt_midi_list(devices)->json())
      if (r["id"] == id) return false;
    return true;
  }));
  EXPECT_EQ(vt_midi_recv(devices, "app-oskelt-1", id).error(), "gone: the device was unplugged");
}
