// `orvo` checks every value before it sends anything, says what failed and where, exits
// with the documented status, and writes one JSON shape; the device list from
// ORVO_DEVICES, the shell completion, and presets that keep the routes of other devices.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli_bench.h"
#include "orvo_run.h"

using orvo_cli_test::Bench;
using orvo_cli_test::contains;
using orvo_cli_test::RunOptions;
using orvo_cli_test::RunResult;
using orvo_cli_test::run_orvo;
using orvo_cli_test::sender_args;
using orvo_cli_test::silent_address;
using orvo_cli_test::with;
using Json = nlohmann::ordered_json;

namespace {

std::string shown(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += a + " ";
  return out;
}

// A label's stream UUID on a device.
std::string uuid_of(const Bench& b, std::size_t device, const std::string& direction, const std::string& label) {
  Json c = b.tree(device)[direction];
  if (c.is_object()) {
    for (auto it = c.begin(); it != c.end(); ++it) {
      if (it.value()["username"] == label) return it.key();
    }
  }
  ADD_FAILURE() << "no " << direction << " labelled " << label;
  return "";
}

const char* sdp_without_audio =
    "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=Video only\r\nt=0 0\r\nm=video 5004 RTP/AVP 96\r\n"
    "c=IN IP4 239.1.1.1/32\r\na=rtpmap:96 raw/90000\r\n";

}  // namespace

