// The repair plan for routes whose sender is gone: which receivers are pointed at which
// sender, which are left alone and why, and the record a receiver is made again with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/network.h"
#include "client/route_repair.h"

using network::DeviceReading;
using network::DeviceState;
using network::Json;
using network::StreamRecord;

namespace {

const std::string gone1 = "11111111-1111-4111-8111-111111111111";
const std::string gone2 = "22222222-2222-4222-8222-222222222222";
const std::string fresh_mix = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string fresh_mix_8 = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
const std::string fresh_talk = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
const std::string fresh_twin = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
const std::string fresh_twin2 = "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee";
const std::string fresh_fx = "ffffffff-ffff-4fff-8fff-ffffffffffff";

Json sender(const std::string& label, int channels, const std::string& group) {
  Json ports = Json::array();
  for (int i = 1; i <= channels; ++i) ports.push_back(i);
  return Json{{"username", label}, {"ports", ports}, {"transportips", {group + ".1", group + ".2"}},
              {"udpports", {5004, 5006}}};
}

Json receiver(const std::string& label, int width, const std::string& host, const std::string& uuid) {
  Json ports = Json::array();
  for (int i = 1; i <= width; ++i) ports.push_back(Json::array({i}));
  return Json{{"nics", {5, 6}},      {"locked", false},      {"username", label},
              {"ports", ports},      {"samplerate", 48000}, {"linkoffset", 3000},
              {"enabled", false},    {"sender", {{"protocol", "morvek_hca"}, {"hostname", host}, {"url", "/morvek/senders/" + uuid}}},
              {"status", "no sender"}};
}

DeviceReading device(const std::string& name, const std::string& address, const std::string& host) {
  DeviceReading d;
  d.entry = {name, address};
  d.host_name = host;
  d.state = DeviceState::online;
  return d;
}

struct Case {
  const char* label;        // the receiver's
  int width;
  std::string takes;        // the gone sender's UUID
  // Expected: the sender it is pointed at ("" when left alone), or the reason it is left.
  std::string points_at;
  std::string reason;
};

TEST(RouteRepair, PlanPointsEachGoneRouteAtTheOneSenderOfItsLabelAndWidth) {
  // The swapped device "Stage" has its senders again under new UUIDs.
  DeviceReading stage = device("Stage", "127.0.0.2", "M0002-1-pri.local");
  stage.senders = {{fresh_mix, sender("Mix", 2, "239.1.1")},     {fresh_mix_8, sender("Mix 8", 8, "239.1.2")},
                   {fresh_talk, sender("Talk", 2, "239.1.3")},   {fresh_twin, sender("Twin", 2, "239.1.4")},
                   {fresh_twin2, sender("Twin", 2, "239.1.5")},  {fresh_fx, sender("FX", 4, "239.1.6")}};
  const std::vector<Case> cases = {
      {"Mix", 2, gone1, fresh_mix, ""},
      // A second route from the same sender was named "Mix 2": tried as it is, then without.
      {"Mix 2", 2, gone1, fresh_mix, ""},
      // "Mix 8" is a sender of its own: the whole label wins over the shortened one.
      {"Mix 8", 8, gone2, fresh_mix_8, ""},
      {"Talk", 2, gone2, fresh_talk, ""},
      {"Drums", 2, gone1, "", "no sender labelled 'Drums' on Stage"},
      {"Drums 3", 2, gone1, "", "no sender labelled 'Drums 3' or 'Drums' on Stage"},
      {"FX", 2, gone1, "", "the sender 'FX' on Stage has 4 channels, the receiver 2"},
      {"Twin", 2, gone1, "", "2 senders labelled 'Twin' with 2 channels on Stage; which one is not clear"},
      {"Twin", 4, gone1, "", "2 senders labelled 'Twin' on Stage, none with the receiver's 4 channels"},
  };
  DeviceReading desk = device("Desk", "127.0.0.3", "M0003-1-pri.local");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string uuid = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
    desk.receivers.push_back({uuid, receiver(cases[i].label, cases[i].width, "M0002-1-pri.local", cases[i].takes)});
  }
  // Routes that are not "sender gone" are no part of the plan: ok, and none.
  desk.receivers.push_back({"ok-route", receiver("Talk", 2, "M0002-1-pri.local", fresh_talk)});
  desk.receivers.push_back({"no-route", Json{{"username", "Idle"}, {"ports", {{1}}}, {"sender", nullptr}}});
  const std::vector<DeviceReading> readings = {stage, desk};
  const auto routes = network::match_routes(readings);
  const network::RepairPlan plan = network::plan_repair(readings, routes);

