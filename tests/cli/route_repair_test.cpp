// `orvo routes --repair` against simulated devices: a device swapped for a new box, its
// senders made again under new UUIDs, and the routes that took the old ones mended.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/orvo_module.h"
#include "orvo_run.h"
#include "sim_process.h"

using orvo_cli_test::RunOptions;
using orvo_cli_test::RunResult;
using orvo_test::SimProcess;
using Json = nlohmann::ordered_json;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Site : orvo_cli_test::SimSite {
  using SimSite::SimSite;
  // Requests that change something (anything but GET) to the devices' "/morvek".
  std::size_t writes() const {
    std::size_t n = 0;
    for (const auto& r : sim.requests()) n += r.method != "GET" && r.path.rfind("/morvek", 0) == 0 ? 1 : 0;
    return n;
  }
  // Every route of `orvo --json routes`, by receiving device name and receiver label.
  std::map<std::pair<std::string, std::string>, Json> routes() {
    const Json doc = run({"--json", "routes"}).json();
    std::map<std::pair<std::string, std::string>, Json> out;
    for (const Json& route : doc["routes"]) {
      out[{route["receiving_device"]["name"].get<std::string>(), route["label"].get<std::string>()}] = route;
    }
    return out;
  }
};

// The device's receiver records by label.
std::map<std::string, std::pair<std::string, Json>> receivers_of(const SimProcess& sim, std::size_t device) {
  std::map<std::string, std::pair<std::string, Json>> out;
  const Json tree = sim.state(device)["morvek"];
  if (!tree["receivers"].is_object()) return out;
  for (const auto& [uuid, record] : tree["receivers"].items()) out[record["username"].get<std::string>()] = {uuid, record};
  return out;
}

