// The rules of the network view that need no device: route states, the free-port
// search, labels, address ranges and the entries of found devices.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "client/network.h"
#include "client/value_checks.h"

using network::DeviceReading;
using network::DeviceState;
using network::Json;
using network::RouteState;
using network::StreamRecord;

namespace {

// Four distinct UUIDs. u1, u2 and u3 name senders below, while no device below has a sender with
// u9, so references to u9 reach a device that lacks it.
const std::string u1 = "11111111-1111-4111-8111-111111111111";
const std::string u2 = "22222222-2222-4222-8222-222222222222";
const std::string u3 = "33333333-3333-4333-8333-333333333333";
const std::string u9 = "99999999-9999-4999-8999-999999999999";

// Builds a sender record with channel ports 1..channels, two multicast groups and the UDP ports
// port and port + 2; for example sender("Mix", ..., 5004, 2) gives ports [1, 2] and udpports
// [5004, 5006].
Json sender(const std::string& label, const std::string& g1, const std::string& g2, long port, int channels) {
  Json ports = Json::array();
  for (int i = 1; i <= channels; ++i) ports.push_back(i);
  return Json{{"nics", {5, 6}},         {"username", label},        {"ports", ports},
              {"transportips", {g1, g2}}, {"udpports", {port, port + 2}}, {"codec", "L24"}};
}

// Builds a receiver with width port entries, each a one-element array, and whatever is passed as
// its "sender": a reference, a description, null or any other JSON.
Json receiver(const std::string& label, int width, Json from) {
  Json ports = Json::array();
  for (int i = 1; i <= width; ++i) ports.push_back(Json::array({i}));
  return Json{{"nics", {5, 6}}, {"username", label}, {"ports", ports}, {"sender", std::move(from)}};
}

// A reference names its source by host name and a url ending in the sender's UUID; host may be
// null, as row r6 uses.
Json reference(const Json& host, const std::string& uuid) {
  return Json{{"protocol", "morvek_hca"}, {"hostname", host}, {"url", "/morvek/senders/" + uuid}};
}

// A description names its source by groups, UDP ports and numchannels instead of by UUID, so
// matching it depends on what the senders advertise.
Json description(const std::string& g1, const std::string& g2, long port, int channels) {
  return Json{{"transportips", {g1, g2}}, {"udpports", {port, port + 2}}, {"ptime", 1000}, {"codec", "L24"},
              {"numchannels", channels}, {"samplerate", 48000}, {"mediaclockoffset", 0}, {"senderuid", ""}};
}

// Every device shares the loopback address; host_name is what references are compared against, and
// state decides whether its receivers are read at all.
DeviceReading device(const std::string& name, const std::string& host, DeviceState state) {
  DeviceReading d;
  d.entry = {name, "127.0.0.1"};
  d.host_name = host;
  d.state = state;
  return d;
}

// B receives every row below, while A and C only supply senders, so each route's source shows
// which rule picked its state.
TEST(NetworkRoutes, EveryStateFromItsRule) {
  DeviceReading a = device("Core A", "A-1-pri.local", DeviceState::online);
  // Mix has 2 channels and Talk 8, so a 2-wide receiver that references Talk meets a channel
  // mismatch.
  a.senders = {{u1, sender("Mix", "239.1.1.1", "239.2.1.1", 5004, 2)},
               {u2, sender("Talk", "239.1.1.2", "239.2.1.2", 5004, 8)}};
  DeviceReading b = device("Box B", "B-1-pri.local", DeviceState::online);
  // A device that stopped answering: its host name and senders as last read.
  DeviceReading c = device("Dead C", "C-1-pri.local", DeviceState::no_answer);
  c.senders = {{u3, sender("Far", "239.3.3.3", "239.4.3.3", 5004, 2)}};
  // This receiver must yield no route: the size check below expects one route per row, so routes
  // come only from devices that answer.
  c.receivers = {{u9, receiver("never shown", 2, reference("A-1-pri.local", u1))}};

  // One expected outcome: the state, the source text, and whether a problem note should be set on
  // the route.
  struct Row {
    const char* what;
    Json record;
    RouteState state;
    std::string source;
    bool problem = false;
  };
  const std::vector<Row> rows = {
      {"reference to a sender that exists", receiver("r1", 2, reference("A-1-pri.local", u1)), RouteState::ok,
       "Core A: Mix"},
      {"host names compare without letter case", receiver("r1b", 2, reference("a-1-PRI.local", u1)), RouteState::ok,
       "Core A: Mix"},
      {"reference to a UUID the device no longer has", receiver("r2", 2, reference("A-1-pri.local", u9)),
       RouteState::sender_gone, "Core A: " + u9},
      {"reference whose sender has another channel count", receiver("r3", 2, reference("A-1-pri.local", u2)),
       RouteState::source_changed, "Core A: Talk"},
      {"reference to a host no listed device reports", receiver("r4", 2, reference("Z-1-pri.local", u1)),
       RouteState::unlisted_source, "Z-1-pri.local: " + u1},
      {"reference to a listed device that does not answer", receiver("r5", 2, reference("C-1-pri.local", u3)),
       RouteState::device_not_answering, "Dead C: Far"},
      {"reference without a host name finds the sender anywhere", receiver("r6", 2, reference(nullptr, u1)),
       RouteState::ok, "Core A: Mix", true},
      {"description matching a sender", receiver("r7", 2, description("239.1.1.1", "239.2.1.1", 5004, 2)),
       RouteState::ok, "239.1.1.1:5004 (Core A: Mix)"},
      {"description with another channel count", receiver("r8", 4, description("239.1.1.1", "239.2.1.1", 5004, 4)),
       RouteState::source_changed, "239.1.1.1:5004 (Core A: Mix)"},
      {"description whose sender moved to another port",
       receiver("r9", 2, description("239.1.1.1", "239.2.1.1", 6000, 2)), RouteState::source_changed,
       "239.1.1.1:6000 (Core A: Mix)"},
      {"description whose secondary group a sender still uses",
       receiver("r10", 2, description("239.7.7.7", "239.2.1.1", 5004, 2)), RouteState::source_changed,
       "239.7.7.7:5004 (Core A: Mix)"},
      {"description of an announced stream", receiver("r11", 2, description("239.9.9.9", "239.9.9.10", 5004, 2)),
       RouteState::ok, "239.9.9.9:5004 (announced)"},
      {"description nobody sends", receiver("r12", 2, description("239.8.8.8", "239.8.8.9", 5004, 2)),
       RouteState::unlisted_source, "239.8.8.8:5004"},
      {"description of a silent device's sender", receiver("r13", 2, description("239.3.3.3", "239.4.3.3", 5004, 2)),
       RouteState::device_not_answering, "239.3.3.3:5004 (Dead C: Far)"},
      {"no sender", receiver("r14", 2, nullptr), RouteState::none, "none"},
      {"a sender of unknown shape", receiver("r15", 2, Json{{"foo", 1}}), RouteState::unlisted_source, "unreadable",
       true},
      {"a url that holds no UUID", receiver("r16", 2, Json{{"url", "/morvek/senders/x"}}),
       RouteState::unlisted_source, "unreadable", true},
      {"a sender that is a number", receiver("r17", 2, 42), RouteState::unlisted_source, "unreadable", true},
      {"a receiver that is no record", Json("garbage"), RouteState::unlisted_source, "unreadable", true},
  };
  // The receivers are named rec-0, rec-1 and so on, so the loop below can check that routes come
  // back in receiver order, route i for row i.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    b.receivers.push_back({"rec-" + std::to_string(i), rows[i].record});
  }
  const std::vector<network::AnnouncedGroup> announced = {{"239.9.9.9", 5004}};
  const std::vector<network::Route> routes = network::match_routes({a, b, c}, announced);
  ASSERT_EQ(routes.size(), rows.size()) << "one route per receiver of every answering device";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(routes[i].receiving_device, 1u);
    EXPECT_EQ(routes[i].receiver_uuid, "rec-" + std::to_string(i));
    // States are compared through their texts so that a failure prints readable names instead of
    // enum values.
    EXPECT_EQ(network::route_state_text(routes[i].state), std::string(network::route_state_text(rows[i].state)));
    EXPECT_EQ(routes[i].source, rows[i].source);
    // A problem note goes with a route that still resolves, as r6 does, and with every unreadable
    // shape.
    EXPECT_EQ(!routes[i].problem.empty(), rows[i].problem) << routes[i].problem;
  }
  // Route 0 names A as the sending device (index 0) and Mix's UUID, and renders its receiver's two
  // port entries as "1-2".
  EXPECT_EQ(routes[0].sending_device, 0u);
  EXPECT_EQ(routes[0].sender_uuid, u1);
  EXPECT_EQ(routes[0].ports, "1-2");
  EXPECT_EQ(routes[0].receiver_label, "r1");
  EXPECT_EQ(routes[4].sending_device, std::nullopt) << "an unlisted source names no listed device";
  // sender_gone counts as broken, while ok and none do not.
  EXPECT_FALSE(network::is_broken(RouteState::ok));
  EXPECT_FALSE(network::is_broken(RouteState::none));
  EXPECT_TRUE(network::is_broken(RouteState::sender_gone));
}