  EXPECT_EQ(plan.steps.size() + plan.left_alone.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.width));
    const std::string uuid = desk.receivers[i].uuid;
    const network::RepairStep* step = nullptr;
    const network::LeftAlone* left = nullptr;
    for (const auto& s : plan.steps) step = s.receiver_uuid == uuid ? &s : step;
    for (const auto& l : plan.left_alone) left = l.receiver_uuid == uuid ? &l : left;
    if (!c.points_at.empty()) {
      ASSERT_TRUE(step);
      EXPECT_FALSE(left);
      EXPECT_EQ(step->sender_uuid, c.points_at);
      EXPECT_EQ(step->gone_uuid, c.takes);
      EXPECT_EQ(step->receiving_device, 1u);
      EXPECT_EQ(step->sending_device, 0u);
      EXPECT_EQ(step->receiver_label, c.label);
      EXPECT_EQ(step->channels, static_cast<std::size_t>(c.width));
      EXPECT_EQ(step->way, network::RepairWay::write_source);
      // The old reference, pointing at the new sender.
      EXPECT_EQ(step->source, (Json{{"protocol", "morvek_hca"}, {"hostname", "M0002-1-pri.local"},
                                    {"url", "/morvek/senders/" + c.points_at}}));
    } else {
      ASSERT_TRUE(left);
      EXPECT_FALSE(step);
      EXPECT_EQ(left->reason, c.reason);
      EXPECT_EQ(left->gone_uuid, c.takes);
      EXPECT_EQ(left->sending_device, std::optional<std::size_t>(0));
    }
  }
}

TEST(RouteRepair, AKnownLabelOfTheGoneSenderWinsOverTheReceiversOwn) {
  DeviceReading stage = device("Stage", "127.0.0.2", "M0002-1-pri.local");
  DeviceReading desk = device("Desk", "127.0.0.3", "M0003-1-pri.local");
  // Seen before the swap: the gone sender was "Talk"; the receiver is called "Presenter".
  stage.senders = {{gone1, sender("Talk", 2, "239.1.3")}};
  network::KnownSenderLabels known;
  network::remember_sender_labels({stage, desk}, known);
  EXPECT_EQ(known.at({"127.0.0.2", gone1}), "Talk");
  // An unanswering device's senders, as last read, teach nothing new.
  DeviceReading silent = device("Silent", "127.0.0.4", "M0004-1-pri.local");
  silent.state = DeviceState::no_answer;
  silent.senders = {{gone2, sender("Old", 2, "239.1.9")}};
  network::remember_sender_labels({silent}, known);
  EXPECT_EQ(known.count({"127.0.0.4", gone2}), 0u);

  stage.senders = {{fresh_talk, sender("Talk", 2, "239.1.3")}, {fresh_mix, sender("Presenter", 2, "239.1.1")}};
  desk.receivers = {{"r1", receiver("Presenter", 2, "M0002-1-pri.local", gone1)}};
  const std::vector<DeviceReading> readings = {stage, desk};
  const auto with_memory = network::plan_repair(readings, network::match_routes(readings), known);
  ASSERT_EQ(with_memory.steps.size(), 1u);
  EXPECT_EQ(with_memory.steps[0].sender_uuid, fresh_talk);
  EXPECT_EQ(with_memory.steps[0].sender_label, "Talk");
  const auto without = network::plan_repair(readings, network::match_routes(readings));
  ASSERT_EQ(without.steps.size(), 1u);
  EXPECT_EQ(without.steps[0].sender_uuid, fresh_mix) << "the receiver's own label, lacking a memory";
}

TEST(RouteRepair, ARemadeReceiverKeepsItsLabelPortsNicsAndSettings) {
  const Json record = receiver("Mix", 2, "M0002-1-pri.local", gone1);
  const Json source = {{"protocol", "morvek_hca"}, {"hostname", "M0002-1-pri.local"}, {"url", "/morvek/senders/" + fresh_mix}};
  const Json remade = network::remade_receiver(record, source);
  // Every member a receiver is made with, in the record's order; what the device reports
  // of its own ("status") is not sent.
  Json expected = record;
  expected.erase("status");
  expected["sender"] = source;
  EXPECT_EQ(remade, expected);
  EXPECT_EQ(remade.dump(), expected.dump()) << "the order kept";
  Json with_ssm = record;
  with_ssm["ssm"] = true;
  EXPECT_EQ(network::remade_receiver(with_ssm, source)["ssm"], true);
  // A record without a sender member still gets one.
  EXPECT_EQ(network::remade_receiver(Json{{"username", "X"}}, source), (Json{{"username", "X"}, {"sender", source}}));
}

}  // namespace
