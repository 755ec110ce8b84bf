// `orvo snapshot save`, `diff` and `apply`: the real binary against simulated devices.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/orvo_module.h"
#include "orvo_run.h"
#include "sim_process.h"

using orvo_cli_test::RunOptions;
using orvo_cli_test::RunResult;
using Json = nlohmann::ordered_json;

namespace {

// Runs the real orvo binary's snapshot save, diff and apply commands against simulated KM7140
// devices in a temporary working folder, judging the results by exit status, text, JSON output and
// the requests each device received. Site wraps SimSite: it writes the device list from names in
// the simulator's order, runs orvo on the simulator's port with text for stdin, and lists each
// device's non-GET requests so a test can show that nothing was sent. build_show lays out three
// senders and three routes through orvo itself, clear_all strips every stream off the devices, and
// routes_of reads the routes back. Each test lists the names before running any command, because
// orvo reads devices.json from the folder.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Its list and run take other parameters than SimSite's and so hide them; the base forms are
// reached only through the qualified calls inside.
struct Site : orvo_cli_test::SimSite {
  using SimSite::SimSite;
  // The devices listed under these names, in the simulator's order.
  void list(const std::vector<std::string>& names) {
    Json l = Json::array();
    // Name i is paired with device i, so {"Desk", "Stage", "Truck"} makes Desk device 0, Stage 1
    // and Truck 2.
    for (std::size_t i = 0; i < names.size(); ++i) l.push_back({names[i], sim.address(i)});
    SimSite::list(l);
  }
  RunResult run(std::vector<std::string> args, const std::string& input = "") {
    // Only the input is set here; SimSite::run fills in the working folder and puts --port first.
    // Stdin is always text, never a terminal, so any confirmation needs --yes.
    RunOptions o;
    o.input = input;
    return SimSite::run(std::move(args), std::move(o));
  }
  // Requests other than reads that reached the device.
  std::vector<std::string> writes(std::size_t device) const {
    std::vector<std::string> out;
    for (const auto& r : sim.requests_to(device)) {
      // Entries read "METHOD path"; the callers compare only their count or content, never their
      // order.
      if (r.method != "GET") out.push_back(r.method + " " + r.path);
    }
    return out;
  }
};

// Desk sends Mix and Talk; Stage sends Return and takes Mix; Truck takes Talk and Return.
void build_show(Site& site) {
  site.sim.make_sender(0, "Mix", 5004, "239.51.1");
  site.sim.make_sender(0, "Talk", 5008, "239.51.2");
  site.sim.make_sender(1, "Return", 5012, "239.51.3");
  // Each route goes through `orvo route`, so the receivers are shaped as orvo makes them, and
  // Truck ends with two receivers, Talk then Return.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"Desk:Mix", "Stage"}, {"Desk:Talk", "Truck"}, {"Stage:Return", "Truck"}}) {
    RunResult r = site.run({"route", from, to});
    ASSERT_EQ(r.status, 0) << from << " -> " << to << ": " << r.err;
  }
}

void clear_all(Site& site, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    // Receivers go before senders on each device, and --yes is needed because stdin is not a
    // terminal.
    for (const char* direction : {"receivers", "senders"}) {
      RunResult r = site.run({"remove-all", n, direction, "--yes"});
      ASSERT_EQ(r.status, 0) << n << " " << direction << ": " << r.err;
    }
  }
}

Json routes_of(Site& site) {
  RunResult r = site.run({"--json", "routes"});
  // EXPECT rather than ASSERT, so a failing run still returns; json() fails the test when stdout
  // is not JSON.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r.json()["routes"];
}