// Both devices report the host name "same.local", and A's receiver references A's own sender.
TEST(NetworkRoutes, SharedHostNamesAndOwnSendersAreNamedNotFatal) {
  DeviceReading a = device("A", "same.local", DeviceState::online);
  a.senders = {{u1, sender("Mix", "239.1.1.1", "239.2.1.1", 5004, 2)}};
  a.receivers = {{"loop", receiver("loop", 2, reference("same.local", u1))}};
  DeviceReading twin = device("Twin", "same.local", DeviceState::online);
  twin.senders = {{u2, sender("Other", "239.5.1.1", "239.6.1.1", 5004, 2)}};
  twin.receivers = {{"r", receiver("r", 2, reference("same.local", u2))},
                    {"g", receiver("g", 2, reference("same.local", u9))}};
  // No announced groups are passed here, so only listed senders can match.
  const auto routes = network::match_routes({a, twin});
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].state, RouteState::ok);
  // The loop back to A's own sender and the host name shared by two devices are both written into
  // the problem note, yet the state stays ok.
  EXPECT_NE(routes[0].problem.find("own device"), std::string::npos) << routes[0].problem;
  EXPECT_NE(routes[0].problem.find("2 listed devices"), std::string::npos) << routes[0].problem;
  // The UUID decides which of the two devices holds the sender.
  EXPECT_EQ(routes[1].sending_device, 1u);
  EXPECT_EQ(routes[1].source, "Twin: Other");
  // Neither device sharing the host name has u9, so the route is sender_gone.
  EXPECT_EQ(routes[2].state, RouteState::sender_gone);
}

