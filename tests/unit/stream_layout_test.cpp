// The device-type rules shared by the window and orvo: ports, NIC pairs, interfaces and
// the sender label checks.
#include <gtest/gtest.h>

#include "api/stream_layout.h"

namespace om = orvo_module;
using Type = std::optional<std::string>;
using Ints = std::vector<long long>;

TEST(StreamLayout, PortsAndNicsByDeviceType) {
  struct Case {
    Type type;
    Ints sender_ports;                    // width 3 from port 17
    std::vector<Ints> receiver_ports;     // width 2 from port 9
    Ints sender_nics, receiver_nics;      // with the choice "2/3"
  } cases[] = {
      {"Plexo I/O", {17, 18, 19}, {{9}, {10}}, {2, 3}, {2, 3}},
      {"Zephon Core", {-1, -1, -1}, {{}, {}}, {2, 3}, {2, 3}},
      {"Tolva-X Core", {-1, -1, -1}, {{}, {}}, {5, 6}, {5, 6}},
      {"Selka2 IP Gateway", {-1, -1, -1}, {{}, {}}, {5, 6}, {5, 6}},
      {"Voxa Panel", {17, 18, 19}, {{}, {}}, {5, 6}, {0}},
      {"SG Analogue 48x16 I/O", {17, 18, 19}, {{9}, {10}}, {0, 1}, {0, 1}},
      {"Solid Grid I/O", {17, 18, 19}, {{9}, {10}}, {0, 1}, {0, 1}},
      {"Tolva-X Analogue I/O", {17, 18, 19}, {{9}, {10}}, {5, 6}, {5, 6}},
      {std::nullopt, {17, 18, 19}, {{9}, {10}}, {5, 6}, {5, 6}},
  };
  // Every case uses the same arguments, so differences come from the device type alone: width 3
  // from port 17 gives 17, 18, 19 on I/O types and -1 per channel on cores; the NIC choice "2/3"
  // is followed only by Plexo I/O and Zephon Core, while other types keep fixed pairs.
  for (const Case& c : cases) {
    const std::string name = c.type.value_or("no type");
    EXPECT_EQ(om::sender_port_list(c.type, 3, 17), c.sender_ports) << name;
    // Receiver ports are one list per channel, so width 2 from 9 gives {9} and {10}; cores and the
    // Voxa Panel get an empty list per channel.
    EXPECT_EQ(om::receiver_port_list(c.type, 2, 9), c.receiver_ports) << name;
    EXPECT_EQ(om::sender_nics(c.type, "2/3"), c.sender_nics) << name;
    // The Voxa Panel is the case where sender and receiver NICs differ: 5 and 6 for sending, only
    // 0 for receiving.
    EXPECT_EQ(om::receiver_nics(c.type, "2/3"), c.receiver_nics) << name;
  }
  // Plexo I/O offers two NIC pairs, Zephon Core four.
  EXPECT_EQ(om::nic_choices("Plexo I/O"), (std::vector<std::string>{"0/1", "2/3"}));
  EXPECT_EQ(om::nic_choices("Zephon Core"), (std::vector<std::string>{"0/1", "2/3", "4/5", "6/7"}));
  // A choice without a slash, or with halves that are not numbers, throws invalid_argument.
  EXPECT_THROW(om::nic_choice_numbers("2"), std::invalid_argument);
  EXPECT_THROW(om::nic_choice_numbers("a/b"), std::invalid_argument);
}

TEST(StreamLayout, InterfacesAndLabels) {
  struct Case {
    Type type;
    std::vector<int> nics;
    bool plexo_io, sg_io, vp;
  } cases[] = {
      {"Plexo I/O", {0, 1, 2, 3}, true, false, false}, {"SG Digital AES 16x16 I/O", {0, 1}, false, true, false},
      {"Voxa Panel", {0}, false, false, true},         {"Solid Grid I/O", {5, 6}, false, false, false},
      {"Zephon Core", {}, false, false, false},        {std::nullopt, {}, false, false, false},
  };
  // A missing type gives no NICs and no flags, as a core does; the SG flag is set for the SG
  // Digital AES type but not for Solid Grid I/O.
  for (const Case& c : cases) {
    om::InterfaceLayout l = om::interface_layout(c.type);
    EXPECT_EQ(l.nics, c.nics) << c.type.value_or("no type");
    EXPECT_EQ(l.plexo_io, c.plexo_io);
    EXPECT_EQ(l.sg_io, c.sg_io);
    EXPECT_EQ(l.vp, c.vp);
  }
  // nullopt means the label is accepted.
  EXPECT_EQ(om::sender_label_refusal("Mic 1", false), std::nullopt);
  EXPECT_EQ(om::sender_label_refusal("Mic/1", true), "The source 'Mic/1' already exists");  // taken comes first
  EXPECT_EQ(om::sender_label_refusal("Mic/1", false),
            "The source label contains an illegal character. The following characters are not allowed: "
            "~!*()\\/'\"[]|");
}
