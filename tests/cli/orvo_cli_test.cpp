// The real `orvo` binary against morvek-sim on loopback: every command's main path and
// its error paths, --json read back, presets between devices, and the SSH password.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/orvo_module.h"
#include "client/ssh_access.h"
#include "cli_bench.h"
#include "orvo_run.h"
#include "sim_process.h"

using orvo_cli_test::OrvoProcess;
using orvo_cli_test::RunOptions;
using orvo_cli_test::RunResult;
using orvo_cli_test::run_orvo;
using orvo_test::SimProcess;
using orvo_test::TempDir;
using Json = nlohmann::ordered_json;

namespace {

using orvo_cli_test::Bench;
using orvo_cli_test::contains;
using orvo_cli_test::sender_args;
using orvo_cli_test::silent_address;
using orvo_cli_test::with;

}  // namespace

TEST(OrvoCli, HelpExplainsEveryCommand) {
  RunResult help = run_orvo({"--help"}, {});
  EXPECT_EQ(help.status, 0);
  for (const char* command : {"status", "info", "senders", "receivers", "show", "sdp", "create-sender",
                              "create-receiver", "update", "remove", "remove-all", "set", "log", "firmware",
                              "reboot", "export", "import", "watch", "events", "--json", "--devices"}) {
    EXPECT_TRUE(contains(help.out, command)) << command;
  }
  RunResult sub = run_orvo({"create-receiver", "--help"}, {});
  EXPECT_EQ(sub.status, 0);
  for (const char* option : {"--from", "--sdp", "--manual", "--no-sender", "--link-offset", "--ssm"}) {
    EXPECT_TRUE(contains(sub.out, option)) << option;
  }
}

// Wrong usage ends with status 2, a reason on stderr and nothing on stdout; none of it
// writes to the device.
TEST(OrvoCli, WrongUsageIsRefusedWithStatusTwo) {
  Bench b({{"TolvaX Analogue", {}, ""}});
  const std::string addr = b.sim.address(0);
  b.write_devices(Json::array({{"dev0", addr}, {"twin", addr}, {"twin", silent_address()}, {"Desk 1", addr}}));
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"status", "--bogus"}, "--bogus"},
      {{"frobnicate"}, "subcommand"},
      {{"senders"}, "DEVICE"},
      {{"senders", "nobody"}, "unknown device 'nobody'"},
      {{"senders", "desk"}, "Desk 1"},  // a near name is offered as a candidate
      {{"senders", "twin"}, "ambiguous"},
      {{"info", "dev0", "everything"}, "everything"},
      {{"remove-all", "dev0", "senders"}, "--yes"},  // stdin is not a terminal
      {{"reboot", "dev0"}, "--yes"},
      {with({"create-sender", "dev0", "--label", "A"}, sender_args), "--start-port"},
      {with({"create-sender", "dev0", "--label", "A", "--start-port", "1", "--nics", "2/3"}, sender_args), "--nics"},
      {{"create-receiver", "dev0", "--label", "R", "--start-port", "1"}, "exactly one of"},
      {{"set", "dev0"}, "nothing to set"},
      {{"set", "dev0", "--sync-interval", "3 weeks"}, "not an interval"},
      {{"set", "dev0", "--address", "0=10.0.0.1"}, "no NIC 0"},
      {{"set", "dev0", "--address", "5=10.0.0.300"}, "invalid data"},
      {{"update", "dev0", "x", "Colour", "red"}, ""},
      {{"--port", "0", "status"}, "--port"},
      {{"--devices", "elsewhere.json", "senders", "dev0"}, "elsewhere.json does not exist"},
  };
  for (const Case& c : cases) {
    RunResult r = b.run(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << shown << " -> " << r.err;
  }
  // The ambiguous name lists both candidates with their addresses.
  RunResult twin = b.run({"senders", "twin"});
  EXPECT_EQ(std::count(twin.err.begin(), twin.err.end(), '\n'), 3) << twin.err;
  EXPECT_TRUE(b.writes(0).empty());
}

// Status of the whole list at once; an unreachable device is a row, not an abort.
TEST(OrvoCli, StatusOfTheWholeList) {
  Bench b({{"KM7140", {}, ""}, {"TolvaX Core", {}, ""}});
  const std::string gone = silent_address();
  b.write_devices(Json::array({{"plexo", b.sim.address(0)}, {"core", b.sim.address(1)}, {"gone", gone}}));
  b.sim.patch_state("/senders", Json::object());  // an empty collection answers {}
  RunResult r = b.run({"--json", "status"});
  EXPECT_EQ(r.status, 1) << r.err;  // one device failed
  Json doc = r.json();
  ASSERT_EQ(doc["devices"].size(), 3u);
  Json plexo = doc["devices"][0], core = doc["devices"][1], missing = doc["devices"][2];
  EXPECT_EQ(plexo["device"]["name"], "plexo");
  EXPECT_EQ(plexo["reachable"], true);
  EXPECT_EQ(plexo["type"], "Plexo I/O");
  EXPECT_EQ(plexo["model"], "KM7140");
  Json hw = b.tree(0)["hardware"];
  EXPECT_EQ(plexo["hostname"], hw["hid"].get<std::string>() + "-" + orvo_module::value_text(hw["slot"]) +
                                   (hw["primary"].get<bool>() ? "-pri.local" : "-sec.local"));
  Json ptp = b.tree(0)["sync"]["ptp"]["status"];
  EXPECT_EQ(plexo["ptp_status"], Json::array({orvo_module::value_text(ptp[0]), orvo_module::value_text(ptp[1])}));
  EXPECT_EQ(core["type"], "Tolva-X Core");
  EXPECT_EQ(missing["reachable"], false);
  EXPECT_EQ(missing["device"]["address"], gone);

  // Text: one row per device; only the named ones when named.
  RunResult text = b.run({"status", "core", b.sim.address(0)});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(contains(text.out, "Tolva-X Core"));
  EXPECT_TRUE(contains(text.out, "Plexo I/O"));
  EXPECT_FALSE(contains(text.out, gone));
  RunResult down = b.run({"status", "gone"});
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(contains(down.out, "no answer"));
}