TEST(NetworkRoutes, ThousandsOfReceiversMatchQuickly) {
  DeviceReading a = device("A", "a.local", DeviceState::online);
  DeviceReading b = device("B", "b.local", DeviceState::online);
  for (int i = 0; i < 500; ++i) {
    // The UUID ends in i padded with zeros to twelve digits, so i = 7 gives "...-000000000007" and
    // all 500 are distinct.
    const std::string uuid = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i);
    a.senders.push_back({uuid, sender("s" + std::to_string(i), "239.1." + std::to_string(i / 200) + "." + std::to_string(i % 200),
                                      "239.2.1.1", 5004, 2)});
  }
  for (int i = 0; i < 5000; ++i) {
    // Each of the 500 senders is referenced by ten receivers through sender i % 500.
    b.receivers.push_back({std::to_string(i), receiver("r", 2, reference("a.local", a.senders[i % 500].uuid))});
  }
  const auto started = std::chrono::steady_clock::now();
  const auto routes = network::match_routes({a, b});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(routes.size(), 5000u);
  for (const auto& r : routes) ASSERT_EQ(r.state, RouteState::ok);
  // Five seconds is a loose bound that only a match far costlier than one lookup per receiver
  // would exceed.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(NetworkNewRoute, FirstFreeOutputBlock) {
  // Builds a port table keyed by port number as text; a port counts as free when its username is
  // empty.
  auto table = [](std::vector<std::pair<std::string, std::string>> ports) {
    Json t = Json::object();
    for (auto& [number, label] : ports) t[number] = Json{{"ioport", {{"type", 2}, {"username", label}, {"name", "Line"}}}};
    return t;
  };
  // Ports 2 and 5 are taken, which leaves free blocks 1, 3-4 and 6-8, so widths 1, 2 and 3 start
  // at 1, 3 and 6, and width 4 finds nothing.
  const Json eight = table({{"1", ""}, {"2", "Mix"}, {"3", ""}, {"4", ""}, {"5", "Talk"}, {"6", ""}, {"7", ""}, {"8", ""}});
  // In the rows, port 1 in the record-shape row is the number 5 and counts as taken, so width 2
  // starts at 2. In the label-kind row a numeric username takes port 1, while the null username
  // leaves port 2 free.
  struct Row {
    const char* what;
    Json ports;
    int width;
    std::optional<int> start;
  } rows[] = {
      {"a single free port", eight, 1, 1},
      {"two in a row skip a taken port", eight, 2, 3},
      {"three in a row", eight, 3, 6},
      {"no block wide enough", eight, 4, std::nullopt},
      {"numeric order, not text order",
       table({{"10", ""}, {"9", ""}, {"2", "x"}, {"1", "y"}, {"11", ""}}), 3, 9},
      {"a gap in the numbering breaks a block", table({{"1", ""}, {"2", ""}, {"4", ""}, {"5", ""}, {"6", ""}}), 3, 4},
      {"no port table", Json(nullptr), 1, std::nullopt},
      {"width 0", eight, 0, std::nullopt},
      {"a port record of another shape counts as taken",
       Json{{"1", 5}, {"2", {{"ioport", {{"username", ""}}}}}, {"3", {{"ioport", {{"username", ""}}}}}}, 2, 2},
      {"a label of another kind counts as taken",
       Json{{"1", {{"ioport", {{"username", 7}}}}}, {"2", {{"ioport", {{"username", nullptr}}}}}}, 1, 2},
      {"keys that are no port numbers are skipped", Json{{"x", {{"ioport", {{"username", ""}}}}}}, 1, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // In the numeric-order row ports 1 and 2 are taken and 9, 10 and 11 are free, so a width of 3
    // starts at 9 only because keys are compared as numbers.
    EXPECT_EQ(network::first_free_output_block(row.ports, row.width), row.start);
  }
}