TEST(CliRouteRepair, ADeviceSwapIsRepairedByWritingTheSourceOrMakingTheReceiverAgain) {
  // Stage is swapped. Desk takes its senders; Booth refuses a receiver's member writes,
  // so its receivers are made again.
  Site site({{"KM7110", {}, ""}, {"KM7110", {}, ""}, {"KM7110", {"status=403:POST/morvek/receivers"}, ""}});
  site.list(Json::array({{"Stage", site.sim.address(0)}, {"Desk", site.sim.address(1)}, {"Booth", site.sim.address(2)}}));
  const std::string old_mix = site.sim.make_sender(0, "Mix", 5004, "239.40.1");
  const std::string old_talk = site.sim.make_sender(0, "Talk", 5008, "239.40.2");
  for (const char* device : {"Desk", "Booth"}) {
    for (const char* sender : {"Stage:Mix", "Stage:Talk"}) {
      RunResult made = site.run({"route", sender, device});
      ASSERT_EQ(made.status, 0) << made.out << made.err;
    }
  }
  // Nothing to repair on a whole site.
  RunResult nothing = site.run({"routes", "--repair", "--yes"});
  EXPECT_EQ(nothing.status, 0) << nothing.out << nothing.err;
  EXPECT_TRUE(contains(nothing.out, "nothing to repair")) << nothing.out;
  const auto booth_before = receivers_of(site.sim, 2);
  ASSERT_EQ(booth_before.size(), 2u);

  // The swap: every route that took Stage's senders has lost them.
  const Json swapped = site.sim.swap(0);
  EXPECT_EQ(swapped["senders"], 2);
  EXPECT_EQ(swapped["receivers"], 0);
  const auto gone = site.routes();
  EXPECT_EQ(gone.size(), 4u);
  for (const auto& [key, route] : gone) EXPECT_EQ(route["state"], "sender gone") << key.first << " " << key.second;
  // The engineer makes the senders again with the same labels; they get new UUIDs.
  const std::string new_mix = site.sim.make_sender(0, "Mix", 5004, "239.40.1");
  const std::string new_talk = site.sim.make_sender(0, "Talk", 5008, "239.40.2");
  EXPECT_NE(new_mix, old_mix);
  EXPECT_NE(new_talk, old_talk);
  const std::map<std::string, std::string> new_uuid = {{"Mix", new_mix}, {"Talk", new_talk}};
  const std::map<std::string, std::string> old_uuid = {{"Mix", old_mix}, {"Talk", old_talk}};

  // --dry-run: the plan, and not one request that changes anything.
  const std::size_t writes_before = site.writes();
  RunResult dry = site.run({"--json", "routes", "--repair", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(site.writes(), writes_before);
  const Json plan = dry.json();
  EXPECT_EQ(plan["dry_run"], true);
  EXPECT_TRUE(plan["left_alone"].empty()) << plan.dump(2);
  ASSERT_EQ(plan["repairs"].size(), 4u) << plan.dump(2);
  for (const Json& r : plan["repairs"]) {
    const std::string label = r["label"];
    EXPECT_EQ(r["sending_device"], (Json{{"name", "Stage"}, {"address", site.sim.address(0)}}));
    EXPECT_EQ(r["gone_sender_uuid"], old_uuid.at(label));
    EXPECT_EQ(r["sender"]["uuid"], new_uuid.at(label));
    EXPECT_EQ(r["sender"]["channels"], 2);
    EXPECT_EQ(r["plan"], "write source");
    EXPECT_EQ(r["source"]["url"], "/morvek/senders/" + new_uuid.at(label));
    EXPECT_FALSE(r.contains("repaired")) << "nothing was carried out";
  }
  // The text plan says the same.
  RunResult dry_text = site.run({"routes", "--repair", "--dry-run"});
  EXPECT_EQ(dry_text.status, 0) << dry_text.err;
  EXPECT_TRUE(contains(dry_text.out, "dry run: nothing is sent")) << dry_text.out;
  EXPECT_TRUE(contains(dry_text.out, "Stage: Mix (" + new_mix + ")")) << dry_text.out;
  EXPECT_EQ(site.writes(), writes_before);

  // Not on a terminal and without --yes: refused as wrong usage, nothing sent.
  RunResult unasked = site.run({"routes", "--repair"});
  EXPECT_EQ(unasked.status, 2) << unasked.out << unasked.err;
  EXPECT_TRUE(contains(unasked.err, "give --yes")) << unasked.err;
  EXPECT_EQ(site.writes(), writes_before);
  // On a terminal it asks; "n" sends nothing, and is no failure.
  {
    RunOptions o;
    o.cwd = site.dir.path();
    RunResult no = orvo_cli_test::run_orvo_on_terminal(
        {"--port", std::to_string(site.sim.port(0)), "routes", "--repair"}, o, {{"[y/N]", "n\n"}});
    EXPECT_EQ(no.status, 0) << no.out;
    EXPECT_TRUE(contains(no.out, "Repair 4 routes as planned?")) << no.out;
    EXPECT_TRUE(contains(no.out, "nothing was sent")) << no.out;
    EXPECT_EQ(site.writes(), writes_before);
  }
  // The flags of the repair go with --repair only.
  EXPECT_EQ(site.run({"routes", "--dry-run"}).status, 2);

  RunResult done = site.run({"--json", "routes", "--repair", "--yes"});
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  const Json result = done.json();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["repaired"], 4);
  EXPECT_EQ(result["failed"], 0);
  for (const Json& r : result["repairs"]) {
    const bool booth = r["receiving_device"]["name"] == "Booth";
    EXPECT_EQ(r["repaired"], true) << r.dump();
    EXPECT_EQ(r["way"], booth ? "make again" : "write source") << r.dump();
    EXPECT_EQ(r["detail"], booth ? "made again: the device refused the source write (status 403)"
                                 : "source written and read back");
    EXPECT_TRUE(r["lost"].is_null());
  }
  // Every route is ok again, each taking the new sender of its label.
  const auto after = site.routes();
  ASSERT_EQ(after.size(), 4u);
  for (const auto& [key, route] : after) {
    EXPECT_EQ(route["state"], "ok") << key.first << " " << key.second;
    EXPECT_EQ(route["sender_uuid"], new_uuid.at(key.second));
  }
  // Desk's receivers had their source member written; Booth's were made again under the
  // same UUID, label, ports and NICs.
  std::set<std::string> written;
  for (const auto& r : site.sim.requests_to(1)) {
    if (r.method == "POST") written.insert(r.path);
  }
  for (const auto& [label, receiver] : receivers_of(site.sim, 1)) {
    EXPECT_EQ(written.count("/morvek/receivers/" + receiver.first + "/sender"), 1u) << label;
  }
  const auto booth_after = receivers_of(site.sim, 2);
  ASSERT_EQ(booth_after.size(), 2u);
  for (const auto& [label, before] : booth_before) {
    ASSERT_EQ(booth_after.count(label), 1u) << label;
    const auto& [uuid, record] = booth_after.at(label);
    EXPECT_EQ(uuid, before.first);
    Json expected = before.second;
    expected["sender"]["url"] = "/morvek/senders/" + new_uuid.at(label);
    EXPECT_EQ(record, expected);
  }
  bool booth_put = false;
  for (const auto& r : site.sim.requests_to(2)) booth_put = booth_put || r.method == "PUT";
  EXPECT_TRUE(booth_put);
}

// A route with no sender of its label is left alone and named; a receiver that the device
// will neither change nor take again is reported lost, whole.
TEST(CliRouteRepair, RoutesLeftAloneAndAReceiverThatCannotBeMadeAgainAreNamed) {
  Site site({{"KM7110", {}, ""},
             {"KM7110", {}, ""},
             {"KM7110", {"status=403:POST/morvek/receivers", "status=500:PUT/morvek/receivers"}, ""}});
  site.list(Json::array({{"Stage", site.sim.address(0)}, {"Desk", site.sim.address(1)}, {"Rack", site.sim.address(2)}}));
  const std::string old_mix = site.sim.make_sender(0, "Mix", 5004, "239.41.1");
  site.sim.make_sender(0, "Talk", 5008, "239.41.2");
  ASSERT_EQ(site.run({"route", "Stage:Mix", "Desk"}).status, 0);
  ASSERT_EQ(site.run({"route", "Stage:Talk", "Desk"}).status, 0);
  // Rack takes no PUT: its receiver is put there as a device would hold it.
  const std::string rack_receiver = "0a0a0a0a-0a0a-4a0a-8a0a-0a0a0a0a0a0a";
  const Json stage_host = site.sim.state(1)["morvek"]["receivers"].begin().value()["sender"]["hostname"];
  const Json record = {{"nics", {5, 6}},       {"locked", false},     {"username", "Mix"},
                       {"ports", {{1}, {2}}},  {"samplerate", 48000}, {"linkoffset", 20000},
                       {"enabled", true},
                       {"sender", {{"protocol", "morvek_hca"}, {"hostname", stage_host}, {"url", "/morvek/senders/" + old_mix}}}};
  site.sim.patch_state("/receivers", Json{{rack_receiver, record}}, 2);

  site.sim.swap(0);
  const std::string new_mix = site.sim.make_sender(0, "Mix", 5004, "239.41.1");  // Talk is not made again

  RunResult done = site.run({"--json", "routes", "--repair", "--yes"});
  EXPECT_EQ(done.status, 1) << done.out << done.err;
  const Json result = done.json();
  EXPECT_EQ(result["ok"], false);
  ASSERT_EQ(result["left_alone"].size(), 1u) << result.dump(2);
  EXPECT_EQ(result["left_alone"][0]["label"], "Talk");
  EXPECT_EQ(result["left_alone"][0]["reason"], "no sender labelled 'Talk' on Stage");
  ASSERT_EQ(result["repairs"].size(), 2u) << result.dump(2);
  EXPECT_EQ(result["repaired"], 1);
  EXPECT_EQ(result["failed"], 1);
  for (const Json& r : result["repairs"]) {
    if (r["receiving_device"]["name"] == "Desk") {
      EXPECT_EQ(r["repaired"], true);
      continue;
    }
    EXPECT_EQ(r["repaired"], false);
    EXPECT_EQ(r["way"], "make again");
    const std::string detail = r["detail"];
    EXPECT_TRUE(contains(detail, "refused the source write (status 403)")) << detail;
    EXPECT_TRUE(contains(detail, "making it again was refused")) << detail;
    EXPECT_TRUE(contains(detail, "putting it back failed")) << detail;
    ASSERT_TRUE(r["lost"].is_string()) << r.dump();
    const std::string lost = r["lost"];
    EXPECT_TRUE(contains(lost, "the receiver 'Mix' on Rack (UUID " + rack_receiver + ", ports 1-2) was removed and is lost"))
        << lost;
    EXPECT_TRUE(contains(lost, "\"linkoffset\": 20000")) << "its record, whole: " << lost;
  }
  EXPECT_TRUE(contains(done.err, "LOST: the receiver 'Mix' on Rack")) << done.err;
  EXPECT_TRUE(receivers_of(site.sim, 2).empty());
  const auto after = site.routes();
  EXPECT_EQ(after.at({"Desk", "Mix"})["state"], "ok");
  EXPECT_EQ(after.at({"Desk", "Mix"})["sender_uuid"], new_mix);
  EXPECT_EQ(after.at({"Desk", "Talk"})["state"], "sender gone");

  // The text form names the route left alone and the failure.
  site.sim.make_sender(0, "Talk", 5008, "239.41.2");
  RunResult text = site.run({"routes", "--repair", "--yes"});
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_TRUE(contains(text.out, "1 route to repair, 0 left alone")) << text.out;
  EXPECT_TRUE(contains(text.out, "repaired")) << text.out;
  EXPECT_EQ(site.routes().at({"Desk", "Talk"})["state"], "ok");
}

}  // namespace