// Every value is checked before the first request that changes anything: each of these
// exits with status 2, names the rule it broke, prints nothing on stdout, and no device
// hears a write.
TEST(OrvoCliChecks, ValuesAreCheckedBeforeAnythingIsSent) {
  // dev0: a Plexo I/O (32 inputs, 28 outputs, 16 channels a stream, link offsets 250 to
  // 20000); dev1: a Tolva-X Analogue I/O.
  Bench b({{"KM7140", {}, ""}, {"TolvaX Analogue", {}, ""}});
  b.sim.make_sender(0, "Mic");
  b.sim.make_sender(0, "Mic 2", 5010);
  ASSERT_EQ(b.run({"create-receiver", "dev0", "--label", "Rx", "--start-port", "1", "--width", "2", "--no-sender"})
                .status,
            0);
  ASSERT_EQ(b.run({"export", "dev0", "-o", "good.json"}).status, 0);
  Json preset = Json::parse(orvo_cli_test::read_file(b.dir.path() / "good.json"));
  Json bad_port = preset;
  bad_port["senders"][0]["udp_ports"][0] = 70000;
  b.dir.write("bad-port.json", bad_port.dump());
  Json bad_domain = preset;
  bad_domain["settings"]["ptp"]["domain"] = 300;
  b.dir.write("bad-domain.json", bad_domain.dump());
  Json bad_ip = preset;
  bad_ip["senders"][0]["transport_ips"][1] = "300.1.1.1";
  b.dir.write("bad-ip.json", bad_ip.dump());
  Json wide = preset;  // a port list beyond the 28 outputs
  wide["receivers"][0]["ports"] = Json::array({Json::array({27}), Json::array({28}), Json::array({29})});
  wide["receivers"][0]["label"] = "Wide";
  b.dir.write("wide.json", wide.dump());
  b.dir.write("video.sdp", sdp_without_audio);
  const std::size_t before[2] = {b.sim.requests_to(0).size(), b.sim.requests_to(1).size()};

  const std::vector<std::string> rx = {"create-receiver", "dev0", "--label", "New", "--start-port", "1"};
  const std::vector<std::string> tx = {"create-sender", "dev0", "--label", "New", "--start-port", "1"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> says;
  } cases[] = {
      // update
      {{"update", "dev0", "Mic", "Label", "bad|label"}, {"illegal character", "~!*()\\/'\"[]|"}},
      {{"update", "dev0", "Mic", "Label", "Mic 2"}, {"Mic 2", "already"}},
      {{"update", "dev0", "Mic", "Codec", "mp3"}, {"mp3", "L24, Morvek32"}},
      {{"update", "dev0", "Mic", "TTL", "999"}, {"999", "1 to 255"}},
      {{"update", "dev0", "Mic", "DSCP", "64"}, {"0 to 63"}},
      {{"update", "dev0", "Mic", "Packet Time", "333"}, {"333", "125, 250, 1000"}},
      {{"update", "dev0", "Mic", "Primary UDP Port", "70000"}, {"70000", "1 to 65535"}},
      {{"update", "dev0", "Mic", "Secondary UDP Port", "abc"}, {"'abc'", "not a whole number"}},
      {{"update", "dev0", "Mic", "Primary Transport IP", "hello"}, {"'hello'", "IPv4"}},
      {{"update", "dev0", "Mic", "Transport IPs", "300.1.1.1"}, {"300.1.1.1", "IPv4"}},
      {{"update", "dev0", "Rx", "Link Offset", "999999"}, {"999999", "250 to 20000"}},
      {{"update", "dev0", "Rx", "TTL", "64"}, {"a receiver has no parameter 'TTL'"}},
      {{"update", "dev0", "Nobody", "Label", "x"}, {"not found", "'Nobody'", "dev0 (" + b.sim.address(0) + ")"}},
      {{"update", "dev0", "Nobody", "TTL", "5"}, {"Sender not found", "'Nobody'", "dev0"}},
      {{"show", "dev0", "Nobody", "--direction", "receivers"}, {"Receiver not found", "'Nobody'", "dev0"}},
      {{"remove", "dev0", "Mic", "Nobody"}, {"not found", "'Nobody'"}},
      // create-sender
      {with(tx, {"--transport-ip", "239.1.1.1", "--transport-ip2", "239.1.1.2", "--udp-port", "0", "--udp-port2",
                 "5006"}),
       {"primary UDP port", "1 to 65535"}},
      {with(tx, {"--transport-ip", "239.1.1.1", "--transport-ip2", "239.1.1.2", "--udp-port=-1", "--udp-port2",
                 "5006"}),
       {"'-1'", "1 to 65535"}},
      {with(tx, {"--transport-ip", "239.1.1.1", "--transport-ip2", "239.1.1.2", "--udp-port", "5004", "--udp-port2",
                 "70000"}),
       {"secondary UDP port", "'70000'"}},
      {with(tx, {"--transport-ip", "300.1.1.1", "--transport-ip2", "239.1.1.2", "--udp-port", "5004", "--udp-port2",
                 "5006"}),
       {"primary transport IP", "300.1.1.1"}},
      {with(with(tx, sender_args), {"--width", "17"}), {"'17'", "1 to 16 channels"}},
      {with({"create-sender", "dev0", "--label", "New", "--start-port", "30"}, sender_args),
       {"'33'", "32 input ports, 1 to 32"}},
      {with(with(tx, sender_args), {"--ttl", "999"}), {"TTL", "1 to 255"}},
      {with(with(tx, sender_args), {"--dscp", "64"}), {"DSCP", "0 to 63"}},
      {with(with(tx, sender_args), {"--payload-type", "200"}), {"payload type", "0 to 127"}},
      {with({"create-sender", "dev0", "--label", "bad|label", "--start-port", "1"}, sender_args),
       {"illegal character"}},
      {with({"create-sender", "dev0", "--label", "Mic", "--start-port", "1"}, sender_args),
       {"The source 'Mic' already exists"}},
      // create-receiver
      {with(rx, {"--manual", "--sender-ip1", "239.1.1.1"}),
       {"lacks --sender-ip2, --sender-udp1, --sender-udp2, --sender-width"}},
      {with(rx, {"--manual", "--sender-ip1", "239.1.1.1", "--sender-ip2", "239.1.1.2", "--sender-udp1", "70000",
                 "--sender-udp2", "5006", "--sender-width", "2"}),
       {"sender UDP port 1", "1 to 65535"}},
      {with(rx, {"--from", "dev0:Mic"}), {"Cannot use a source from the same device!"}},
      {with(rx, {"--from", "dev0:Nobody"}), {"Cannot use a source from the same device!"}},
      {with({"create-receiver", "dev1", "--label", "New", "--start-port", "1"}, {"--from", "dev0:Nobody"}),
       {"Sender not found", "'Nobody'", "dev0"}},
      {with(rx, {"--sdp", "video.sdp"}), {"audio"}},
      {with(rx, {"--no-sender", "--link-offset", "999999"}), {"999999", "250 to 20000"}},
      {{"create-receiver", "dev0", "--label", "New", "--start-port", "26", "--width", "4", "--no-sender"},
       {"'29'", "28 output ports"}},
      {{"create-receiver", "dev0", "--label", "Rx", "--start-port", "5", "--no-sender"},
       {"The receiver 'Rx' already exists"}},
      {{"create-receiver", "dev0", "--label", "a/b", "--start-port", "5", "--no-sender"}, {"illegal character"}},
      // set
      {{"set", "dev1", "--domain", "300"}, {"--domain", "'300'", "0 to 127"}},
      {{"set", "dev1", "--priority1=-5"}, {"--priority1", "'-5'", "0 to 255"}},
      {{"set", "dev1", "--priority2", "256"}, {"--priority2", "0 to 255"}},
      {{"set", "dev1", "--announce-timeout", "1"}, {"--announce-timeout", "2 to 255"}},
      {{"set", "dev1", "--operating-level", "17 dBu"}, {"17 dBu", "15, 18, 20, 22, 24, 28"}},
      {{"set", "dev1", "--mic-headroom", "25"}, {"25 dB", "20, 22"}},
      // presets
      {{"import", "dev1", "bad-port.json", "--force"}, {"not a valid preset", "70000", "1 to 65535"}},
      {{"import", "dev1", "bad-domain.json", "--force"}, {"not a valid preset", "300", "0 to 127"}},
      {{"import", "dev1", "bad-ip.json", "--force"}, {"not a valid preset", "300.1.1.1"}},
      {{"import", "dev0", "wide.json"}, {"receiver 'Wide'", "'29'", "28 output ports"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.args));
    RunResult r = b.run(c.args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("orvo: ", 0), 0u) << r.err;
    for (const std::string& says : c.says) EXPECT_TRUE(contains(r.err, says)) << says << " -> " << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(b.writes(0, before[0]).empty());
  EXPECT_TRUE(b.writes(1, before[1]).empty());

  // The same commands with values inside the rules go through; a number is sent as a
  // number, without the blanks it was typed with.
  RunResult fine = b.run({"update", "dev0", "Mic", "Primary UDP Port", " 6000 "});
  EXPECT_EQ(fine.status, 0) << fine.err;
  auto writes = b.writes(0, before[0]);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].body, "6000");
  EXPECT_EQ(b.stream_by_label(0, "senders", "Mic")["udpports"][0], 6000);
  EXPECT_EQ(b.run({"update", "dev0", "Rx", "link offset", "4000"}).status, 0);
  EXPECT_EQ(b.stream_by_label(0, "receivers", "Rx")["linkoffset"], 4000);
  EXPECT_EQ(b.run({"set", "dev1", "--domain", "127", "--priority1", "0"}).status, 0);
}