TEST(NetworkNewRoute, UniqueLabel) {
  // A suffix " (n)" is added only on a clash, using the lowest free n from 2 upward, so a gap at
  // (2) is reused before (4).
  EXPECT_EQ(network::unique_label("Mix", {}), "Mix");
  EXPECT_EQ(network::unique_label("Mix", {"Talk"}), "Mix");
  EXPECT_EQ(network::unique_label("Mix", {"Mix"}), "Mix (2)");
  EXPECT_EQ(network::unique_label("Mix", {"Mix", "Mix (2)", "Mix (3)"}), "Mix (4)");
  EXPECT_EQ(network::unique_label("Mix", {"Mix", "Mix (3)"}), "Mix (2)");
  // An empty base still gets its suffix, with the leading space.
  EXPECT_EQ(network::unique_label("", {""}), " (2)");
}

TEST(NetworkNewRoute, DefaultsFollowTheReceivingDevice) {
  DeviceReading box = device("Box", "box.local", DeviceState::online);
  box.type = "Tolva-X Analogue I/O";
  box.packet_time = "1000";
  // Port 1 is labelled Mix and ports 2-3 are free; the existing receiver labelled Mix forces the
  // new label off "Mix".
  box.output_ports = Json{{"1", {{"ioport", {{"username", "Mix"}}}}}, {"2", {{"ioport", {{"username", ""}}}}},
                          {"3", {{"ioport", {{"username", ""}}}}}};
  box.receivers = {{u9, receiver("Mix", 1, nullptr)}};
  const StreamRecord mix{u1, sender("Mix", "239.1.1.1", "239.2.1.1", 5004, 2)};
  network::RouteDefaults d = network::route_defaults(box, mix);
  // The default label has the form "Mix 2", not unique_label's "Mix (2)", and value_checks::label
  // returns nothing for it.
  EXPECT_EQ(d.label, "Mix 2");
  EXPECT_FALSE(value_checks::label(d.label, "the receiver's label")) << "a default the checks accept";
  // The width comes from the sender's two channels, and the start port is the first free block of
  // two outputs, ports 2-3.
  EXPECT_EQ(d.width, 2);
  EXPECT_TRUE(d.ports_numbered);
  EXPECT_EQ(d.start_port, 2);
  EXPECT_EQ(d.link_offset, 20000);

  // With these types the defaults change: Zephon Core at packet time "1000" gets no numbered ports
  // and offset 2000, and Tolva-X Core at "250" gets 4000.
  DeviceReading core = box;
  core.type = "Zephon Core";
  core.packet_time = "1000";
  d = network::route_defaults(core, mix);
  EXPECT_FALSE(d.ports_numbered);
  EXPECT_EQ(d.start_port, std::nullopt);
  EXPECT_EQ(d.link_offset, 2000);
  core.type = "Tolva-X Core";
  core.packet_time = "250";
  EXPECT_EQ(network::route_defaults(core, mix).link_offset, 4000);
}