// Where the device refuses the source write and then the receiver's making again, the
// receiver is made once more as it was: the same UUID and record, still taking the gone
// sender, and the result says it was put back.
TEST(CliRouteRepair, AReceiverThatCannotBeMadeAgainIsPutBackAsItWas) {
  Site site({{"KM7110", {}, ""},
             {"KM7110", {"status=403:POST/morvek/receivers", "status-once=500:PUT/morvek/receivers"}, ""}});
  site.list(Json::array({{"Stage", site.sim.address(0)}, {"Rack", site.sim.address(1)}}));
  const std::string old_mix = site.sim.make_sender(0, "Mix", 5004, "239.42.1");
  // Rack refuses its first PUT: its receiver is put there as a device would hold it.
  const std::string rack_receiver = "0b0b0b0b-0b0b-4b0b-8b0b-0b0b0b0b0b0b";
  const std::string stage_host = orvo_module::hostname_from_record(site.sim.state(0)["morvek"]["hardware"]);
  const Json record = {{"nics", {5, 6}},       {"locked", false},     {"username", "Mix"},
                       {"ports", {{1}, {2}}},  {"samplerate", 48000}, {"linkoffset", 20000},
                       {"enabled", true},
                       {"sender", {{"protocol", "morvek_hca"}, {"hostname", stage_host}, {"url", "/morvek/senders/" + old_mix}}}};
  site.sim.patch_state("/receivers", Json{{rack_receiver, record}}, 1);
  const Json before = site.sim.state(1)["morvek"]["receivers"][rack_receiver];

  site.sim.swap(0);
  site.sim.make_sender(0, "Mix", 5004, "239.42.1");
  ASSERT_EQ(site.routes().at({"Rack", "Mix"})["state"], "sender gone");

  RunResult done = site.run({"--json", "routes", "--repair", "--yes"});
  EXPECT_EQ(done.status, 1) << done.out << done.err;
  const Json result = done.json();
  ASSERT_EQ(result["repairs"].size(), 1u) << result.dump(2);
  const Json& r = result["repairs"][0];
  EXPECT_EQ(r["repaired"], false);
  EXPECT_EQ(r["way"], "make again");
  EXPECT_TRUE(r["lost"].is_null()) << r.dump();
  const std::string detail = r["detail"];
  EXPECT_TRUE(contains(detail, "refused the source write (status 403)")) << detail;
  EXPECT_TRUE(contains(detail, "making it again was refused (status 500")) << detail;
  EXPECT_TRUE(contains(detail, "the receiver 'Mix' on Rack was put back as it was")) << detail;
  EXPECT_FALSE(contains(done.err, "LOST")) << done.err;
  // Back under its own UUID, every member as it was, and still the gone sender's.
  const Json receivers = site.sim.state(1)["morvek"]["receivers"];
  ASSERT_EQ(receivers.size(), 1u) << receivers.dump(2);
  ASSERT_TRUE(receivers.contains(rack_receiver)) << receivers.dump(2);
  EXPECT_EQ(receivers[rack_receiver], before);
  EXPECT_EQ(site.routes().at({"Rack", "Mix"})["state"], "sender gone");
}