// A device's refusal of a creation names the request and its status; an error status
// in a read is named as such, whichever command read it.
TEST(OrvoCliChecks, RefusalsNameTheRequestAndTheStatus) {
  Bench b({{"TolvaX Core", {"status=503:PUT/morvek/senders", "status=503:PUT/morvek/receivers"}, ""},
           {"TolvaX Core", {"status=503:GET/morvek/senders"}, ""},
           {"TolvaX Core", {"status=401:GET/morvek/hardware"}, ""}});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> says;
  } cases[] = {
      {with({"create-sender", "dev0", "--label", "A"}, sender_args), 1, {"PUT /morvek/senders/", "status 503"}},
      {{"create-receiver", "dev0", "--label", "B", "--no-sender"}, 1, {"PUT /morvek/receivers/", "status 503"}},
      {{"senders", "dev1"}, 1, {"GET /morvek/senders", "status 503"}},
      {{"update", "dev1", "A", "TTL", "5"}, 1, {"status 503"}},
      {{"info", "dev2", "hardware"}, 1, {"status 401"}},
      {with({"create-sender", "dev2", "--label", "A"}, sender_args), 1, {"GET /morvek/hardware", "status 401"}},
      {{"set", "dev2", "--domain", "3"}, 1, {"status 401"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.args));
    RunResult r = b.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& says : c.says) EXPECT_TRUE(contains(r.err, says)) << says << " -> " << r.err;
  }
  RunResult json = b.run(with({"--json", "create-sender", "dev0", "--label", "A"}, sender_args));
  EXPECT_EQ(json.status, 1);
  Json doc = json.json();
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["created"], false);
  EXPECT_EQ(doc["status"], 503);
  EXPECT_EQ(doc["uuid"].get<std::string>().size(), 36u);
}