TEST(CliSnapshot, RoundTripSaveRemoveApplyDiffEqual) {
  Site site({{"KM7140", {}, ""}, {"KM7140", {}, ""}, {"KM7140", {}, ""}});
  const std::vector<std::string> names{"Desk", "Stage", "Truck"};
  site.list(names);
  build_show(site);

  RunResult saved = site.run({"--json", "snapshot", "save", "show.json"});
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.json()["devices"].size(), 3u);
  const Json file = Json::parse(orvo_cli_test::read_file(site.dir.path() / "show.json"));
  EXPECT_EQ(file["format"], "orvo-snapshot");
  // devices[2] is Truck and receivers[1] its Return receiver: the source is kept as a device name
  // and a sender label, not a UUID.
  EXPECT_EQ(file["devices"][2]["receivers"][1]["source"], (Json{{"device", "Stage"}, {"sender", "Return"}}));
  EXPECT_FALSE(file["devices"][0].contains("settings")) << "settings only with --with-settings";
  // No temporary file is left beside it.
  EXPECT_EQ(orvo_cli_test::files_below(site.dir.path()).size(), 2u);

  RunResult same = site.run({"snapshot", "diff", "show.json"});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_TRUE(contains(same.out, "The network is as in the snapshot.")) << same.out;

  clear_all(site, names);
  RunResult differ = site.run({"--json", "snapshot", "diff", "show.json"});
  EXPECT_EQ(differ.status, 1) << differ.err;
  std::map<std::string, int> kinds;
  const Json differ_doc = differ.json();
  for (const Json& d : differ_doc["devices"]) {
    for (const Json& x : d["differences"]) ++kinds[x["kind"].get<std::string>()];
  }
  // Six missing items: the three senders and the three receivers of build_show.
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"missing", 6}}));

  // Not on a terminal and without --yes: refused, nothing sent.
  const std::size_t before = site.writes(0).size() + site.writes(1).size() + site.writes(2).size();
  RunResult asked = site.run({"snapshot", "apply", "show.json"});
  EXPECT_EQ(asked.status, 2) << asked.err;
  EXPECT_TRUE(contains(asked.err, "give --yes")) << asked.err;
  EXPECT_TRUE(contains(asked.out, "Plan:")) << "the plan is shown first: " << asked.out;
  EXPECT_EQ(site.writes(0).size() + site.writes(1).size() + site.writes(2).size(), before);

  RunResult applied = site.run({"snapshot", "apply", "show.json", "--yes"});
  ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
  EXPECT_TRUE(contains(applied.out, "Desk (" + site.sim.address(0) + "): 2 created")) << applied.out;
  EXPECT_TRUE(contains(applied.out, "Truck (" + site.sim.address(2) + "): 2 created")) << applied.out;
  RunResult equal = site.run({"snapshot", "diff", "show.json"});
  EXPECT_EQ(equal.status, 0) << equal.out << equal.err;
  // The senders have new UUIDs; every receiver takes the new one, by reference.
  const Json routes = routes_of(site);
  ASSERT_EQ(routes.size(), 3u);
  for (const Json& r : routes) EXPECT_EQ(r["state"], "ok") << r.dump();
  // The sender is made again with a new UUID, so the first route's sender no longer matches the
  // UUID recorded for Desk's first sender.
  EXPECT_NE(routes[0]["sender_uuid"], file["devices"][0]["senders"][0]["uuid"]);

  // An extra stream is left alone, and removed with --prune.
  site.sim.make_sender(0, "Extra", 5020, "239.51.9");
  RunResult left = site.run({"snapshot", "apply", "show.json", "--yes"});
  EXPECT_EQ(left.status, 0) << left.err;
  EXPECT_TRUE(contains(left.out, "removed only with --prune")) << left.out;
  EXPECT_EQ(site.run({"snapshot", "diff", "show.json"}).status, 1);
  RunResult pruned = site.run({"--json", "snapshot", "apply", "show.json", "--prune", "--yes"});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(pruned.json()["devices"][0]["steps"][0]["result"], "removed");
  EXPECT_EQ(site.run({"snapshot", "diff", "show.json"}).status, 0);
}

