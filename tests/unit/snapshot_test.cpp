// Network snapshots without a network: the document written from readings, read back,
// refused when it is not one, and compared with readings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/snapshot.h"
#include "client/snapshot_apply.h"

namespace {

using network::DeviceReading;
using network::DeviceState;
using network::StreamRecord;
using Json = nlohmann::ordered_json;

// Builds a sender on ports 1 to width, with the primary group.1 and secondary group.2 on the same
// UDP port.
Json sender(const std::string& label, const std::string& group, long udp, int width) {
  Json ports = Json::array();
  for (int i = 1; i <= width; ++i) ports.push_back(i);
  return Json{{"username", label},      {"ports", ports},   {"nics", {0, 1}},
              {"transportips", {group + ".1", group + ".2"}}, {"udpports", {udp, udp}},
              {"codec", "L24"},        {"ptime", 125},     {"dscp", 34},
              {"ttl", 64},             {"payloadtype", 97}};
}

// Builds a receiver that names its source by reference: the sending device's host name and the
// sender's path with its UUID. Each port goes in its own one-port list.
Json receiver_by_reference(const std::string& label, const std::string& host, const std::string& uuid, int width) {
  Json ports = Json::array();
  for (int i = 1; i <= width; ++i) ports.push_back(Json::array({i}));
  return Json{{"username", label},
              {"ports", ports},
              {"nics", {0, 1}},
              {"linkoffset", 2000},
              {"samplerate", 48000},
              {"sender", {{"protocol", "morvek_hca"}, {"hostname", host}, {"url", "/morvek/senders/" + uuid}}}};
}

// Builds a receiver that carries the stream's description (groups, port, format) and names no
// device. The snapshot has to find its source by matching the values.
Json receiver_by_description(const std::string& label, const std::string& group, long udp) {
  return Json{{"username", label},
              {"ports", {{1}, {2}}},
              {"nics", {0, 1}},
              {"linkoffset", 2000},
              {"samplerate", 48000},
              {"sender",
               {{"transportips", {group + ".1", group + ".2"}},
                {"udpports", {udp, udp}},
                {"ptime", 125},
                {"codec", "L24"},
                {"numchannels", 2},
                {"samplerate", 48000}}}};
}

// Builds an online reading. Every device here is of type "Plexo I/O", which the apply plan
// compares with the snapshot's type.
DeviceReading device(const std::string& name, const std::string& address, const std::string& host) {
  DeviceReading d;
  d.entry = {name, address};
  d.state = DeviceState::online;
  d.model = "KM7140";
  d.type = "Plexo I/O";
  d.host_name = host;
  return d;
}

// Desk sends Main and Aux; Stage takes Main by reference, Aux by description, and an
// outside group by description; Stage also has a receiver with no source.
std::vector<DeviceReading> site() {
  // Desk's host name is what Stage's reference for Main names, so the two must stay equal for Main
  // to resolve.
  DeviceReading desk = device("Desk", "127.0.0.2", "desk-1-pri.local");
  desk.senders.push_back({"11111111-1111-4111-8111-111111111111", sender("Main", "239.1.1", 5004, 2)});
  desk.senders.push_back({"u-aux", sender("Aux", "239.1.2", 5004, 2)});
  DeviceReading stage = device("Stage", "127.0.0.3", "stage-1-pri.local");
  stage.receivers.push_back({"r-main", receiver_by_reference("Main in", "desk-1-pri.local", "11111111-1111-4111-8111-111111111111", 2)});
  stage.receivers.push_back({"r-aux", receiver_by_description("Aux in", "239.1.2", 5004)});
  // The group 239.9.9 is sent by no listed sender, so Far keeps no source by meaning.
  stage.receivers.push_back({"r-far", receiver_by_description("Far", "239.9.9", 6000)});
  // A receiver whose sender is null has no source at all.
  stage.receivers.push_back({"r-spare", Json{{"username", "Spare"}, {"ports", {{5}}}, {"nics", {0, 1}},
                                              {"linkoffset", 2000}, {"samplerate", 48000}, {"sender", nullptr}}});
  return {desk, stage};
}

snapshot::Snapshot saved(const std::vector<DeviceReading>& readings) {
  // The snapshot is taken without settings and written to text, then parsed back, so comparisons
  // see only what a saved file would hold.
  return snapshot::parse(snapshot::to_json(snapshot::take(readings, {}, false, "2026-01-01T00:00:00Z")).dump());
}

TEST(Snapshot, WrittenAndReadBackWithSourcesByMeaningAndValue) {
  std::vector<DeviceReading> readings = site();
  DeviceReading silent = device("Gone", "127.0.0.4", "gone.local");
  // A device in state no_answer is left out when the snapshot is written.
  silent.state = DeviceState::no_answer;
  readings.push_back(silent);
  const Json doc = snapshot::to_json(snapshot::take(readings, {}, false, "2026-01-01T00:00:00Z"));
  EXPECT_EQ(doc["format"], "orvo-snapshot");
  EXPECT_EQ(doc["version"], 1);
  ASSERT_EQ(doc["devices"].size(), 2u) << "a device that does not answer is left out";
  const Json& stage = doc["devices"][1];
  EXPECT_EQ(stage["name"], "Stage");
  // Without settings asked for, neither settings nor interfaces are written.
  EXPECT_FALSE(stage.contains("settings"));
  EXPECT_FALSE(stage.contains("interfaces"));
  ASSERT_EQ(stage["receivers"].size(), 4u);
  // The reference (host desk-1-pri.local, the path with Main's UUID) resolves to Desk's sender
  // labelled Main. The reference itself stays under sender.reference.
  EXPECT_EQ(stage["receivers"][0]["source"], (Json{{"device", "Desk"}, {"sender", "Main"}}));
  EXPECT_EQ(stage["receivers"][0]["sender"]["reference"]["url"], "/morvek/senders/11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(stage["receivers"][0]["uuid"], "r-main");
  // Aux in is matched by value: its group 239.1.2 and UDP 5004 equal those of Desk's Aux.
  EXPECT_EQ(stage["receivers"][1]["source"], (Json{{"device", "Desk"}, {"sender", "Aux"}}));
  EXPECT_TRUE(stage["receivers"][2]["source"].is_null()) << "no listed sender sends that group";
  EXPECT_TRUE(stage["receivers"][3]["source"].is_null());
  EXPECT_EQ(doc["devices"][0]["senders"][0]["uuid"], "11111111-1111-4111-8111-111111111111");
  // Members get the document's own names when written, transportips becoming transport_ips.
  EXPECT_EQ(doc["devices"][0]["senders"][0]["transport_ips"], Json::array({"239.1.1.1", "239.1.1.2"}));

  const snapshot::Snapshot back = snapshot::parse(doc.dump());
  ASSERT_EQ(back.devices.size(), 2u);
  ASSERT_TRUE(back.devices[1].receivers[0].source);
  // shown() writes a source as "device: sender".
  EXPECT_EQ(back.devices[1].receivers[0].source->shown(), "Desk: Main");
  // On reading back, a receiver's uuid and source are held outside its entry, so the entry
  // contains neither.
  EXPECT_FALSE(back.devices[1].receivers[0].entry.contains("uuid"));
  EXPECT_FALSE(back.devices[1].receivers[0].entry.contains("source"));
  EXPECT_EQ(back.devices[0].senders[1].uuid, "u-aux");

  // Settings only when asked for.
  std::vector<std::optional<Json>> settings(readings.size());
  // Settings are indexed by the reading's position, so index 0 belongs to Desk.
  settings[0] = Json{{"packet_time", 125}};
  // With settings asked for, they are written per device, with the flag with_settings.
  const Json with = snapshot::to_json(snapshot::take(readings, settings, true, ""));
  EXPECT_EQ(with["devices"][0]["settings"], (Json{{"packet_time", 125}}));
  EXPECT_EQ(with["with_settings"], true);
  // The same settings are dropped when not asked for.
  EXPECT_FALSE(snapshot::to_json(snapshot::take(readings, settings, false, ""))["devices"][0].contains("settings"));
}

TEST(Snapshot, BadFilesAreRefusedWithTheReason) {
  const Json good = snapshot::to_json(snapshot::take(site(), {}, false, ""));
  // Copies the good document and makes one change, so each case breaks exactly one rule.
  auto with = [&](const std::function<void(Json&)>& change) {
    Json d = good;
    change(d);
    return d.dump();
  };
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"format\": ", "not a valid snapshot: the file is not JSON"},
      {"not an object", "[1, 2]", "the document is not a JSON object"},
      {"a preset", R"({"format": "orvo-preset", "version": 1})", "it is a preset of one device"},
      {"no format", R"({"version": 1, "devices": []})", "not a snapshot: \"format\" is not \"orvo-snapshot\""},
      {"newer version", with([](Json& d) { d["version"] = 2; }), "version 2, newer than this orvo reads (version 1)"},
      {"version as text", with([](Json& d) { d["version"] = "1"; }), "\"version\" is not a whole number"},
      {"no devices", with([](Json& d) { d.erase("devices"); }), "the document lacks \"devices\""},
      {"devices not a list", with([](Json& d) { d["devices"] = Json::object(); }), "\"devices\" is not a list"},
      {"device without name", with([](Json& d) { d["devices"][0].erase("name"); }), "a device lacks \"name\""},
      {"a name twice", with([](Json& d) { d["devices"][1]["name"] = "Desk"; }), "the device 'Desk' is named twice"},
      {"type a number", with([](Json& d) { d["devices"][0]["type"] = 3; }), "device 'Desk': \"type\" is not a text or null"},
      {"sender without uuid", with([](Json& d) { d["devices"][0]["senders"][0].erase("uuid"); }),
       "device 'Desk': sender 'Main' lacks \"uuid\""},
      {"sender ports not a list", with([](Json& d) { d["devices"][0]["senders"][0]["ports"] = 1; }),
       "sender 'Main': \"ports\" is not a list"},
      {"sender ptime a text", with([](Json& d) { d["devices"][0]["senders"][1]["ptime"] = "125"; }),
       "sender 'Aux': \"ptime\" is not a whole number"},
      {"receiver without source", with([](Json& d) { d["devices"][1]["receivers"][0].erase("source"); }),
       "receiver 'Main in' lacks \"source\""},
      {"receiver sender odd", with([](Json& d) { d["devices"][1]["receivers"][1]["sender"] = Json{{"x", 1}}; }),
       "receiver 'Aux in': \"sender\" is neither null, a reference nor a description"},
      {"source names no sender",
       with([](Json& d) { d["devices"][1]["receivers"][0]["source"]["sender"] = "Nothing"; }),
       "receiver 'Main in' takes 'Desk: Nothing', which is no sender of the snapshot"},
      {"source not an object", with([](Json& d) { d["devices"][1]["receivers"][0]["source"] = "Desk: Main"; }),
       "\"source\" is neither null nor a device and a sender"},
  };
  for (const Case& c : cases) {
    try {
      snapshot::parse(c.text);
      // parse returning normally counts as a failure. Only SnapshotError is caught, so any other
      // exception fails the test as well.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const snapshot::SnapshotError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // The unchanged document must parse, which shows each case failed on its change alone.
  EXPECT_NO_THROW(snapshot::parse(good.dump()));
}

// Returns the first difference with that kind and label, or nullptr. The pointer is valid only
// while the list lives.
const snapshot::Difference* find(const std::vector<snapshot::Difference>& list, snapshot::DifferenceKind kind,
                                 const std::string& label) {
  for (const auto& d : list) {
    if (d.kind == kind && d.label == label) return &d;
  }
  return nullptr;
}

TEST(Snapshot, ComparedByMeaningAndByValue) {
  // compare gives one entry per device of the snapshot, each with its list of differences.
  const snapshot::Snapshot snap = saved(site());
  // The same network: equal.
  for (const auto& d : snapshot::compare(snap, site())) EXPECT_TRUE(d.differences.empty()) << d.device;

  // Main made again under another UUID, and Stage's receiver pointed at it: equal by
  // meaning, though the UUID in the file is another.
  {
    std::vector<DeviceReading> now = site();
    // Main has a new UUID and the receiver's path names it. Both still resolve to "Desk: Main", so
    // nothing differs.
    now[0].senders[0].uuid = "22222222-2222-4222-8222-222222222222";
    now[1].receivers[0].record["sender"]["url"] = "/morvek/senders/22222222-2222-4222-8222-222222222222";
    for (const auto& d : snapshot::compare(snap, now)) EXPECT_TRUE(d.differences.empty()) << d.device;
  }
  // Main made again, the receiver still on the old UUID: its route differs.
  {
    std::vector<DeviceReading> now = site();
    // The receiver's path still holds the old UUID, which no listed sender has. Its source now
    // shows as host: UUID and its route differs. d.uuid is the receiver's own UUID.
    now[0].senders[0].uuid = "22222222-2222-4222-8222-222222222222";
    const auto diffs = snapshot::compare(snap, now);
    ASSERT_EQ(diffs[1].differences.size(), 1u);
    const snapshot::Difference& d = diffs[1].differences[0];
    EXPECT_EQ(d.kind, snapshot::DifferenceKind::route);
    EXPECT_EQ(d.label, "Main in");
    EXPECT_EQ(d.was, "Desk: Main");
    EXPECT_EQ(d.now, "desk-1-pri.local: 11111111-1111-4111-8111-111111111111");
    EXPECT_EQ(d.uuid, "r-main");
  }
  // Missing, extra, changed (naming the member), a receiver taking another sender, and a
  // source without a meaning compared by value.
  {
    std::vector<DeviceReading> now = site();
    now[0].senders.erase(now[0].senders.begin() + 1);                    // Aux missing
    now[0].senders.push_back({"u-new", sender("New", "239.1.7", 5004, 2)});  // extra
    now[0].senders[0].record["ttl"] = 32;                                // Main changed
    now[1].receivers[0].record["linkoffset"] = 4000;                     // changed, same source
    now[1].receivers[2].record["sender"]["udpports"] = {6002, 6002};     // Far by value
    const auto diffs = snapshot::compare(snap, now);
    const auto& desk = diffs[0].differences;
    const auto& stage = diffs[1].differences;
    ASSERT_TRUE(find(desk, snapshot::DifferenceKind::missing, "Aux"));
    // index is Aux's position in the snapshot's sender list, 1.
    EXPECT_EQ(*find(desk, snapshot::DifferenceKind::missing, "Aux")->index, 1u);
    ASSERT_TRUE(find(desk, snapshot::DifferenceKind::extra, "New"));
    EXPECT_EQ(find(desk, snapshot::DifferenceKind::extra, "New")->uuid, "u-new");
    ASSERT_TRUE(find(desk, snapshot::DifferenceKind::changed, "Main"));
    // A change lists the members that differ, only ttl here.
    EXPECT_EQ(find(desk, snapshot::DifferenceKind::changed, "Main")->members, std::vector<std::string>{"ttl"});
    EXPECT_EQ(desk.size(), 3u);
    ASSERT_TRUE(find(stage, snapshot::DifferenceKind::changed, "Main in"));
    // A change is reported under the document's member name, link_offset for linkoffset. The
    // source is unchanged, so there is no route difference.
    EXPECT_EQ(find(stage, snapshot::DifferenceKind::changed, "Main in")->members,
              std::vector<std::string>{"link_offset"});
    EXPECT_FALSE(find(stage, snapshot::DifferenceKind::route, "Main in"));
    // Aux is gone, so the receiver that took it by description takes nothing listed now.
    ASSERT_TRUE(find(stage, snapshot::DifferenceKind::route, "Aux in"));
    // With Aux gone, the description matches no sender, so "now" shows the values: primary group
    // and UDP port.
    EXPECT_EQ(find(stage, snapshot::DifferenceKind::route, "Aux in")->now, "239.1.2.1:5004");
    ASSERT_TRUE(find(stage, snapshot::DifferenceKind::route, "Far"));
    EXPECT_EQ(find(stage, snapshot::DifferenceKind::route, "Far")->was, "239.9.9.1:6000");
    // Far has no source by meaning on either side, so it is compared by value: 6000 against 6002.
    EXPECT_EQ(find(stage, snapshot::DifferenceKind::route, "Far")->now, "239.9.9.1:6002");
    // The three are the change to Main in and the routes of Aux in and Far; Spare does not differ.
    EXPECT_EQ(stage.size(), 3u);
  }
  // A device that does not answer is one "not read" difference.
  {
    std::vector<DeviceReading> now = site();
    // A device that does not answer gets this single difference instead of a comparison of its
    // streams.
    now[1].state = DeviceState::no_answer;
    const auto diffs = snapshot::compare(snap, now);
    ASSERT_EQ(diffs[1].differences.size(), 1u);
    EXPECT_EQ(diffs[1].differences[0].kind, snapshot::DifferenceKind::unread);
    EXPECT_EQ(diffs[1].differences[0].was, "no answer");
  }
}

// The apply's plan from readings alone: per device the removals, then the senders, then
// the receivers; extra streams removed only when pruning; a device of another type or
// one that does not answer is skipped with why; only the chosen devices are planned.
TEST(SnapshotApply, PlanPutsSendersBeforeReceiversAndRemovesOnlyWhenPruning) {
  const snapshot::Snapshot snap = saved(site());
  std::vector<DeviceReading> now = site();
  // Desk loses Main and gains New. Stage loses Main in, and Aux in, now at index 0, gets a new
  // link offset.
  now[0].senders.erase(now[0].senders.begin());                              // Main missing
  now[0].senders.push_back({"u-new", sender("New", "239.1.7", 5004, 2)});    // extra
  now[1].receivers.erase(now[1].receivers.begin());                          // Main in missing
  now[1].receivers[0].record["linkoffset"] = 4000;                           // Aux in changed
  // Flattens the first phase and then the second into "item label: plan" strings. On Desk, New's
  // leave or remove is listed before Main's create.
  auto steps = [](const snapshot::DeviceApply& d) {
    std::vector<std::string> out;
    for (const auto* phase : {&d.first, &d.second}) {
      for (const snapshot::ApplyStep& s : *phase) out.push_back(s.item + " " + s.label + ": " + snapshot::plan_word(s.plan));
    }
    return out;
  };
  struct Case {
    const char* name;
    snapshot::ApplyChoice choice;
    std::vector<std::string> desk, stage;
    std::size_t changes;
  };
  const std::vector<Case> cases{
      {"without pruning", {{}, false, "--prune"}, {"sender New: leave", "sender Main: create"},
       {"receiver Main in: create", "receiver Aux in: replace"}, 3},
      {"pruning", {{}, true, "--prune"}, {"sender New: remove", "sender Main: create"},
       {"receiver Main in: create", "receiver Aux in: replace"}, 4},
  };
  for (const Case& c : cases) {
    const snapshot::ApplyPlan plan = snapshot::plan_apply(snap, now, {}, c.choice);
    ASSERT_EQ(plan.devices.size(), 2u) << c.name;
    EXPECT_EQ(steps(plan.devices[0]), c.desk) << c.name;
    EXPECT_EQ(steps(plan.devices[1]), c.stage) << c.name;
    EXPECT_EQ(plan.changes(), c.changes) << c.name;
    EXPECT_FALSE(plan.skipped_any()) << c.name;
    // The senders the device has now, by label: for the receivers' references.
    EXPECT_EQ(plan.devices[0].sender_uuids.count("New"), 1u) << c.name;
    EXPECT_FALSE(plan.failed()) << c.name;
  }
  const snapshot::ApplyPlan leave = snapshot::plan_apply(snap, now, {}, {{}, false, "\"Remove extra streams\""});
  // The note quotes the third member of the choice word for word.
  EXPECT_EQ(leave.devices[0].first[0].note, "not in the snapshot; removed only with \"Remove extra streams\"");

  // A device of another type and one that does not answer: skipped, with why; only the
  // devices asked for are planned.
  std::vector<DeviceReading> other = site();
  other[0].type = "Voxa Panel";
  other[1].state = DeviceState::no_answer;
  const snapshot::ApplyPlan skipped = snapshot::plan_apply(snap, other, {}, {});
  ASSERT_EQ(skipped.devices.size(), 2u);
  // The refusal names both types, the reading's and the snapshot's.
  EXPECT_EQ(skipped.devices[0].refusal_before, "not worked on: it is a Voxa Panel, the snapshot's is a Plexo I/O");
  ASSERT_TRUE(skipped.devices[1].refusal_before.has_value());
  // For the device that does not answer, only the "not worked on: " prefix is checked.
  EXPECT_EQ(skipped.devices[1].refusal_before->rfind("not worked on: ", 0), 0u);
  EXPECT_TRUE(skipped.skipped_any());
  // Skipping a device counts as a failed plan, with no changes planned.
  EXPECT_TRUE(skipped.failed());
  EXPECT_EQ(skipped.changes(), 0u);
  // For a refused device, result_summary is the refusal text itself.
  EXPECT_EQ(snapshot::result_summary(skipped.devices[0]), *skipped.devices[0].refusal_before);
  // Naming only Stage plans Stage alone.
  const snapshot::ApplyPlan only = snapshot::plan_apply(snap, now, {}, {{"Stage"}, false, "--prune"});
  ASSERT_EQ(only.devices.size(), 1u);
  EXPECT_EQ(only.devices[0].device.name, "Stage");
}

}  // namespace