// `status` tells each device's state apart: online, no answer, not a Morvek device, or the
// HTTP status it answered with (a 401 to the hardware read is "error 401", not a record
// without a model).
TEST(OrvoCliChecks, StatusNamesEachDevicesState) {
  Bench b({{"KM7140", {}, ""},
           {"KM7140", {"status=401:GET/morvek/hardware"}, ""},
           {"KM7140", {"html=200"}, ""},
           {"KM7140", {"status=503:GET/morvek/receivers"}, ""}});
  const std::string gone = silent_address();
  b.write_devices(Json::array({{"ok", b.sim.address(0)},
                               {"locked", b.sim.address(1)},
                               {"web", b.sim.address(2)},
                               {"busy", b.sim.address(3)},
                               {"gone", gone}}));
  RunResult r = b.run({"--json", "status"});
  EXPECT_EQ(r.status, 1);
  Json rows = r.json()["devices"];
  ASSERT_EQ(rows.size(), 5u);
  const struct {
    const char* state;
    bool reachable;
    const char* error_says;
  } expected[] = {{"online", true, ""},
                  {"error 401", true, "status 401"},
                  {"not a Morvek device", true, ""},
                  {"error 503", true, "/morvek/receivers"},
                  {"no answer", false, ""}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].dump());
    EXPECT_EQ(rows[i]["state"], expected[i].state);
    EXPECT_EQ(rows[i]["reachable"], expected[i].reachable);
    if (i == 0) {
      EXPECT_TRUE(rows[i]["error"].is_null());
      EXPECT_EQ(rows[i]["type"], "Plexo I/O");
    } else {
      EXPECT_TRUE(rows[i]["type"].is_null());
      EXPECT_TRUE(contains(rows[i]["error"].get<std::string>(), expected[i].error_says));
      EXPECT_FALSE(contains(rows[i]["error"].get<std::string>(), "no member"));
    }
  }
  RunResult text = b.run({"status"});
  for (const char* state : {"online", "error 401", "not a Morvek device", "error 503", "no answer"}) {
    EXPECT_TRUE(contains(text.out, state)) << state << "\n" << text.out;
  }
}