TEST(CliSnapshot, RefusalMidApplyStopsThatDeviceOnly) {
  // The show is saved on one set of devices...
  std::string snapshot_text;
  {
    // The first Site lives only in this block; only the snapshot's text leaves it, written into a
    // fresh folder below.
    Site first({{"KM7140", {}, ""}, {"KM7140", {}, ""}, {"KM7140", {}, ""}});
    first.list({"Desk", "Stage", "Truck"});
    build_show(first);
    RunResult saved = first.run({"snapshot", "save", "show.json"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    snapshot_text = orvo_cli_test::read_file(first.dir.path() / "show.json");
  }
  // ...and applied to empty ones of the same names, where Stage refuses to make senders.
  Site site({{"KM7140", {}, ""}, {"KM7140", {"status=507:PUT/morvek/senders"}, ""}, {"KM7140", {}, ""}});
  site.list({"Desk", "Stage", "Truck"});
  site.dir.write("show.json", snapshot_text);
  RunResult applied = site.run({"--json", "snapshot", "apply", "show.json", "--yes"});
  EXPECT_EQ(applied.status, 1) << applied.out << applied.err;
  EXPECT_TRUE(contains(applied.err, "Stage (" + site.sim.address(1) + "): sender 'Return'")) << applied.err;
  EXPECT_TRUE(contains(applied.err, "507")) << applied.err;
  const Json doc = applied.json();
  EXPECT_EQ(doc["ok"], false);
  std::map<std::string, std::vector<std::string>> results;
  for (const Json& d : doc["devices"]) {
    for (const Json& s : d["steps"]) {
      results[d["device"]["name"].get<std::string>()].push_back(s["item"].get<std::string>() + " " +
                                                                s["name"].get<std::string>() + ": " +
                                                                s["result"].get<std::string>());
    }
  }
  EXPECT_EQ(results["Desk"], (std::vector<std::string>{"sender Mix: created", "sender Talk: created"}));
  // Stage stops at the refusal: its receiver is not made.
  EXPECT_EQ(results["Stage"], (std::vector<std::string>{"sender Return: refused", "receiver Mix: not done"}));
  EXPECT_EQ(doc["devices"][1]["stopped"], true);
  // Truck goes on: the receiver of Desk's sender is made, the one of Stage's is not.
  EXPECT_EQ(results["Truck"], (std::vector<std::string>{"receiver Talk: created", "receiver Return: not done"}));
  std::size_t named = 0;
  // Exactly one of Truck's steps names Return, and its detail must point at the unmade sender.
  for (const Json& s : doc["devices"][2]["steps"]) {
    if (s["name"] != "Return") continue;
    ++named;
    EXPECT_TRUE(contains(s["detail"].get<std::string>(), "its sender Stage: Return was not made")) << s.dump();
  }
  EXPECT_EQ(named, 1u);

  // Nothing half-made: Stage has no stream; Truck has only the receiver whose sender is there.
  for (const char* direction : {"senders", "receivers"}) {
    RunResult list = site.run({"--json", direction, "Stage"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(list.json()[direction].empty()) << list.out;
  }
  const Json routes = routes_of(site);
  ASSERT_EQ(routes.size(), 1u) << routes.dump();
  EXPECT_EQ(routes[0]["label"], "Talk");
  EXPECT_EQ(routes[0]["state"], "ok");
}

// Each bad file must be refused with status 2, its own message, no stdout and no request to any
// device, whichever of diff, apply --yes or apply --dry-run reads it.
TEST(CliSnapshot, BadInputIsRefusedBeforeAnythingIsSent) {
  Site site({{"KM7140", {}, ""}, {"KM7140", {}, ""}});
  site.list({"Desk", "Stage"});
  site.sim.make_sender(0, "Mix", 5004, "239.52.1");
  ASSERT_EQ(site.run({"snapshot", "save", "good.json"}).status, 0);
  const Json good = Json::parse(orvo_cli_test::read_file(site.dir.path() / "good.json"));
  ASSERT_EQ(site.run({"export", "Desk", "-o", "preset.json"}).status, 0);
  // Each variant copies the good snapshot and spoils one thing: the version, a device name that is
  // not listed, or a sender label.
  Json newer = good;
  newer["version"] = 7;
  site.dir.write("newer.json", newer.dump());
  Json stranger = good;
  stranger["devices"][1]["name"] = "Balcony";
  site.dir.write("stranger.json", stranger.dump());
  // Cut off after the first member, so the text is not JSON.
  site.dir.write("broken.json", "{\"format\": \"orvo-snapshot\", ");
  Json bad_label = good;
  bad_label["devices"][0]["senders"][0]["label"] = "Mi[x";
  site.dir.write("label.json", bad_label.dump());

  struct Case {
    const char* file;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"preset.json", "not a snapshot: \"format\" is not \"orvo-snapshot\" (it is a preset of one device"},
      {"newer.json", "version 7, newer than this orvo reads (version 1)"},
      {"stranger.json", "does not list: 'Balcony'; nothing was sent"},
      {"broken.json", "not a valid snapshot: the file is not JSON"},
      {"absent.json", "cannot read absent.json"},
      {"label.json", "label.json: not a valid snapshot: device 'Desk': sender 'Mi[x'"},
  };
  // Taken before the loop of six files by three commands, eighteen runs, and compared after all of
  // them.
  const std::size_t requests_before = site.sim.requests_to(0).size() + site.sim.requests_to(1).size();
  for (const Case& c : cases) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"snapshot", "diff", c.file},
                                                 std::vector<std::string>{"snapshot", "apply", c.file, "--yes"},
                                                 std::vector<std::string>{"snapshot", "apply", c.file, "--dry-run"}}) {
      RunResult r = site.run(args);
      EXPECT_EQ(r.status, 2) << c.file << " " << args[1] << ": " << r.out << r.err;
      EXPECT_TRUE(contains(r.err, c.message)) << c.file << " " << args[1] << ": " << r.err;
      // Empty stdout shows the refusal came before any plan was printed.
      EXPECT_TRUE(r.out.empty()) << c.file << " " << args[1] << ": " << r.out;
    }
  }
  // Not a request of any kind reached a device.
  EXPECT_EQ(site.sim.requests_to(0).size() + site.sim.requests_to(1).size(), requests_before);
  // A device of the snapshot that --device names must be in it.
  RunResult unknown = site.run({"snapshot", "apply", "good.json", "--device", "Balcony", "--yes"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(contains(unknown.err, "no device named 'Balcony'")) << unknown.err;
}

TEST(CliSnapshot, SaveNamesSilentDevicesAndWritesOnlyWithPartial) {
  Site site({{"KM7140", {}, ""}});
  // Spare is on a random loopback address outside the simulator, where the save expects no answer.
  const std::string silent = orvo_test::random_loopback_address();
  // Written directly because Site::list takes its addresses from the simulator only.
  site.dir.write("devices.json", Json::array({{"Desk", site.sim.address(0)}, {"Spare", silent}}).dump());
  site.sim.make_sender(0, "Mix", 5004, "239.53.1");
  RunResult whole = site.run({"snapshot", "save", "show.json"});
  EXPECT_EQ(whole.status, 1);
  EXPECT_TRUE(contains(whole.err, "not saved: Spare (" + silent + "): no answer")) << whole.err;
  EXPECT_TRUE(contains(whole.err, "nothing written (give --partial")) << whole.err;
  // Without --partial a device that did not answer means no file at all.
  EXPECT_FALSE(std::filesystem::exists(site.dir.path() / "show.json"));
  // --partial writes the devices that answered and names Spare under left_out; --with-settings
  // adds each device's settings.
  RunResult part = site.run({"--json", "snapshot", "save", "show.json", "--partial", "--with-settings"});
  EXPECT_EQ(part.status, 0) << part.err;
  EXPECT_EQ(part.json()["left_out"][0]["device"]["name"], "Spare");
  const Json file = Json::parse(orvo_cli_test::read_file(site.dir.path() / "show.json"));
  ASSERT_EQ(file["devices"].size(), 1u);
  EXPECT_EQ(file["devices"][0]["name"], "Desk");
  EXPECT_EQ(file["devices"][0]["settings"]["packet_time"].is_number_integer(), true) << file.dump();
  EXPECT_FALSE(file["devices"][0].contains("interfaces"));

  // Settings saved are compared: a changed level is a difference, apply puts it back.
  RunResult set = site.run({"set", "Desk", "--operating-level", "24"});
  ASSERT_EQ(set.status, 0) << set.out << set.err;
  RunResult differ = site.run({"snapshot", "diff", "show.json"});
  EXPECT_EQ(differ.status, 1) << differ.out;
  EXPECT_TRUE(contains(differ.out, "settings differ: running_levels")) << differ.out;
  RunResult applied = site.run({"snapshot", "apply", "show.json", "--yes"});
  // Spare, in the list but not in the snapshot, is not worked on.
  EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
  RunResult equal = site.run({"snapshot", "diff", "show.json"});
  EXPECT_EQ(equal.status, 0) << equal.out << equal.err;
}

}  // namespace
