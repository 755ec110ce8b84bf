// `orvo routes`, `orvo route` and `orvo scan`: the real binary against simulated devices.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "api/orvo_module.h"
#include "client/device_list.h"
#include "orvo_run.h"
#include "sim_process.h"

using orvo_cli_test::RunOptions;
using orvo_cli_test::RunResult;
using orvo_test::SimProcess;
using Json = nlohmann::ordered_json;

namespace {

// Substring test used by the assertions on command output.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Adds a run overload that takes only an environment and leaves the other RunOptions at their
// defaults.
struct Site : orvo_cli_test::SimSite {
  using SimSite::SimSite;
  RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    RunOptions o;
    o.env = std::move(env);
    return SimSite::run(std::move(args), std::move(o));
  }
};

// Plans and makes routes, then lists them with a silent device present. It breaks two routes by
// replacing their sender, and removes them until the site is whole.
TEST(CliNetwork, RouteThenRoutesAndABrokenOne) {
  Site site({{"KM7140", {}, ""}, {"KM7110", {}, ""}});
  // No simulated device is on this address, so "Spare" never answers. That unknown device alone
  // makes `routes` exit with 1 further on.
  const std::string silent = orvo_test::random_loopback_address();
  // List order is Plexo, Combo, Spare. The "devices" arrays in the JSON documents follow this
  // order, so index 2 is always Spare.
  site.list(Json::array({{"Plexo", site.sim.address(0)}, {"Combo", site.sim.address(1)}, {"Spare", silent}}));
  // make_sender returns the new sender's uuid. The plan and the broken routes later refer to the
  // sender by this uuid.
  const std::string mix = site.sim.make_sender(0, "Mix", 5004, "239.31.1");
  site.sim.make_sender(0, "Talk", 5008, "239.31.2");

  // Devices are named as in every document: {name, address}.
  const Json plexo = {{"name", "Plexo"}, {"address", site.sim.address(0)}};
  const Json combo = {{"name", "Combo"}, {"address", site.sim.address(1)}};

  // --dry-run shows the exact body and sends nothing.
  RunResult dry = site.run({"--json", "route", "Plexo:Mix", "Combo", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  const Json plan = dry.json();
  EXPECT_EQ(plan["ok"], true);
  EXPECT_EQ(plan["dry_run"], true);
  EXPECT_EQ(plan["device"], combo);
  EXPECT_EQ(plan["sending_device"], plexo);
  EXPECT_EQ(plan["sender"], (Json{{"uuid", mix}, {"label", "Mix"}}));
  EXPECT_EQ(plan["body"]["username"], "Mix");
  // Defaults with no options: width 2 from port 1 gives [[1],[2]], and the plan shows a linkoffset
  // of 20000.
  EXPECT_EQ(plan["body"]["ports"], Json::parse("[[1], [2]]"));
  EXPECT_EQ(plan["body"]["linkoffset"], 20000);
  EXPECT_EQ(plan["body"]["sender"]["url"], "/morvek/senders/" + mix);
  // Combo received only GETs, so the dry run wrote nothing.
  for (const auto& r : site.sim.requests_to(1)) EXPECT_EQ(r.method, "GET") << r.path;

  // A real route from Mix takes Combo's ports 1 and 2.
  RunResult made = site.run({"route", "Plexo:Mix", "Combo"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(contains(made.out, "Destination stream created: ")) << made.out;
  // The options replace the defaults; a second route from the same sender gets the next
  // free ports by itself.
  made = site.run({"--json", "route", site.sim.address(0) + ":Talk", "Combo", "--label", "Talk back", "--width", "2",
                   "--start-port", "7"});
  ASSERT_EQ(made.status, 0) << made.err;
  // --start-port 7 with --width 2 gives ports 7 and 8.
  EXPECT_EQ(made.json()["body"]["ports"], Json::parse("[[7], [8]]"));
  EXPECT_EQ(made.json()["body"]["username"], "Talk back");
  // The sending device given by its address is still named by the list.
  EXPECT_EQ(made.json()["sending_device"], plexo);
  EXPECT_EQ(made.json()["ok"], true);
  EXPECT_EQ(made.json()["label"], "Talk back");
  const Json talk_back = made.json()["uuid"];
  ASSERT_TRUE(talk_back.is_string()) << made.out;
  EXPECT_TRUE(contains(made.json()["message"].get<std::string>(), talk_back.get<std::string>())) << made.out;
  // --again routes Mix a second time. The label gets " 2" appended. The ports go to 3 and 4: 1–2
  // are held by the first Mix route and 7–8 by Talk back, so 3–4 is the first free pair.
  made = site.run({"--json", "route", "Plexo:Mix", "Combo", "--again"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.json()["body"]["username"], "Mix 2");
  EXPECT_EQ(made.json()["body"]["ports"], Json::parse("[[3], [4]]"));

  // Every route ok, but a listed device does not answer: its routes are unknown, so the
  // exit status is 1 and a line after the table says so.
  RunResult routes = site.run({"routes"});
  // All three routes are ok, but Spare's routes are unknown, so the exit status is 1.
  EXPECT_EQ(routes.status, 1) << routes.out << routes.err;
  EXPECT_TRUE(contains(routes.out, "Receiving device")) << routes.out;
  EXPECT_TRUE(contains(routes.out, "Plexo: Mix")) << routes.out;
  EXPECT_TRUE(contains(routes.out, "Spare (" + silent + "): no answer; its routes are unknown")) << routes.out;
  RunResult all = site.run({"--json", "routes"});
  EXPECT_EQ(all.status, 1) << all.err;
  const Json all_doc = all.json();
  EXPECT_EQ(all_doc["ok"], false);
  // The broken and unknown counts are separate causes. Here only the unknown count is non-zero.
  EXPECT_EQ(all_doc["broken"], 0);
  EXPECT_EQ(all_doc["unknown"], 1);
  ASSERT_EQ(all_doc["devices"].size(), 3u);
  EXPECT_EQ(all_doc["devices"][0]["routes_known"], true);
  EXPECT_EQ(all_doc["devices"][2]["routes_known"], false);
  // Three rows: Mix, Talk back and Mix 2, all received by Combo from Plexo.
  ASSERT_EQ(all_doc["routes"].size(), 3u);
  std::size_t talk_back_rows = 0;
  for (const Json& r : all_doc["routes"]) {
    EXPECT_EQ(r["receiving_device"], combo);
    EXPECT_EQ(r["sending_device"], plexo);
    EXPECT_EQ(r["state"], "ok");
    // Counts rows where Talk back's uuid and its label meet. Exactly one means the label sits in
    // the right row.
    if (r["uuid"] == talk_back) talk_back_rows += r["label"] == "Talk back" ? 1 : 0;
  }
  EXPECT_EQ(talk_back_rows, 1u) << all.out;

  // The sender removed and made again: that route is broken, the exit status 1.
  orvo_module::HttpSession session;
  // The sender is removed, then made again with the same label and group. The new one has a
  // different uuid, so the two receivers that held the old uuid (Mix and Mix 2) become "sender
  // gone". Talk back stays ok, which gives broken 2.
  orvo_module::orvo_remove(site.sim.address(0), session, mix, "senders", site.sim.port(0));
  site.sim.make_sender(0, "Mix", 5004, "239.31.1");
  routes = site.run({"--json", "routes", "--broken"});
  EXPECT_EQ(routes.status, 1) << routes.err;
  const Json doc = routes.json();
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["broken"], 2);
  ASSERT_EQ(doc["routes"].size(), 2u) << "only the broken ones";
  for (const Json& r : doc["routes"]) {
    EXPECT_EQ(r["state"], "sender gone");
    EXPECT_EQ(r["receiving_device"], combo);
    // The sending device is still found as Plexo, from the host name in the receiver's sender
    // reference, even though that sender uuid no longer exists.
    EXPECT_EQ(r["sending_device"], plexo) << "the device whose host name the reference gives";
    EXPECT_EQ(r["sender_uuid"], mix);
  }
  ASSERT_EQ(doc["devices"].size(), 3u);
  EXPECT_EQ(doc["devices"][0]["device"], plexo);
  // Spare stays listed with state "no answer", with the same name and address pair as the list.
  EXPECT_EQ(doc["devices"][2]["device"], (Json{{"name", "Spare"}, {"address", silent}}));
  EXPECT_EQ(doc["devices"][2]["state"], "no answer");

  // The same broken routes without --json: the same exit status, the state in the table.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"routes", "--broken"},
                                               std::vector<std::string>{"routes"}}) {
    // Both text forms exit with 1 and show the broken state in the table.
    const auto text = site.run(args);
    EXPECT_EQ(text.status, 1) << args.size() << " " << text.out << text.err;
    EXPECT_NE(text.out.find("sender gone"), std::string::npos) << text.out;
  }

  // Without the silent device each cause decides alone: the broken routes make exit 1 in
  // every form, and once they are gone the site is whole (exit 0).
  site.list(Json::array({{"Plexo", site.sim.address(0)}, {"Combo", site.sim.address(1)}}));
  // The four forms: text or JSON, all routes or only the broken ones.
  const std::vector<std::vector<std::string>> forms = {
      {"routes"}, {"routes", "--broken"}, {"--json", "routes"}, {"--json", "routes", "--broken"}};
  for (const auto& args : forms) {
    const auto run = site.run(args);
    // With Spare gone from the list, the broken routes still make the exit status 1 on their own,
    // and the unknown count drops to 0.
    EXPECT_EQ(run.status, 1) << args.size() << " " << run.out << run.err;
    if (args[0] == "--json") {
      EXPECT_EQ(run.json()["unknown"], 0) << run.out;
    } else {
      // The text form no longer reports anything unknown.
      EXPECT_FALSE(contains(run.out, "unknown")) << run.out;
    }
  }
  std::vector<std::string> remove = {"remove", "Combo"};
  // Removes the two receivers listed as broken in `doc`, by their uuids.
  for (const Json& r : doc["routes"]) remove.push_back(r["uuid"].get<std::string>());
  RunResult removed = site.run(remove);
  ASSERT_EQ(removed.status, 0) << removed.err;
  for (const auto& args : forms) {
    const auto run = site.run(args);
    // No broken and no unknown routes are left, so every form exits with 0 and JSON reports ok.
    EXPECT_EQ(run.status, 0) << args.size() << " " << run.out << run.err;
    if (args[0] == "--json") {
      EXPECT_EQ(run.json()["ok"], true) << run.out;
      EXPECT_EQ(run.json()["unknown"], 0) << run.out;
    }
  }
}

// A route that exists already is refused however the receiver takes the sender (by
// reference, or by a description of its groups): exit 1, the receiver named, nothing
// sent, also with --dry-run; --again makes a second one.
TEST(CliNetwork, RouteThatExistsIsRefusedUnlessAgain) {
  // Three senders on Plexo: Mix and Talk are taken by Combo below, Click is left free.
  Site site({{"KM7140", {}, ""}, {"KM7110", {}, ""}});
  site.list(Json::array({{"Plexo", site.sim.address(0)}, {"Combo", site.sim.address(1)}}));
  site.sim.make_sender(0, "Mix", 5004, "239.34.1");
  site.sim.make_sender(0, "Talk", 5008, "239.34.2");
  site.sim.make_sender(0, "Click", 5012, "239.34.3");
  RunResult by_reference = site.run({"route", "Plexo:Mix", "Combo", "--label", "Mix in"});
  ASSERT_EQ(by_reference.status, 0) << by_reference.err;
  // The receiver is described only by groups, ports and width, with no sender reference. The test
  // expects `route` to see it as already taking Talk.
  RunResult by_groups = site.run({"create-receiver", "Combo", "--label", "Talk in", "--start-port", "9", "--width",
                                  "2", "--manual", "--sender-ip1", "239.34.2.1", "--sender-ip2", "239.34.2.2",
                                  "--sender-udp1", "5008", "--sender-udp2", "5010", "--sender-width", "2"});
  ASSERT_EQ(by_groups.status, 0) << by_groups.err;
  // Counts requests other than GET to Combo. A count that does not change means nothing was
  // written.
  auto writes = [&] {
    std::size_t n = 0;
    for (const auto& r : site.sim.requests_to(1)) n += r.method != "GET" ? 1 : 0;
    return n;
  };

  const struct {
    std::string sender;
    std::string receiver;
  } cases[] = {{"Mix", "Mix in"}, {"Talk", "Talk in"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    const std::size_t before = writes();
    RunResult text = site.run({"route", "Plexo:" + c.sender, "Combo"});
    EXPECT_EQ(text.status, 1) << text.out << text.err;
    EXPECT_EQ(text.out, "");
    // The refusal names the sending device by name and address, the sender's label, the existing
    // receiver's label in quotes, and --again as the way past it.
    EXPECT_TRUE(contains(text.err, "already takes Plexo (" + site.sim.address(0) + "): " + c.sender)) << text.err;
    EXPECT_TRUE(contains(text.err, "'" + c.receiver + "'")) << text.err;
    EXPECT_TRUE(contains(text.err, "--again")) << text.err;
    RunResult json = site.run({"--json", "route", "Plexo:" + c.sender, "Combo"});
    EXPECT_EQ(json.status, 1) << json.err;
    const Json doc = json.json();
    EXPECT_EQ(doc["ok"], false);
    ASSERT_EQ(doc["existing"].size(), 1u) << json.out;
    EXPECT_EQ(doc["existing"][0]["label"], c.receiver);
    EXPECT_EQ(doc["existing"][0]["state"], "ok");
    EXPECT_TRUE(contains(doc["error"].get<std::string>(), c.receiver)) << json.out;
    // --dry-run is refused as well, with status 1, before any plan is shown.
    RunResult dry = site.run({"route", "Plexo:" + c.sender, "Combo", "--dry-run"});
    EXPECT_EQ(dry.status, 1) << dry.out << dry.err;
    EXPECT_EQ(writes(), before) << "nothing was sent";

    RunResult again = site.run({"--json", "route", "Plexo:" + c.sender, "Combo", "--again"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.json()["created"], true) << again.out;
    // --again makes the route with exactly one write to Combo.
    EXPECT_EQ(writes(), before + 1);
  }
  // A sender the device does not take yet is routed without --again.
  RunResult fresh = site.run({"route", "Plexo:Click", "Combo"});
  // Click is not yet taken by Combo, so no --again is needed.
  EXPECT_EQ(fresh.status, 0) << fresh.err;
}

// A free UDP port on `address`, for the announcements to go to.
int free_udp_port(const std::string& address) {
  // Binds to port 0 on `address`, reads back the port the system assigned, closes the socket, and
  // returns that port number.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t size = sizeof at;
  getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  close(fd);
  return ntohs(at.sin_port);
}

// A receiver described by the groups of an unlisted device's sender is an "unlisted
// source", unless --sap hears that sender announced; then it is ok.
TEST(CliNetwork, RoutesListenForAnnouncedStreams) {
  const std::string at = orvo_test::random_loopback_address();
  // A loopback address and port given as ADDRESS:PORT. Both the simulator's --sap-destination and
  // the ORVO_SAP_ADDRESS used below take this form.
  const std::string sap = at + ":" + std::to_string(free_udp_port(at));
  SimProcess::Options options;
  options.extra_args = {"--sap-destination", sap, "--sap-interval", "300"};
  Site site({{"KM7140", {}, ""}, {"KM7110", {}, ""}}, options);
  // Only Plexo is listed, so the sender on device 1 comes from a device `routes` does not know.
  site.list(Json::array({{"Plexo", site.sim.address(0)}}));  // the second device is not listed
  site.sim.make_sender(1, "Far", 5004, "239.32.0");
  // The receiver on Plexo is described by the groups and ports of Far on the unlisted device.
  RunResult made = site.run({"create-receiver", "Plexo", "--label", "Far", "--start-port", "1", "--width", "2",
                             "--manual", "--sender-ip1", "239.32.0.1", "--sender-ip2", "239.32.0.2",
                             "--sender-udp1", "5004", "--sender-udp2", "5006", "--sender-width", "2"});
  ASSERT_EQ(made.status, 0) << made.err;

  RunResult unheard = site.run({"--json", "routes"});
  EXPECT_EQ(unheard.status, 1) << unheard.err;
  ASSERT_EQ(unheard.json()["routes"].size(), 1u) << unheard.out;
  // Without --sap, the source is "unlisted source" and the exit status is 1. "announced_sessions"
  // is null when nothing was listened for.
  EXPECT_EQ(unheard.json()["routes"][0]["state"], "unlisted source");
  EXPECT_TRUE(unheard.json()["announced_sessions"].is_null());

  const std::map<std::string, std::string> env{{"ORVO_SAP_ADDRESS", sap}};
  // With --sap and ORVO_SAP_ADDRESS naming the destination the simulator announces to, the
  // announced Far session is heard and the route becomes ok.
  RunResult heard = site.run({"--json", "routes", "--sap", "2"}, env);
  EXPECT_EQ(heard.status, 0) << heard.err;
  ASSERT_EQ(heard.json()["routes"].size(), 1u) << heard.out;
  EXPECT_EQ(heard.json()["routes"][0]["state"], "ok");
  // The source is shown as first group and UDP port, marked "(announced)".
  EXPECT_EQ(heard.json()["routes"][0]["source"], "239.32.0.1:5004 (announced)");
  EXPECT_EQ(heard.json()["announced_sessions"], 1);
  RunResult text = site.run({"routes", "--sap", "1"}, env);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(contains(text.out, "Announced streams heard: 1")) << text.out;

  // A listening address that does not read is wrong usage; nothing is read.
  RunResult bad = site.run({"routes", "--sap", "1"}, {{"ORVO_SAP_ADDRESS", "300.1.1.1"}});
  // 300 is not a valid IPv4 octet, so the address does not parse. That is usage, and exits with 2.
  EXPECT_EQ(bad.status, 2) << bad.err;
}

TEST(CliNetwork, RouteRefusalsAndUsage) {
  Site site({{"KM7140", {}, ""}, {"KM7110", {}, ""}});
  site.list(Json::array({{"Plexo", site.sim.address(0)}, {"Combo", site.sim.address(1)}}));
  site.sim.make_sender(0, "Mix", 5004, "239.32.1");

  // Refusals before anything is written: exit status 2, no document, the reason on stderr.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json", "route", "Plexo:Mix", "Plexo"},
        std::vector<std::string>{"--json", "route", "Plexo:Nothing", "Combo"}}) {
    // Routing from a device to itself, or naming a sender label that does not exist, is refused
    // with 2. Stdout is empty, and stderr begins "orvo: ".
    RunResult refused = site.run(args);
    EXPECT_EQ(refused.status, 2) << args[2] << ": " << refused.err;
    EXPECT_EQ(refused.out, "") << args[2];
    EXPECT_EQ(refused.err.rfind("orvo: ", 0), 0u) << refused.err;
    // args[2] tells the two cases apart: the same-device route expects the fixed message, the
    // unknown label expects the label in quotes.
    const std::string reason = args[2] == "Plexo:Mix" ? "Cannot use a source from the same device!" : "'Nothing'";
    EXPECT_TRUE(contains(refused.err, reason)) << refused.err;
  }
  RunResult no_colon = site.run({"route", "Plexo", "Combo"});
  // A sender reference without "DEVICE:" is usage and exits with 2, as is width 0.
  EXPECT_EQ(no_colon.status, 2);
  RunResult bad_width = site.run({"route", "Plexo:Mix", "Combo", "--width", "0"});
  EXPECT_EQ(bad_width.status, 2);
  // No block of 40 free output ports on a 16-output box.
  RunResult too_wide = site.run({"route", "Plexo:Mix", "Combo", "--width", "40"});
  // A width that finds no free block is not usage: it exits with 1, and the message points to
  // --start-port.
  EXPECT_EQ(too_wide.status, 1);
  EXPECT_TRUE(contains(too_wide.err, "orvo: ")) << too_wide.err;
  EXPECT_TRUE(contains(too_wide.err, "--start-port")) << too_wide.err;
  RunResult help = site.run({"route", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.out, "SENDING_DEVICE:LABEL")) << help.out;
  // No PUT reached Combo, so none of these runs created a receiver.
  for (const auto& r : site.sim.requests_to(1)) EXPECT_NE(r.method, "PUT") << "nothing was created";
}

// `route` checks the new receiver's values as create-receiver does, before anything is
// sent: exit status 2, the field and the rule broken on stderr, nothing written.
TEST(CliNetwork, RouteChecksTheReceiversValues) {
  // The order is reversed from the other tests: the sender is on the KM7110 at index 0, and the
  // receiver is the KM7140 at index 1.
  Site site({{"KM7110", {}, ""}, {"KM7140", {}, ""}});  // the receiving Plexo I/O: 28 outputs, 16 a stream
  site.list(Json::array({{"Core A", site.sim.address(0)}, {"Plexo 1", site.sim.address(1)}}));
  site.sim.make_sender(0, "Core PGM", 5004, "239.33.1");
  const struct {
    std::vector<std::string> options;
    std::vector<std::string> says;
  } cases[] = {
      {{"--start-port", "70000"}, {"the receiver's port", "'70000'", "28 output ports, 1 to 28"}},
      {{"--start-port", "27", "--width", "4"}, {"the receiver's port", "'29'", "28 output ports"}},
      {{"--label", "Stage Mics|"}, {"the receiver's label", "'Stage Mics|'", "illegal character"}},
      {{"--label", ""}, {"the receiver's label", "the label is empty"}},
      {{"--width", "20", "--start-port", "1"}, {"the receiver's channel width", "'20'", "1 to 16 channels"}},
  };
  // Every case is refused with status 2 and an empty stdout. Stderr must contain each expected
  // piece. In the second case, start 27 with width 4 needs ports 27–30, and the first port past
  // 28, '29', is the one named.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--json", "route", "Core A:Core PGM", "Plexo 1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(c.options.front() + " " + c.options[1]);
    RunResult refused = site.run(args);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_EQ(refused.out, "");
    for (const std::string& says : c.says) EXPECT_TRUE(contains(refused.err, says)) << says << " -> " << refused.err;
  }
  // Only GETs reached the receiving device during all the refusals.
  for (const auto& r : site.sim.requests_to(1)) EXPECT_EQ(r.method, "GET") << r.path << ": nothing was written";
  // Within the rules the route is made, on the last ports the device has.
  RunResult made = site.run({"--json", "route", "Core A:Core PGM", "Plexo 1", "--start-port", "27", "--width", "2"});
  // Start 27 with width 2 uses ports 27 and 28, the last two ports, and is accepted.
  EXPECT_EQ(made.status, 0) << made.err;
}

TEST(CliNetwork, ScanListsAndAdds) {
  std::mt19937 rng(std::random_device{}());
  // A random 127.x.y. prefix, with x from 16 to 215 and y from 0 to 255. Scanned addresses are
  // this prefix plus a last octet.
  const std::string net = "127." + std::to_string(16 + rng() % 200) + "." + std::to_string(rng() % 256) + ".";
  // At .3 a Morvek device, at .4 the html option, at .9 a device already listed as "Core".
  Site site({{"KM7140", {}, net + "3"}, {"KM7110", {"html"}, net + "4"}, {"TolvaX Core", {}, net + "9"}});
  site.list(Json::array({{"Core", net + "9"}}));

  RunResult bad = site.run({"scan", net + "0/19"});
  EXPECT_EQ(bad.status, 2);
  // A /19 is refused as usage: the prefix length must be 20 to 32.
  EXPECT_TRUE(contains(bad.err, "20 to 32")) << bad.err;

  // The range form FIRST-LAST covers .1 to .14.
  RunResult listed = site.run({"scan", net + "1-" + net + "14"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(contains(listed.out, net + "3 ")) << listed.out;
  EXPECT_FALSE(contains(listed.out, net + "4 ")) << "a web server is no Morvek device";
  EXPECT_TRUE(contains(listed.out, "listed")) << listed.out;

  RunResult added = site.run({"--json", "scan", net + "0/28", "--add"});
  ASSERT_EQ(added.status, 0) << added.err;
  const Json doc = added.json();
  EXPECT_EQ(doc["ok"], true);
  // Of the 16 addresses in a /28, the document counts 14.
  EXPECT_EQ(doc["addresses"], 14);
  // Two found: .3, named null because it is not listed yet, and .9, listed as Core. The html
  // device at .4 is not among them.
  ASSERT_EQ(doc["found"].size(), 2u);
  const std::string host = orvo_module::hostname_from_record(site.sim.state(0)["morvek"]["hardware"]);
  EXPECT_EQ(doc["found"][0]["hostname"], host);
  EXPECT_EQ(doc["found"][0]["device"], (Json{{"name", nullptr}, {"address", net + "3"}})) << "not listed yet";
  EXPECT_EQ(doc["found"][1]["device"], (Json{{"name", "Core"}, {"address", net + "9"}}));
  EXPECT_EQ(doc["found"][1]["listed"], true);
  // --add appends only the unlisted device, named by the host name derived from its hardware
  // record.
  EXPECT_EQ(doc["added"], Json::array({Json{{"name", host}, {"address", net + "3"}}}));
  const DeviceList saved = parse_device_list(orvo_cli_test::read_file(site.dir.path() / "devices.json"));
  // The saved list keeps the existing entry first and appends the new one after it.
  EXPECT_EQ(saved, (DeviceList{{"Core", net + "9"}, {host, net + "3"}}));

  // Scanning again adds nothing.
  added = site.run({"--json", "scan", net + "0/28", "--add"});
  // A second scan finds .3 already listed and adds nothing.
  EXPECT_EQ(added.json()["added"].size(), 0u);
  // Scanning and adding only read from the devices. The list is written locally, never to a
  // device.
  for (const auto& r : site.sim.requests()) EXPECT_EQ(r.method, "GET");
}

}  // namespace

// `status` and `routes` give a device its state by one rule: a device that answers its
// hardware and PTP records but not JSON for its stream collections is no online device
// in either, and an online device is online in both. The host name has one key in the
// documents of `status`, `routes` and `scan`.
TEST(CliNetwork, StatusAndRoutesGiveEachDeviceTheSameState) {
  orvo_test::TempDir files;
  const std::string garbage = files.write("garbage", "<html>not a collection</html>");
  // Four KM7140s: a normal one; one whose senders and receivers collections answer with an HTML
  // file; one that returns 503 for GET of its receivers; and one with the html=200 option.
  Site site({{"KM7140", {}, ""},
             {"KM7140", {"reply=" + garbage + ":/morvek/senders", "reply=" + garbage + ":/morvek/receivers"}, ""},
             {"KM7140", {"status=503:GET/morvek/receivers"}, ""},
             {"KM7140", {"html=200"}, ""}});
  const std::string silent = orvo_test::random_loopback_address();
  site.list(Json::array({{"Good", site.sim.address(0)},
                         {"Odd", site.sim.address(1)},
                         {"Busy", site.sim.address(2)},
                         {"Web", site.sim.address(3)},
                         {"Gone", silent}}));
  RunResult status = site.run({"--json", "status"});
  EXPECT_EQ(status.status, 1) << status.err;
  RunResult routes = site.run({"--json", "routes"});
  // Every device but Good makes its routes unknown, which gives 4.
  EXPECT_EQ(routes.status, 1) << "the routes of four devices are unknown: " << routes.err;
  EXPECT_EQ(routes.json()["unknown"], 4) << routes.out;
  const Json by_status = status.json()["devices"];
  const Json by_routes = routes.json()["devices"];
  ASSERT_EQ(by_status.size(), 5u);
  ASSERT_EQ(by_routes.size(), 5u);
  // The expected state for each list index, which must be identical in `status` and `routes`.
  const char* expected[] = {"online", "not a Morvek device", "error 503", "not a Morvek device", "no answer"};
  const std::string host = orvo_module::hostname_from_record(site.sim.state(0)["morvek"]["hardware"]);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(by_status[i].dump() + "\n" + by_routes[i].dump());
    EXPECT_EQ(by_status[i]["state"], expected[i]);
    EXPECT_EQ(by_routes[i]["state"], expected[i]);
    // Neither document uses "host_name". The key is "hostname", and it is checked on Good.
    EXPECT_FALSE(by_status[i].contains("host_name"));
    EXPECT_FALSE(by_routes[i].contains("host_name"));
    if (i == 0) {
      EXPECT_EQ(by_status[i]["hostname"], host);
      EXPECT_EQ(by_routes[i]["hostname"], host);
      // An online device counts its senders (0 here). Every other state leaves "senders" null
      // rather than 0.
      EXPECT_EQ(by_status[i]["senders"], 0);
    } else {
      EXPECT_TRUE(by_status[i]["senders"].is_null());
    }
  }
  // Each command names the collection it read that failed: status reports senders, routes reports
  // receivers.
  EXPECT_TRUE(contains(by_status[1]["error"].get<std::string>(), "GET /morvek/senders: not JSON"))
      << by_status[1]["error"];
  EXPECT_TRUE(contains(by_routes[1]["error"].get<std::string>(), "receivers: not JSON")) << by_routes[1]["error"];

  // A range of one address, only Good's. Its document must use the same "hostname" key as the
  // other two commands.
  RunResult scan = site.run({"--json", "scan", site.sim.address(0) + "-" + site.sim.address(0)});
  ASSERT_EQ(scan.status, 0) << scan.err;
  const Json found = scan.json()["found"];
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["hostname"], host);
  EXPECT_FALSE(found[0].contains("host_name"));
}