// A device that takes 3 s over each reply: its four records are read at once, so its
// row takes about one reply's time, not four.
TEST(OrvoCliChecks, StatusReadsADevicesRecordsInParallel) {
  Bench b({{"KM7140", {"delay=3000"}, ""}});
  auto start = std::chrono::steady_clock::now();
  RunResult r = b.run({"--json", "status"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.json()["devices"][0]["state"], "online");
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_LT(took, std::chrono::seconds(9));  // one after the other: 12 s
}

// Every command's JSON document is one object with "ok", and a device is always named
// as {name, address}.
TEST(OrvoCliChecks, EveryJsonDocumentHasTheDocumentedShape) {
  Bench b({{"KM7140", {}, ""}, {"TolvaX Analogue", {}, ""}});
  const std::string addr = b.sim.address(0);
  const Json dev0{{"name", "dev0"}, {"address", addr}};
  const Json dev1{{"name", "dev1"}, {"address", b.sim.address(1)}};
  auto device_is = [](const Json& doc, const Json& device) {
    EXPECT_EQ(doc["device"], device) << doc.dump();
    EXPECT_EQ(doc["device"].size(), 2u);
  };
  auto ok = [](const RunResult& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    Json doc = r.json();
    EXPECT_TRUE(doc.is_object());
    EXPECT_EQ(doc["ok"], true) << doc.dump();
    return doc;
  };
  Json made = ok(b.run(with({"--json", "create-sender", "dev0", "--label", "Mic", "--start-port", "1"}, sender_args)));
  device_is(made, dev0);
  EXPECT_EQ(made["created"], true);
  EXPECT_EQ(made["direction"], "senders");
  const std::string uuid = made["uuid"];
  Json rx = ok(b.run({"--json", "create-receiver", "dev1", "--label", "R", "--start-port", "1", "--from", "dev0:Mic"}));
  device_is(rx, dev1);
  EXPECT_EQ(rx["created"], true);

  Json hw = ok(b.run({"--json", "info", "dev0", "hardware"}));
  device_is(hw, dev0);
  EXPECT_EQ(hw["record"]["model"], "KM7140");
  EXPECT_TRUE(hw["record"]["limits"].is_object());
  Json ptp = ok(b.run({"--json", "info", "dev0", "ptp"}));
  EXPECT_TRUE(ptp["record"]["status"].is_array());
  EXPECT_TRUE(ok(b.run({"--json", "info", "dev0", "ports"}))["inputs"].is_object());
  Json list = ok(b.run({"--json", "senders", "dev0"}));
  device_is(list, dev0);
  EXPECT_EQ(list["senders"][0]["uuid"], uuid);
  device_is(ok(b.run({"--json", "receivers", "dev1"})), dev1);
  device_is(ok(b.run({"--json", "show", "dev0", "Mic"})), dev0);
  device_is(ok(b.run({"--json", "sdp", "dev0", "Mic"})), dev0);
  Json updated = ok(b.run({"--json", "update", "dev0", "Mic", "TTL", "32"}));
  device_is(updated, dev0);
  EXPECT_EQ(updated["updated"], true);
  device_is(ok(b.run({"--json", "set", "dev1", "--domain", "4"})), dev1);
  device_is(ok(b.run({"--json", "export", "dev0", "-o", "p.json"})), dev0);
  Json plan = ok(b.run({"--json", "import", "dev0", "p.json", "--dry-run"}));
  device_is(plan, dev0);
  EXPECT_TRUE(plan["items"].is_array());
  Json removed = ok(b.run({"--json", "remove", "dev1", "R"}));
  device_is(removed, dev1);
  EXPECT_EQ(removed["streams"][0]["removed"], true);

  // remove-all lists what it removed.
  b.sim.make_sender(0, "Mic 2", 5010);
  Json all = ok(b.run({"--json", "remove-all", "dev0", "senders", "--yes"}));
  device_is(all, dev0);
  ASSERT_EQ(all["removed"].size(), 2u);
  std::vector<std::string> labels;
  for (const Json& s : all["removed"]) labels.push_back(s["label"]);
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"Mic", "Mic 2"}));
  RunResult text = b.run({"remove-all", "dev1", "receivers", "--yes"});
  EXPECT_EQ(text.status, 0) << text.err;

  Json status = ok(b.run({"--json", "status", "dev0"}));
  EXPECT_EQ(status["devices"][0]["device"], dev0);
  EXPECT_EQ(status["devices"][0]["state"], "online");
  // A device given by its address alone, and in no list, has no name.
  b.write_devices(Json::array());
  Json unnamed = ok(b.run({"--json", "senders", addr}));
  EXPECT_EQ(unnamed["device"], (Json{{"name", nullptr}, {"address", addr}}));
}