// Devices that take a connection and never answer each cost one time-out; asked in
// parallel, three of them take about one time-out in all, not three.
TEST(OrvoCli, StatusWaitsForTheSlowestDeviceOnly) {
  Bench b({{"KM7140", {}, ""}, {"TolvaX Core", {"hang"}, ""}, {"KM7140", {"hang"}, ""}, {"Voxa Panel", {}, ""},
           {"KM7140", {"hang"}, ""}, {"TolvaX Analogue", {}, ""}});
  auto start = std::chrono::steady_clock::now();
  RunResult r = b.run({"--json", "status"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  Json rows = r.json()["devices"];
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool hangs = i == 1 || i == 2 || i == 4;
    EXPECT_EQ(rows[i]["reachable"], !hangs) << i;
  }
  EXPECT_EQ(rows[3]["type"], "Voxa Panel");
  // One time-out is 10 s without data; one after the other would take 30 s.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(OrvoCli, InformationViews) {
  Bench b({{"KM7140", {}, ""}});
  RunResult hw = b.run({"info", "dev0", "hardware"});
  EXPECT_EQ(hw.status, 0) << hw.err;
  EXPECT_EQ(hw.out.rfind("HARDWARE INFO:\n[\n   \"description: ", 0), 0u) << hw.out;
  RunResult ptp = b.run({"info", "dev0", "ptp"});
  EXPECT_EQ(ptp.out.rfind("PTP INFO:\n[", 0), 0u) << ptp.out;
  RunResult ports = b.run({"--json", "info", "dev0", "ports"});
  EXPECT_EQ(ports.status, 0);
  Json doc = ports.json();
  Json inputs = b.tree(0)["input"];
  ASSERT_TRUE(inputs.is_object());
  EXPECT_EQ(doc["inputs"].size(), inputs.size());
  const std::string first = inputs.begin().key();
  EXPECT_EQ(doc["inputs"][first], orvo_module::port_types.at(inputs[first]["ioport"]["type"].get<std::size_t>()));
  RunResult down = b.run({"info", silent_address(), "ptp"});
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(contains(down.err, "could not be reached"));
}

// A sender's life: created with the form's defaults, listed, shown, its SDP, updated, removed.
TEST(OrvoCli, SenderCommands) {
  Bench b({{"KM7140", {}, ""}});
  RunResult made = b.run(with({"--json", "create-sender", "dev0", "--label", "Mic 1", "--start-port", "17",
                               "--nics", "2/3", "--packet-time", "250"},
                              sender_args));
  ASSERT_EQ(made.status, 0) << made.err;
  Json created = made.json();
  const std::string uuid = created["uuid"];
  Json record = b.stream_by_label(0, "senders", "Mic 1");
  EXPECT_EQ(record["ports"], Json::array({17, 18, 19, 20, 21, 22, 23, 24}));  // width 8 by default
  EXPECT_EQ(record["nics"], Json::array({2, 3}));
  EXPECT_EQ(record["ptime"], 250);
  EXPECT_EQ(record["ttl"], 64);  // the form's TTL, not the client's
  EXPECT_EQ(record["dscp"], 34);
  EXPECT_EQ(record["codec"], "L24");
  EXPECT_EQ(record["transportips"], Json::array({"239.10.0.1", "239.20.0.1"}));

  RunResult list = b.run({"--json", "senders", "dev0"});
  EXPECT_EQ(list.json()["senders"], Json::array({Json{{"label", "Mic 1"}, {"uuid", uuid}}}));
  RunResult text_list = b.run({"senders", "dev0"});
  EXPECT_EQ(text_list.out, "Mic 1: " + uuid + "\n");

  RunResult show = b.run({"show", "dev0", "Mic 1"});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(std::count(show.out.begin(), show.out.end(), '\n'), 16);
  RunResult show_json = b.run({"--json", "show", "dev0", uuid});
  EXPECT_EQ(show_json.json()["record"]["username"], "Mic 1");

  RunResult sdp = b.run({"sdp", "dev0", "Mic 1"});
  EXPECT_EQ(sdp.status, 0);
  orvo_module::HttpSession http;
  EXPECT_EQ(sdp.out, orvo_module::get_sdp(b.sim.address(0), http, uuid, b.sim.port(0)));  // as is
  EXPECT_TRUE(contains(sdp.out, "a=mid:primary"));

  RunResult update = b.run({"update", "dev0", "Mic 1", "secondary transport ip", "239.20.0.9"});
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(b.stream_by_label(0, "senders", "Mic 1")["transportips"], Json::array({"239.10.0.1", "239.20.0.9"}));
  RunResult refused = b.run({"update", "dev0", "Mic 1", "TTL", "many"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(contains(refused.err, "'many' is not a whole number")) << refused.err;

  RunResult removed = b.run({"remove", "dev0", uuid});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Sender removed: " + uuid + "\n");
  EXPECT_TRUE(b.labels(0, "senders").empty());
}

// A removal frees the stream's ports: the same sender or receiver can be made on them
// again, and they stay listed, unassigned, in between.
TEST(OrvoCli, FreedPortsTakeANewStream) {
  Bench b({{"KM7140", {}, ""}});  // 32 inputs, 28 outputs
  const struct {
    std::vector<std::string> create;
    const char* table;
    const char* port;
  } cases[] = {
      {with({"create-sender", "dev0", "--label", "A", "--start-port", "1", "--width", "2"}, sender_args), "input", "1"},
      {{"create-receiver", "dev0", "--label", "B", "--start-port", "27", "--width", "2", "--no-sender"}, "output",
       "28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.create[2]);
    const std::string label = c.create[3];
    for (int round = 0; round < 2; ++round) {
      RunResult made = b.run(c.create);
      ASSERT_EQ(made.status, 0) << "round " << round << ": " << made.err;
      EXPECT_EQ(b.tree(0)[c.table][c.port]["ioport"]["username"], label);
      RunResult removed = b.run({"remove", "dev0", label});
      ASSERT_EQ(removed.status, 0) << removed.err;
      const Json port = b.tree(0)[c.table][c.port];
      EXPECT_EQ(port["ioport"]["username"], "") << "the port stays listed, unassigned";
      EXPECT_TRUE(port["ioport"].contains("type"));
    }
  }
}

// Refusals of a creation with the form's message: its own (status 2, nothing sent) or the
// device's (status 1).
TEST(OrvoCli, SenderCreationRefusals) {
  Bench b({{"TolvaX Core", {}, ""}});
  ASSERT_EQ(b.run(with({"create-sender", "dev0", "--label", "Mic 1"}, sender_args)).status, 0);
  struct Case {
    std::string label;
    int status;
    const char* says;
  } cases[] = {
      {"Mic 1", 2, "The source 'Mic 1' already exists"},
      {"Mic/2", 2, "The following characters are not allowed: ~!*()\\/'\"[]|"},
      {std::string(40, 'x'), 1, "Error"},  // the device refuses labels over 31 characters
  };
  for (const Case& c : cases) {
    RunResult r = b.run(with({"create-sender", "dev0", "--label", c.label}, sender_args));
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_TRUE(contains(r.err, c.says)) << c.label << " -> " << r.err;
  }
  EXPECT_EQ(b.labels(0, "senders"), std::vector<std::string>{"Mic 1"});
  // A core's sender names no port numbers.
  EXPECT_EQ(b.stream_by_label(0, "senders", "Mic 1")["ports"], Json(std::vector<int>(8, -1)));
  RunResult missing = b.run({"show", "dev0", "Mic 9"});
  EXPECT_EQ(missing.status, 2);
  RunResult down = b.run(with({"create-sender", silent_address(), "--label", "X"}, sender_args));
  EXPECT_EQ(down.status, 1);
}

// Receivers from each kind of sender.
TEST(OrvoCli, ReceiverCommands) {
  Bench b({{"KM7140", {}, ""}, {"TolvaX Analogue", {}, ""}});
  ASSERT_EQ(b.run(with({"create-sender", "dev1", "--label", "Desk", "--start-port", "1"}, sender_args)).status, 0);
  Json sender = b.stream_by_label(1, "senders", "Desk");

  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::function<void(const Json&)> check;
  } cases[] = {
      {{"--from", "dev1:Desk"}, "",
       [&](const Json& r) {
         EXPECT_EQ(r["sender"]["protocol"], "morvek_hca");
         std::string url = r["sender"]["url"];
         EXPECT_EQ(url.substr(url.rfind('/') + 1).size(), 36u);
       }},
      {{"--sdp", "-"}, "", [&](const Json& r) {
         EXPECT_EQ(r["sender"]["transportips"], Json::array({"239.10.0.1", "239.20.0.1"}));
         EXPECT_EQ(r["sender"]["udpports"], Json::array({5004, 5006}));
       }},
      {{"--manual", "--sender-ip1", "239.1.1.1", "--sender-ip2", "239.1.1.2", "--sender-udp1", "700", "--sender-udp2",
        "702", "--sender-width", "8"},
       "",
       [&](const Json& r) {
         EXPECT_EQ(r["sender"]["udpports"], Json::array({700, 702}));
         EXPECT_EQ(r["sender"]["ptime"], 125);  // a Plexo I/O starts the manual sender at 125
       }},
      {{"--no-sender"}, "", [&](const Json& r) { EXPECT_TRUE(r["sender"].is_null()); }},
  };
  RunResult sdp = b.run({"sdp", "dev1", "Desk"});
  cases[1].input = sdp.out;
  int n = 0;
  for (Case& c : cases) {
    const std::string label = "R" + std::to_string(n++);
    RunResult r = b.run(with({"create-receiver", "dev0", "--label", label, "--start-port", "9", "--width", "2",
                              "--nics", "2/3"},
                             c.args),
                        c.input);
    ASSERT_EQ(r.status, 0) << label << ": " << r.err;
    Json record = b.stream_by_label(0, "receivers", label);
    EXPECT_EQ(record["ports"], Json::array({Json::array({9}), Json::array({10})})) << label;
    EXPECT_EQ(record["nics"], Json::array({2, 3})) << label;
    c.check(record);
  }
  // The sender reference names the sending device's sender.
  Json ref = b.stream_by_label(0, "receivers", "R0");
  EXPECT_TRUE(contains(ref["sender"]["url"].get<std::string>(), "/morvek/senders/"));

  RunResult same = b.run({"create-receiver", "dev1", "--label", "Loop", "--start-port", "1", "--from", "dev1:Desk"});
  EXPECT_EQ(same.status, 2);
  EXPECT_TRUE(contains(same.err, "Cannot use a source from the same device!"));
  RunResult unknown = b.run({"create-receiver", "dev0", "--label", "X", "--start-port", "1", "--from", "dev1:Nope"});
  EXPECT_EQ(unknown.status, 2);
  RunResult bad_manual = b.run({"create-receiver", "dev0", "--label", "X", "--start-port", "1", "--manual"});
  EXPECT_EQ(bad_manual.status, 2);
  EXPECT_TRUE(contains(bad_manual.err, "the manual sender lacks --sender-ip1")) << bad_manual.err;

  // Remove all, confirmed with --yes.
  RunResult all = b.run({"remove-all", "dev0", "receivers", "--yes"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(all.out.ends_with("All receivers removed!\n")) << all.out;
  for (const char* label : {"R0", "R1", "R2", "R3"}) {
    EXPECT_TRUE(contains(all.out, std::string("Receiver removed: ") + label + " (")) << all.out;
  }
  EXPECT_TRUE(b.labels(0, "receivers").empty());
}

// Settings writes in the window's forms and order.
TEST(OrvoCli, SetWritesSettings) {
  Bench b({{"TolvaX Analogue", {}, ""}, {"Voxa Panel", {}, ""}});
  RunResult r = b.run({"set", "dev0", "--packet-time", "250", "--operating-level", "24 dBu", "--domain", "7",
                       "--sync-interval", "125ms", "--announce-interval2", "2s", "--slave-only", "true"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json hw = b.tree(0)["hardware"];
  EXPECT_EQ(hw["packettime"], 250);
  EXPECT_EQ(hw["operatinglevel"], 240);
  Json ptp = b.tree(0)["sync"]["ptp"];
  EXPECT_EQ(ptp["domain"], 7);
  EXPECT_EQ(ptp["syncinterval"][0], -3);
  EXPECT_EQ(ptp["announceinterval"][1], 1);
  EXPECT_EQ(ptp["slaveonly"], true);
  std::vector<std::string> paths;
  for (const auto& w : b.writes(0)) paths.push_back(w.path + " " + w.body);
  ASSERT_EQ(paths.size(), 1u + 3u + 10u);
  EXPECT_EQ(paths[0], "/morvek/hardware/packettime 250");
  EXPECT_EQ(paths[4], "/morvek/sync/ptp/domain 7");
  EXPECT_EQ(paths[7], "/morvek/sync/ptp/slaveonly true");

  // A Voxa Panel: the first interface's PTP values only, and no global packet time.
  RunResult vp = b.run({"set", "dev1", "--announce-timeout", "5"});
  EXPECT_EQ(vp.status, 0) << vp.err;
  auto vp_writes = b.writes(1);
  EXPECT_EQ(vp_writes.size(), 7u);
  for (const auto& w : vp_writes) EXPECT_FALSE(w.path.ends_with("/1")) << w.path;
  EXPECT_EQ(b.run({"set", "dev1", "--packet-time", "125"}).status, 2);
  EXPECT_EQ(b.run({"set", "dev1", "--sync-interval2", "1s"}).status, 2);
  RunResult refused = b.run({"set", "dev0", "--announce-timeout", "99999999999999999999"});
  EXPECT_EQ(refused.status, 2);
}

// Interface addresses on a Plexo I/O: the address through which the tool reaches the
// device is written last.
TEST(OrvoCli, SetInterfacesHoldsBackTheAddressInUse) {
  Bench b({{"KM7140", {}, ""}});
  const std::string addr = b.sim.address(0);
  Json nics = b.tree(0)["hardware"]["nics"];
  ASSERT_EQ(nics["0"]["address"], addr);
  RunResult r = b.run({"set", "dev0", "--address", "0=10.9.0.10", "--gateway", "3=10.9.3.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto writes = b.writes(0);
  ASSERT_EQ(writes.size(), 12u);
  EXPECT_EQ(writes.back().path, "/morvek/hardware/nics/0/address");
  EXPECT_EQ(writes.back().body, "\"10.9.0.10\"");
  EXPECT_EQ(writes[0].path, "/morvek/hardware/nics/0/netmask");
  EXPECT_EQ(writes[10].path, "/morvek/hardware/nics/3/gateway");
  EXPECT_EQ(writes[10].body, "\"10.9.3.1\"");
  // Values not given went back unchanged.
  EXPECT_EQ(writes[2].body, "\"" + nics["1"]["address"].get<std::string>() + "\"");
}

// Export from one device, import into one of the same type and one of another type; the
// target's records then match. A dry run sends no write; a broken preset nothing at all.
TEST(OrvoCli, PresetsCopyOneDeviceToAnother) {
  Bench b({{"KM7140", {}, ""}, {"KM7140", {}, ""}, {"TolvaX Analogue", {}, ""}});
  ASSERT_EQ(b.run(with({"create-sender", "dev0", "--label", "Out A", "--start-port", "5", "--nics", "2/3",
                        "--packet-time", "1000", "--codec", "Morvek32"},
                       sender_args))
                .status,
            0);
  ASSERT_EQ(b.run({"create-receiver", "dev0", "--label", "In B", "--start-port", "3", "--width", "4",
                   "--no-sender"})
                .status,
            0);
  ASSERT_EQ(b.run({"create-receiver", "dev0", "--label", "In C", "--start-port", "7", "--width", "2", "--manual",
                   "--sender-ip1", "239.1.1.1", "--sender-ip2", "239.1.1.2", "--sender-udp1", "700",
                   "--sender-udp2", "702", "--sender-width", "2", "--sender-ptime", "1000"})
                .status,
            0);
  ASSERT_EQ(b.run({"set", "dev0", "--domain", "42", "--mic-headroom", "30"}).status, 0);
  // The target already has a receiver "In B": it is skipped, not replaced.
  ASSERT_EQ(b.run({"create-receiver", "dev1", "--label", "In B", "--start-port", "1", "--no-sender"}).status, 0);

  RunResult exported = b.run({"export", "dev0", "-o", "plexo.json"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  Json preset = Json::parse(orvo_cli_test::read_file(b.dir.path() / "plexo.json"));
  EXPECT_EQ(preset["format"], "orvo-preset");
  EXPECT_EQ(preset["version"], 1);
  EXPECT_EQ(preset["device"]["type"], "Plexo I/O");
  EXPECT_EQ(preset["senders"].size(), 1u);
  EXPECT_EQ(preset["receivers"].size(), 2u);

  // Dry run: the plan, and no request but reads.
  const std::size_t before = b.sim.requests_to(1).size();
  RunResult dry = b.run({"--json", "import", "dev1", "plexo.json", "--dry-run", "--with-interfaces"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(b.writes(1, before).empty());
  Json plan = dry.json()["items"];
  auto item = [&](const Json& items, const std::string& name) {
    for (const Json& i : items) {
      if (i["name"] == name) return i;
    }
    ADD_FAILURE() << "no plan item " << name;
    return Json();
  };
  EXPECT_EQ(item(plan, "Out A")["plan"], "create");
  EXPECT_EQ(item(plan, "In B")["plan"], "skip");
  EXPECT_EQ(item(plan, "In C")["plan"], "create");

  // Same type.
  RunResult same = b.run({"import", "dev1", "plexo.json"});
  ASSERT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_TRUE(contains(same.out, "created"));
  EXPECT_TRUE(contains(same.out, "skipped"));
  for (const char* key : {"ports", "nics", "transportips", "udpports", "codec", "ptime", "dscp", "ttl", "payloadtype"}) {
    EXPECT_EQ(b.stream_by_label(1, "senders", "Out A")[key], b.stream_by_label(0, "senders", "Out A")[key]) << key;
  }
  for (const char* key : {"ports", "nics", "linkoffset", "samplerate", "sender"}) {
    EXPECT_EQ(b.stream_by_label(1, "receivers", "In C")[key], b.stream_by_label(0, "receivers", "In C")[key]) << key;
  }
  EXPECT_EQ(b.tree(1)["sync"]["ptp"]["domain"], 42);
  EXPECT_EQ(b.tree(1)["hardware"]["micheadroom"], b.tree(0)["hardware"]["micheadroom"]);
  // Interfaces stay as they were without --with-interfaces.
  EXPECT_NE(b.tree(1)["hardware"]["nics"]["1"]["address"], b.tree(0)["hardware"]["nics"]["1"]["address"]);

  // Another type: refused without --force, then ports and NICs worked out for it.
  RunResult other = b.run({"import", "dev2", "plexo.json"});
  EXPECT_EQ(other.status, 2);
  EXPECT_TRUE(contains(other.err, "--force"));
  EXPECT_TRUE(b.writes(2).empty());
  RunResult forced = b.run({"import", "dev2", "plexo.json", "--force", "--with-interfaces"});
  ASSERT_EQ(forced.status, 0) << forced.out << forced.err;
  // The preset's first two interfaces, in order, on the analogue I/O's NICs 5 and 6.
  for (const auto& [from, to] : {std::pair{"0", "5"}, std::pair{"1", "6"}}) {
    for (const char* key : {"address", "netmask", "gateway"}) {
      EXPECT_EQ(b.tree(2)["hardware"]["nics"][to][key], b.tree(0)["hardware"]["nics"][from][key]) << to << key;
    }
  }
  Json a = b.stream_by_label(2, "senders", "Out A");
  EXPECT_EQ(a["ports"], Json::array({5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(a["nics"], Json::array({5, 6}));  // an analogue I/O's NIC pair
  EXPECT_EQ(a["codec"], "Morvek32");
  EXPECT_EQ(a["transportips"], b.stream_by_label(0, "senders", "Out A")["transportips"]);
  Json c = b.stream_by_label(2, "receivers", "In C");
  EXPECT_EQ(c["ports"], Json::array({Json::array({7}), Json::array({8})}));
  EXPECT_EQ(c["sender"], b.stream_by_label(0, "receivers", "In C")["sender"]);
  EXPECT_EQ(b.labels(2, "receivers"), (std::vector<std::string>{"In B", "In C"}));

  // With --replace the stream the target had under a preset label is made again from the preset.
  RunResult replaced = b.run({"import", "dev1", "plexo.json", "--replace"});
  ASSERT_EQ(replaced.status, 0) << replaced.out << replaced.err;
  EXPECT_EQ(b.labels(1, "receivers"), (std::vector<std::string>{"In B", "In C"}));
  EXPECT_EQ(b.stream_by_label(1, "receivers", "In B")["ports"], b.stream_by_label(0, "receivers", "In B")["ports"]);

  // Files that are not presets are refused before anything is sent.
  const std::size_t quiet = b.sim.requests_to(1).size();
  struct Bad {
    std::string text;
    const char* says;
  } bad[] = {
      {"{not json", "not JSON"},
      {R"({"format": "something else"})", "format"},
      {R"({"format": "orvo-preset", "version": 2})", "version 2"},
  };
  Json broken = preset;
  broken["senders"][0]["label"] = "Out/A";
  Json no_ports = preset;
  no_ports["receivers"][0].erase("ports");
  for (const Bad& x : bad) {
    b.dir.write("bad.json", x.text);
    RunResult r = b.run({"import", "dev1", "bad.json"});
    EXPECT_EQ(r.status, 2) << x.text;
    EXPECT_TRUE(contains(r.err, x.says)) << x.text << " -> " << r.err;
  }
  for (const Json& doc : {broken, no_ports}) {
    b.dir.write("bad.json", doc.dump());
    RunResult r = b.run({"import", "dev1", "bad.json"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, "not a valid preset")) << r.err;
  }
  EXPECT_EQ(b.sim.requests_to(1).size(), quiet);
}

// One failing item does not stop the rest, and the status says something failed.
TEST(OrvoCli, ImportCarriesOnAfterAFailure) {
  Bench b({{"TolvaX Analogue", {}, ""}, {"TolvaX Analogue", {}, ""}});
  ASSERT_EQ(b.run(with({"create-sender", "dev0", "--label", "A", "--start-port", "1"}, sender_args)).status, 0);
  ASSERT_EQ(b.run(with({"create-sender", "dev0", "--label", "B", "--start-port", "9"}, sender_args)).status, 0);
  RunResult exported = b.run({"export", "dev0"});
  ASSERT_EQ(exported.status, 0);
  Json preset = exported.json();
  preset["senders"][0]["label"] = std::string(40, 'L');  // the device refuses it
  b.dir.write("p.json", preset.dump());
  RunResult r = b.run({"--json", "import", "dev1", "p.json"});
  EXPECT_EQ(r.status, 1);
  Json items = r.json()["items"];
  int failed = 0, created = 0;
  for (const Json& i : items) {
    failed += i["result"] == "failed";
    created += i["result"] == "created";
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(b.labels(1, "senders"), std::vector<std::string>{"B"});
}

namespace {

const char* kPassword = "Zq8-orvo-cli-Secret!";

// A TCP listener on a loopback address that accepts and never says a word.
class MuteListener {
 public:
  MuteListener() : address(orvo_test::random_loopback_address()) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~MuteListener() {
    if (client_ >= 0) close(client_);
    close(fd_);
  }
  // Waits (bounded) until a client has connected.
  bool accepted(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      client_ = accept(fd_, nullptr, nullptr);
      if (client_ >= 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string address;
  int port = 0;

 private:
  int fd_ = -1;
  int client_ = -1;
};

std::string proc_file(const std::string& path) {
  std::string text = orvo_cli_test::read_file(path);
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

}  // namespace

// Log and build information over SSH, with the password from the environment; it never
// shows up in the output or in any file the tool keeps.
TEST(OrvoCli, SshReadsKeepThePasswordSecret) {
  SimProcess::Options options;
  options.ssh_password = kPassword;
  Bench b({{"KM7140", {}, ""}}, options);
  const std::string ssh_port = std::to_string(b.sim.ssh_port(0));
  const std::map<std::string, std::string> env{{"ORVO_SSH_PASSWORD", kPassword}};

  RunResult log = b.run({"--ssh-port", ssh_port, "log", "dev0", "--lines", "20"}, "", env);
  EXPECT_EQ(log.status, 0) << log.err;
  EXPECT_FALSE(log.out.empty());
  RunResult fw = b.run({"--json", "--ssh-port", ssh_port, "firmware", "dev0"}, "", env);
  EXPECT_EQ(fw.status, 0) << fw.err;
  const Json firmware = fw.json();
  EXPECT_FALSE(firmware["lines"].empty());
  EXPECT_TRUE(firmware["source_file"].get<std::string>().starts_with("/etc/")) << firmware;
  RunResult wrong = b.run({"--ssh-port", ssh_port, "firmware", "dev0"}, "", {{"ORVO_SSH_PASSWORD", "not it"}});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(contains(wrong.err, "SSH connection failed, please try again")) << wrong.err;
  RunResult none = b.run({"--ssh-port", ssh_port, "log", "dev0"});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(contains(none.err, "ORVO_SSH_PASSWORD"));
  RunResult reboot = b.run({"--ssh-port", ssh_port, "reboot", "dev0", "--yes"}, "", env);
  EXPECT_EQ(reboot.status, 0) << reboot.err;

  EXPECT_TRUE(std::filesystem::exists(b.dir.path() / "known_hosts"));  // the device's key was recorded
  for (const RunResult* r : {&log, &fw, &wrong, &none, &reboot}) {
    EXPECT_FALSE(contains(r->out + r->err, kPassword));
  }
  for (const auto& [file, bytes] : orvo_cli_test::files_below(b.dir.path())) {
    EXPECT_FALSE(contains(bytes, kPassword)) << file;
  }
}

// While orvo waits on a device's SSH greeting, the password is neither on any process's
// command line nor left in orvo's environment.
TEST(OrvoCli, SshPasswordIsNotInTheProcessList) {
  // A password of this test alone: simulators of other tests take theirs as an argument.
  const std::string kPassword = "Wx5-only-in-the-environment";
  TempDir dir;
  MuteListener device;
  RunOptions o;
  o.cwd = dir.path();
  o.env = {{"ORVO_SSH_PASSWORD", kPassword}};
  OrvoProcess orvo({"--ssh-port", std::to_string(device.port), "log", device.address}, o);
  ASSERT_TRUE(device.accepted(std::chrono::seconds(20)));
  const std::string self = "/proc/" + std::to_string(orvo.pid());
  EXPECT_TRUE(contains(proc_file(self + "/cmdline"), device.address));
  EXPECT_FALSE(contains(proc_file(self + "/environ"), kPassword));
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    EXPECT_FALSE(contains(proc_file(entry.path() / "cmdline"), kPassword)) << name;
  }
}

// On a terminal: remove-all and reboot ask first, and the SSH password is asked for
// without being echoed.
TEST(OrvoCli, TerminalConfirmationAndPasswordPrompt) {
  SimProcess::Options options;
  options.ssh_password = kPassword;
  Bench b({{"TolvaX Core", {}, ""}}, options);
  ASSERT_EQ(b.run(with({"create-sender", "dev0", "--label", "Keep"}, sender_args)).status, 0);
  RunOptions o;
  o.cwd = b.dir.path();
  const std::vector<std::string> remove_all{"--port", std::to_string(b.sim.port(0)), "remove-all", "dev0", "senders"};
  const std::size_t before = b.sim.requests_to(0).size();
  RunResult no = orvo_cli_test::run_orvo_on_terminal(remove_all, o, {{"[y/N]", "n\n"}});
  EXPECT_EQ(no.status, 0) << no.out;  // a "no" is no failure
  EXPECT_TRUE(contains(no.out, "This action will remove all senders of dev0"));
  EXPECT_TRUE(b.writes(0, before).empty());
  EXPECT_EQ(b.labels(0, "senders"), std::vector<std::string>{"Keep"});
  RunResult yes = orvo_cli_test::run_orvo_on_terminal(remove_all, o, {{"[y/N]", "y\n"}});
  EXPECT_EQ(yes.status, 0) << yes.out;
  EXPECT_TRUE(contains(yes.out, "All senders removed!"));
  EXPECT_TRUE(b.labels(0, "senders").empty());

  RunResult fw = orvo_cli_test::run_orvo_on_terminal(
      {"--ssh-port", std::to_string(b.sim.ssh_port(0)), "firmware", "dev0"}, o,
      {{"SSH password for " + b.sim.address(0) + ": ", std::string(kPassword) + "\n"}});
  EXPECT_EQ(fw.status, 0) << fw.out;
  EXPECT_FALSE(contains(fw.out, kPassword));  // not echoed
  for (const auto& [file, bytes] : orvo_cli_test::files_below(b.dir.path())) {
    EXPECT_FALSE(contains(bytes, kPassword)) << file;
  }
}

// What the device refused or failed is never reported as done: each of these exits with
// status 1 and names the refusal on stderr (and in the JSON document where there is one).
TEST(OrvoCli, RefusalsAreFailuresNotSuccesses) {
  SimProcess::Options options;
  options.ssh_password = kPassword;
  Bench b({{"KM7140", {}, ""},                                          // dev0: healthy
           {"KM7140", {"status=500:POST/morvek/hardware/nics/1"}, ""},  // dev1: refuses NIC 1's writes
           {"KM7140", {"status=404:GET/morvek/senders/"}, ""},          // dev2: no stream record or SDP
           {"KM7140", {"status=503:GET/morvek/hardware", "status=503:GET/morvek/sync/ptp"}, ""},
           {"KM7140", {"no-log"}, ""},                                  // dev4: its shell has no log file
           {"KM7140", {"status=500:DELETE/morvek/input"}, ""}},         // dev5: keeps its port records
          options);
  // dev2 lists a sender (made on dev0) whose SDP it will not give.
  b.sim.make_sender(0, "Mic");
  b.sim.patch_state("/senders", b.tree(0)["senders"], 2);
  // Three senders on ports of their own, so that each bears its label on two port records.
  for (const auto& [label, port] : {std::pair{"A", "1"}, std::pair{"B", "3"}, std::pair{"C", "5"}}) {
    ASSERT_EQ(b.run(with({"create-sender", "dev5", "--label", label, "--start-port", port, "--width", "2"}, sender_args))
                  .status,
              0);
  }
  std::string uuid_a;
  const Json dev5_senders = b.tree(5)["senders"];
  for (auto it = dev5_senders.begin(); it != dev5_senders.end(); ++it) {
    if (it.value()["username"] == "A") uuid_a = it.key();
  }
  ASSERT_EQ(uuid_a.size(), 36u);
  ASSERT_EQ(b.run({"export", "dev0", "-o", "dev0.json"}).status, 0);
  const Json nics_before = b.tree(1)["hardware"]["nics"];
  const std::map<std::string, std::string> env{{"ORVO_SSH_PASSWORD", kPassword}};
  const std::string ssh_port = std::to_string(b.sim.ssh_port(4));

  auto refused_nic_one = [](const Json& refused) {
    EXPECT_EQ(refused.size(), 3u) << refused;  // address, netmask and gateway of NIC 1
    for (const Json& r : refused) {
      EXPECT_TRUE(contains(r.get<std::string>(), "/morvek/hardware/nics/1/")) << r;
      EXPECT_TRUE(contains(r.get<std::string>(), "status 500")) << r;
    }
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> err_says;
    std::function<void(const RunResult&)> check;
  } cases[] = {
      {"interface writes refused",
       {"set", "dev1", "--netmask", "1=255.255.0.0"},
       {"refused /morvek/hardware/nics/1/netmask", "status 500"},
       [](const RunResult& r) { EXPECT_TRUE(contains(r.out, "interfaces: sent, refused in part")) << r.out; }},
      {"interface writes refused, JSON",
       {"--json", "set", "dev1", "--gateway", "1=10.0.1.1"},
       {"status 500"},
       [&](const RunResult& r) {
         Json w = r.json()["writes"];
         ASSERT_EQ(w.size(), 1u);
         EXPECT_EQ(w[0]["group"], "interfaces");
         refused_nic_one(w[0]["refused"]);
       }},
      {"preset interfaces refused",
       {"--json", "import", "dev1", "dev0.json", "--with-interfaces"},
       {"interfaces", "status 500"},
       [&](const RunResult& r) {
         const Json doc = r.json();
         for (const Json& i : doc["items"]) {
           if (i["item"] == "interfaces") {
             EXPECT_EQ(i["result"], "failed");
             EXPECT_TRUE(contains(i.value("detail", ""), "/morvek/hardware/nics/1/")) << i;
           } else {
             EXPECT_NE(i["result"], "failed") << i;
           }
         }
       }},
      {"SDP answered with an error", {"sdp", "dev2", "Mic"}, {"status 404"},
       [](const RunResult& r) { EXPECT_EQ(r.out, ""); }},
      {"hardware record answered with an error", {"info", "dev3", "hardware"}, {"status 503"},
       [](const RunResult& r) { EXPECT_EQ(r.out, ""); }},
      {"PTP record answered with an error", {"--json", "info", "dev3", "ptp"}, {"status 503"},
       [](const RunResult& r) {
         // The failure's own document: a script finds one whatever happened.
         const Json doc = r.json();
         EXPECT_EQ(doc["ok"], false);
         EXPECT_TRUE(contains(doc.value("error", ""), "status 503")) << doc;
         EXPECT_EQ(r.err, "orvo: " + doc.value("error", "") + "\n");
       }},
      {"port record not removed", {"remove", "dev5", "A"}, {"port records", "status 500"},
       [&](const RunResult& r) {
         EXPECT_EQ(r.out, "Sender removed: " + uuid_a + "\n");  // the record itself is gone
         EXPECT_TRUE(contains(r.err, uuid_a)) << r.err;          // and the failure names the stream
       }},
      {"port record not removed, JSON", {"--json", "remove", "dev5", "B"}, {"port records", "status 500"},
       [](const RunResult& r) {
         Json streams = r.json()["streams"];
         ASSERT_EQ(streams.size(), 1u);
         EXPECT_EQ(streams[0]["removed"], true);
         EXPECT_TRUE(contains(streams[0].value("error", ""), "status 500")) << streams[0];
       }},
      {"port records not removed by remove-all", {"--json", "remove-all", "dev5", "senders", "--yes"},
       {"port records", "status 500"},
       [](const RunResult& r) {
         Json doc = r.json();
         EXPECT_EQ(doc["all_removed"], true);
         EXPECT_TRUE(contains(doc.value("error", ""), "status 500")) << doc;
       }},
      {"log file missing", {"--ssh-port", ssh_port, "log", "dev4"},
       {"tail: cannot open '" + ssh_access::kHcaLogPath + "'", "exit status 1"},
       [](const RunResult& r) { EXPECT_EQ(r.out, ""); }},
      {"log file missing, JSON", {"--json", "--ssh-port", ssh_port, "log", "dev4"}, {"tail: cannot open"},
       [](const RunResult& r) {
         Json doc = r.json();
         EXPECT_EQ(doc["ok"], false);
         EXPECT_EQ(doc["exit_status"], 1);
         EXPECT_FALSE(doc.contains("log"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = b.run(c.args, "", env);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (const std::string& says : c.err_says) EXPECT_TRUE(contains(r.err, says)) << says << " -> " << r.err;
    c.check(r);
  }
  // The refusals were the device's own: the import's other interface writes were all
  // sent and taken, and every stream record of dev5 is gone.
  const Json nics_after = b.tree(1)["hardware"]["nics"];
  EXPECT_EQ(nics_after["1"], nics_before["1"]);
  const Json dev0_nics = b.tree(0)["hardware"]["nics"];
  for (const char* nic : {"0", "2", "3"}) {
    for (const char* key : {"address", "netmask", "gateway"}) {
      EXPECT_EQ(nics_after[nic][key], dev0_nics[nic][key]) << nic << " " << key;
    }
  }
  EXPECT_TRUE(b.labels(5, "senders").empty());
}

// A device that takes the connection and never answers fails the command after one
// time-out (10 s without data), for a read and for a write; the two run side by side to
// keep the test short.
TEST(OrvoCli, ADeviceThatNeverAnswersFailsTheCommandInOneTimeOut) {
  Bench b({{"KM7140", {"hang:GET/morvek/senders"}, ""}, {"KM7140", {"hang:POST/morvek/hardware/nics"}, ""}});
  struct Case {
    std::vector<std::string> args;
    RunResult result;
    std::chrono::steady_clock::duration took{};
  } cases[] = {{{"senders", "dev0"}, {}, {}}, {{"set", "dev1", "--gateway", "2=10.0.2.1"}, {}, {}}};
  std::vector<std::thread> runs;
  for (Case& c : cases) {
    runs.emplace_back([&b, &c] {
      RunOptions o;
      o.limit = std::chrono::seconds(20);  // without a time-out it would wait for ever
      auto start = std::chrono::steady_clock::now();
      c.result = b.run_as(c.args, o);
      c.took = std::chrono::steady_clock::now() - start;
    });
  }
  for (std::thread& t : runs) t.join();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(c.result.status, 1) << c.result.out << c.result.err;
    EXPECT_TRUE(contains(c.result.err, "did not answer in time")) << c.result.err;
    EXPECT_TRUE(contains(c.result.err, "10 seconds")) << c.result.err;
    EXPECT_GE(c.took, std::chrono::seconds(10));
    EXPECT_LT(c.took, std::chrono::seconds(12));
  }
  // The write was the one left unanswered, and it is reported as failed, not as sent.
  EXPECT_TRUE(contains(cases[1].result.out, "interfaces: failed")) << cases[1].result.out;
  ASSERT_FALSE(b.writes(1).empty());
  EXPECT_TRUE(b.writes(1)[0].path.starts_with("/morvek/hardware/nics/"));
}

// Output that cannot be written (a full disk) fails the command: a script must not take
// a cut-off preset or SDP for the whole. The same commands succeed with a stdout that
// takes their output.
TEST(OrvoCli, OutputThatCannotBeWrittenFailsTheCommand) {
  Bench b({{"KM7140", {}, ""}});
  b.sim.make_sender(0, "Mic");
  const std::vector<std::vector<std::string>> commands = {
      {"export", "dev0"},       // one large JSON document
      {"sdp", "dev0", "Mic"},   // raw bytes
      {"senders", "dev0"},      // one short line, lost only at the flush
      {"--help"},               // text that no command writes
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    RunResult fine = b.run(args);
    EXPECT_EQ(fine.status, 0) << fine.err;
    EXPECT_FALSE(fine.out.empty());
    RunOptions o;
    o.stdout_file = "/dev/full";
    RunResult full = b.run_as(args, o);
    EXPECT_EQ(full.status, 1);
    EXPECT_TRUE(contains(full.err, "orvo: cannot write the output")) << full.err;
  }
}