TEST(NetworkScan, ExpandRange) {
  // A /28 holds 16 addresses; the network and broadcast addresses are dropped, leaving .1 to .14.
  auto r = network::expand_range("10.1.2.0/28");
  ASSERT_EQ(r.size(), 14u);
  EXPECT_EQ(r.front(), "10.1.2.1");
  EXPECT_EQ(r.back(), "10.1.2.14");
  EXPECT_EQ(network::expand_range("10.1.2.77/24").size(), 254u) << "host bits are ignored";
  // A /20 gives 4096 - 2 = 4094 hosts.
  EXPECT_EQ(network::expand_range("10.1.0.0/20").size(), 4094u);
  // Surrounding spaces are trimmed, and /32 and /31 keep every address because they have no
  // network or broadcast address to drop.
  EXPECT_EQ(network::expand_range(" 10.1.2.3/32 "), std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(network::expand_range("10.1.2.2/31"), (std::vector<std::string>{"10.1.2.2", "10.1.2.3"}));
  // A dash range is inclusive and runs across the octet boundary from .255 to .0.
  EXPECT_EQ(network::expand_range("10.1.2.250-10.1.3.1"),
            (std::vector<std::string>{"10.1.2.250", "10.1.2.251", "10.1.2.252", "10.1.2.253", "10.1.2.254",
                                      "10.1.2.255", "10.1.3.0", "10.1.3.1"}));
  EXPECT_EQ(network::expand_range("10.0.0.1-10.0.16.0").size(), 4096u);
  // Each input below is refused with std::invalid_argument, including reversed bounds, a
  // leading-zero octet, an octet of 256 and an empty string.
  for (const char* bad : {"10.1.2.0/19", "10.1.2.0/33", "10.1.2.0/", "10.1.2/24", "10.1.2.0/2x", "10.0.0.1-10.0.16.1",
                          "10.0.0.9-10.0.0.1", "10.0.0.1-", "", "hello", "10.0.0.01-10.0.0.2", "256.0.0.1/24"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(network::expand_range(bad), std::invalid_argument);
  }
}

TEST(NetworkScan, EntryForAFoundDevice) {
  // The list already holds a host-name entry and a type-plus-address entry with its (2).
  const DeviceList list = {{"M0002-1-pri.local", "127.0.0.2"}, {"Plexo I/O 10.0.0.9", "127.0.0.3"},
                           {"Plexo I/O 10.0.0.9 (2)", "127.0.0.4"}};
  // A device that reports a host name is entered under it with its scanned address.
  EXPECT_EQ(network::entry_for({"10.0.0.5", "KM7140", "Plexo I/O", "M0005-1-pri.local", false}, list),
            (DeviceEntry{"M0005-1-pri.local", "10.0.0.5"}));
  // A clash with a listed name adds " (2)".
  EXPECT_EQ(network::entry_for({"10.0.0.6", "KM7140", "Plexo I/O", "M0002-1-pri.local", false}, list),
            (DeviceEntry{"M0002-1-pri.local (2)", "10.0.0.6"}));
  // Without a host name the entry is the type and address, and it takes (3) because the plain name
  // and (2) are both listed.
  EXPECT_EQ(network::entry_for({"10.0.0.9", "KM7140", "Plexo I/O", "", false}, list),
            (DeviceEntry{"Plexo I/O 10.0.0.9 (3)", "10.0.0.9"}));
}

TEST(NetworkReading, StateTexts) {
  DeviceReading r;
  // A default-constructed reading has no state and shows as empty text.
  EXPECT_EQ(network::state_text(r), "");
  r.state = DeviceState::online;
  EXPECT_EQ(network::state_text(r), "online");
  r.state = DeviceState::no_answer;
  EXPECT_EQ(network::state_text(r), "no answer");
  r.state = DeviceState::not_morvek;
  EXPECT_EQ(network::state_text(r), "not a Morvek device");
  r.state = DeviceState::error;
  r.error_status = 503;
  // The error text carries the stored status number.
  EXPECT_EQ(network::state_text(r), "error 503");
}

}  // namespace