// A mistyped command or option is answered with the nearest one, in orvo's own form.
TEST(OrvoCliChecks, ParserErrorsSuggestTheNearestWord) {
  struct Case {
    std::vector<std::string> args;
    const char* hint;
  } cases[] = {
      {{"stauts"}, "did you mean status?"},
      {{"--json", "sendres", "x"}, "did you mean senders?"},
      {{"remove-al", "x", "senders"}, "did you mean remove-all?"},
      {{"create-sender", "x", "--lable", "A"}, "did you mean --label?"},
      {{"--jsno", "status"}, "did you mean --json?"},
      {{"status", "--devics", "f.json"}, "did you mean --devices?"},
      {{"import", "x", "f.json", "--dryrun"}, "did you mean --dry-run?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.args));
    RunResult r = run_orvo(c.args, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("orvo: ", 0), 0u) << r.err;
    EXPECT_TRUE(contains(r.err, c.hint)) << r.err;
  }
  // Nothing near: no guess.
  RunResult far = run_orvo({"xyzzy"}, {});
  EXPECT_EQ(far.status, 2);
  EXPECT_EQ(far.err.rfind("orvo: ", 0), 0u) << far.err;
  EXPECT_FALSE(contains(far.err, "did you mean")) << far.err;
}

// ORVO_DEVICES names the device list when --devices does not; a named list that does not
// exist is wrong usage, not an empty list.
TEST(OrvoCliChecks, DeviceListFromTheEnvironment) {
  Bench b({{"KM7140", {}, ""}});
  b.dir.write("studio.json", Json::array({{"Studio A", b.sim.address(0)}}).dump());
  const std::string studio = (b.dir.path() / "studio.json").string();
  RunResult from_env = b.run({"--json", "senders", "Studio A"}, "", {{"ORVO_DEVICES", studio}});
  EXPECT_EQ(from_env.status, 0) << from_env.err;
  EXPECT_EQ(from_env.json()["device"]["name"], "Studio A");
  // --devices wins over the variable.
  RunResult option = b.run({"--devices", "devices.json", "senders", "dev0"}, "", {{"ORVO_DEVICES", studio}});
  EXPECT_EQ(option.status, 0) << option.err;

  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* says;
  } cases[] = {
      {{"senders", "dev0"}, {{"ORVO_DEVICES", "nowhere.json"}}, "nowhere.json does not exist"},
      {{"--devices", "elsewhere.json", "status"}, {}, "elsewhere.json does not exist"},
      {{"--devices", "elsewhere.json", "senders", b.sim.address(0)}, {}, "elsewhere.json does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.args));
    RunResult r = b.run(c.args, "", c.env);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
  }
}

// At a confirmation on a terminal: "n" cancels without failing, and Ctrl-C ends orvo with
// status 130 on a fresh line; neither sends anything.
TEST(OrvoCliChecks, ConfirmationAnswersAndCtrlC) {
  Bench b({{"TolvaX Core", {}, ""}});
  b.sim.make_sender(0, "Keep");
  const std::size_t before = b.sim.requests_to(0).size();
  RunOptions o;
  o.cwd = b.dir.path();
  const std::vector<std::string> args{"--port", std::to_string(b.sim.port(0)), "remove-all", "dev0", "senders"};
  RunResult no = orvo_cli_test::run_orvo_on_terminal(args, o, {{"[y/N]", "n\n"}});
  EXPECT_EQ(no.status, 0) << no.out;
  EXPECT_TRUE(contains(no.out, "cancelled; nothing was sent")) << no.out;
  RunResult interrupted = orvo_cli_test::run_orvo_on_terminal(args, o, {{"[y/N] ", "\x03"}});
  EXPECT_EQ(interrupted.status, 130) << interrupted.out;
  EXPECT_EQ(interrupted.out.back(), '\n') << interrupted.out;
  EXPECT_TRUE(b.writes(0, before).empty());
  EXPECT_EQ(b.labels(0, "senders"), std::vector<std::string>{"Keep"});
}

// `import --replace` makes a sender again under its old UUID, so the receivers of other
// devices keep their sender; the plan names them. When routes would break (two senders
// share the label, and only one can keep its UUID) it refuses without --force. A dry run
// with --replace removes nothing.
TEST(OrvoCliChecks, ImportReplaceKeepsRoutes) {
  Bench b({{"TolvaX Analogue", {}, ""}, {"TolvaX Analogue", {}, ""}});
  const std::string mic = b.sim.make_sender(0, "Mic");
  ASSERT_EQ(b.run({"create-receiver", "dev1", "--label", "Listen", "--start-port", "1", "--width", "2", "--from",
                   "dev0:Mic"})
                .status,
            0);
  ASSERT_EQ(b.run({"export", "dev0", "-o", "dev0.json"}).status, 0);

  const std::size_t before[2] = {b.sim.requests_to(0).size(), b.sim.requests_to(1).size()};
  RunResult dry = b.run({"import", "dev0", "dev0.json", "--replace", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(contains(dry.out, "keeps the UUID " + mic)) << dry.out;
  EXPECT_TRUE(contains(dry.out, "dev1 (" + b.sim.address(1) + "): receiver 'Listen'")) << dry.out;
  EXPECT_TRUE(b.writes(0, before[0]).empty());
  EXPECT_TRUE(b.writes(1, before[1]).empty());
  EXPECT_EQ(uuid_of(b, 0, "senders", "Mic"), mic);

  RunResult replaced = b.run({"import", "dev0", "dev0.json", "--replace"});
  EXPECT_EQ(replaced.status, 0) << replaced.out << replaced.err;
  EXPECT_FALSE(b.writes(0, before[0]).empty());  // it was removed and made again
  EXPECT_EQ(b.labels(0, "senders"), std::vector<std::string>{"Mic"});
  EXPECT_EQ(uuid_of(b, 0, "senders", "Mic"), mic);
  const std::string url = b.stream_by_label(1, "receivers", "Listen")["sender"]["url"];
  EXPECT_TRUE(url.ends_with("/" + mic)) << url;

  // Two senders labelled "Mic", each with a listener: one of the routes would break.
  const std::string twin = b.sim.make_sender(0, "Mic", 5010);
  ASSERT_EQ(b.run({"create-receiver", "dev1", "--label", "Listen 2", "--start-port", "3", "--width", "2", "--from",
                   "dev0:" + twin})
                .status,
            0);
  const std::size_t now = b.sim.requests_to(0).size();
  RunResult refused = b.run({"import", "dev0", "dev0.json", "--replace"});
  EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
  EXPECT_TRUE(contains(refused.err, "--force")) << refused.err;
  EXPECT_TRUE(contains(refused.err, "receiver 'Listen")) << refused.err;
  EXPECT_TRUE(b.writes(0, now).empty());
  EXPECT_EQ(b.labels(0, "senders"), (std::vector<std::string>{"Mic", "Mic"}));
}

// A command line as bash hands it to a completion function: the words (split at blanks and
// at colons outside quotes, a colon standing as a word of its own; the last one is being
// completed) and the text that the shell replaces (the function's $2: after an open quote,
// else after the last colon).
struct BashLine {
  std::vector<std::string> words;
  std::string replaced;
};
BashLine bash_split(const std::string& line) {
  BashLine out;
  std::string word;
  bool have = false;
  char quote = 0;
  auto end_word = [&] {
    if (have) out.words.push_back(word);
    word.clear();
    have = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      word += c;
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        word += line[++i];
      }
    } else if (c == '\\' && i + 1 < line.size()) {
      word += c;
      word += line[++i];
      have = true;
    } else if (c == '"' || c == '\'') {
      quote = c;
      word += c;
      have = true;
    } else if (c == ' ') {
      end_word();
    } else if (c == ':') {
      end_word();
      out.words.push_back(":");
    } else {
      word += c;
      have = true;
    }
  }
  if (have || line.back() == ' ') out.words.push_back(word);
  const std::string& last = out.words.back();
  out.replaced = quote ? last.substr(last.rfind(quote) + 1) : last == ":" ? "" : last;
  return out;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    out.push_back(text.substr(from, nl - from));
  }
  if (from < text.size()) out.push_back(text.substr(from));
  std::sort(out.begin(), out.end());
  return out;
}

// The bash completion offers, for each command, what it takes where it takes it:
// commands, options, device names, a device's sender or stream labels read from the device,
// SENDING_DEVICE:LABEL for a route, fixed words, files, or nothing; every offer quoted
// for where it goes on the line.
TEST(OrvoCliChecks, BashCompletion) {
  Bench b({{"KM7140", {}, ""}});
  b.sim.make_sender(0, "Mic (left)");
  b.sim.make_sender(0, "Talk $x & co", 5010);
  ASSERT_EQ(b.run({"create-receiver", "dev0", "--label", "Mic return", "--start-port", "1", "--width", "2",
                   "--no-sender"})
                .status,
            0);
  // "Mute" takes connections on the devices' port and never answers.
  const std::string mute = orvo_test::random_loopback_address();
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(b.sim.port(0)));
  inet_pton(AF_INET, mute.c_str(), &at.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  b.write_devices(Json::array({{"Desk 1", b.sim.address(0)}, {"Desk 2", silent_address()}, {"Mute", mute}}));
  const std::string script = std::string(ORVO_SOURCE_DIR) + "/packaging/orvo.bash-completion";
  const std::string orvo_dir = std::filesystem::path(ORVO_PATH).parent_path().string();
  const std::string port = std::to_string(b.sim.port(0));
  // Runs the completion function on a line as bash would on TAB at its end.
  auto complete = [&](const std::string& line) {
    const BashLine split = bash_split(line);
    std::vector<std::string> args = {"-c",
                                     "source \"$0\" && line=$1 && word=$2 && shift 2 && COMP_WORDS=(\"$@\") && "
                                     "COMP_CWORD=$(($# - 1)) && COMP_LINE=$line && COMP_POINT=${#line} && "
                                     "_orvo orvo \"$word\" \"${COMP_WORDS[COMP_CWORD - 1]}\"; "
                                     "{ ((${#COMPREPLY[@]} == 0)) || printf '%s\\n' \"${COMPREPLY[@]}\"; }",
                                     script, line, split.replaced};
    args.insert(args.end(), split.words.begin(), split.words.end());
    RunOptions o;
    o.cwd = b.dir.path();
    o.env = {{"PATH", orvo_dir + ":/usr/bin:/bin"}, {"HOME", b.dir.path().string()}};
    o.program = "/bin/bash";
    return run_orvo(args, o);
  };
  const std::string at_port = "orvo --port " + port + " ";
  using Lines = std::vector<std::string>;
  const Lines senders = {"Mic\\ \\(left\\)", "Talk\\ \\$x\\ \\&\\ co"};
  const Lines devices = {"Desk\\ 1", "Desk\\ 2", "Mute"};
  struct Case {
    std::string line;
    Lines offers;
  } cases[] = {
      {"orvo sta", {"status"}},
      {"orvo remove", {"remove", "remove-all"}},
      {"orvo create-sender Desk\\ 1 --lab", {"--label"}},
      {"orvo --js", {"--json"}},
      {"orvo senders De", {"Desk\\ 1", "Desk\\ 2"}},
      {"orvo status Desk\\ 1 ", devices},
      {"orvo info Desk\\ 1 p", {"ptp", "ports"}},
      {"orvo remove-all Desk\\ 1 r", {"receivers"}},
      {"orvo update Desk\\ 1 Mic\\ return L", {"Label", "Link\\ Offset"}},
      {"orvo import Desk\\ 1 dev", {"devices.json"}},
      // Streams of both directions where either is taken; senders only where a sender is.
      {at_port + "show Desk\\ 1 ", {"Mic\\ \\(left\\)", "Mic\\ return", "Talk\\ \\$x\\ \\&\\ co"}},
      {at_port + "remove Desk\\ 1 Mic\\ return M", {"Mic\\ \\(left\\)", "Mic\\ return"}},
      {at_port + "sdp Desk\\ 1 M", {"Mic\\ \\(left\\)"}},
      {at_port + "monitor \"Desk 1\" ", senders},
      {at_port + "monitor --seconds 3 'Desk 1' T", {"Talk\\ \\$x\\ \\&\\ co"}},
      {at_port + "monitor Desk\\ 1 \"T", {"Talk \\$x & co"}},
      {at_port + "monitor Desk\\ 1 'T", {"Talk $x & co"}},
      // A route's sender: the device with a colon, then the device's senders after it.
      {"orvo route De", {"Desk\\ 1:", "Desk\\ 2:"}},
      {at_port + "route \"Desk 1:", {"Desk 1:Mic (left)", "Desk 1:Talk \\$x & co"}},
      {at_port + "route Desk\\ 1:", senders},
      {at_port + "route Desk\\ 1:M", {"Mic\\ \\(left\\)"}},
      {at_port + "route Desk\\ 1:Mic\\ \\(left\\) D", {"Desk\\ 1", "Desk\\ 2"}},
      {at_port + "create-receiver Desk\\ 2 --from Desk\\ 1:T", {"Talk\\ \\$x\\ \\&\\ co"}},
      // Nothing where nothing can be offered: an address range, no word at all, and a device
      // that is silent or never answers.
      // The options of watch and events: event kinds, devices, files.
      {"orvo events --kind route-", {"route-broken", "route-whole"}},
      {"orvo events --kind stream-", {"stream-added", "stream-removed", "stream-loss-began", "stream-loss-ended",
                                      "stream-silent", "stream-flowing"}},
      {"orvo watch --monitor-routes --max", {"--max-streams"}},
      {"orvo events --since 2h --kind device-n", {"device-not-answering"}},
      {"orvo events --device Desk\\ ", {"Desk\\ 1", "Desk\\ 2"}},
      {"orvo watch --events dev", {"devices.json"}},
      {"orvo watch --int", {"--interval"}},
      {"orvo events --fo", {"--follow"}},
      {"orvo watch ", {}},
      {"orvo scan ", {}},
      {"orvo scan 127.0.0.1-127.0.0.9 ", {}},
      {"orvo routes ", {}},
      {at_port + "monitor Desk\\ 2 ", {}},
      {at_port + "sdp Mute ", {}},
      {at_port + "route Mute:", {}},
      {"orvo --port ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto started = std::chrono::steady_clock::now();
    RunResult r = complete(c.line);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 0) << r.err;
    Lines offers = c.offers;
    std::sort(offers.begin(), offers.end());
    EXPECT_EQ(sorted_lines(r.out), offers) << r.out;
    EXPECT_LT(took, std::chrono::seconds(4)) << "completion must not hold the shell";
  }
  close(listener);
}
