// Settings and interface writes seen by morvek-sim: order, exact bodies, state after.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/orvo_module.h"
#include "sim_process.h"

using namespace std::chrono_literals;
using orvo_module::Value;
using orvo_test::LoggedRequest;
using orvo_test::SimProcess;

namespace {

using Sent = std::vector<std::pair<std::string, std::string>>;  // (path, body) of each POST

// Keeps only the POSTs, in logged order, as (path, body) pairs. GETs are dropped.
Sent posts(const std::vector<LoggedRequest>& requests) {
  Sent out;
  for (const LoggedRequest& r : requests) {
    if (r.method == "POST") out.emplace_back(r.path, r.body);
  }
  return out;
}

// Waits (bounded) until the device has seen `count` POSTs.
Sent wait_for_posts(const SimProcess& sim, std::size_t count, std::chrono::milliseconds limit = 10s) {
  // Polls every 10 ms and may return fewer than `count` POSTs if the limit passes, so callers
  // check the size afterwards.
  auto end = std::chrono::steady_clock::now() + limit;
  Sent got;
  while (std::chrono::steady_clock::now() < end) {
    got = posts(sim.requests_to(0));
    if (got.size() >= count) break;
    std::this_thread::sleep_for(10ms);
  }
  return got;
}

// `values` are given in the category's own order, and `expected` lists the POSTs that category
// should produce.
struct GlobalCase {
  const char* name;
  std::string category;
  std::vector<Value> values;
  bool vp;
  Sent expected;
};

class ChangesGlobal : public ::testing::Test {
 protected:
  SimProcess sim{"TolvaX Core"};
  // update_global takes this shared pointer, while update_global_now and get_json take the session
  // itself.
  std::shared_ptr<orvo_module::HttpSession> session = std::make_shared<orvo_module::HttpSession>();
};

// Ten sync values: domain, pri1, pri2 and slaveonly, then the sync interval, announce interval and
// announce timeout for index 0 and again for index 1.
const std::vector<Value> sync_values = {"0", "7", "250", true, "-3", "1", "4", "-7", "-2", "5"};

TEST_F(ChangesGlobal, WritesOfEachCategoryInOrderWithBareBodies) {
  // Bodies are sent bare: string values without quotes, and booleans as true/false. With the vp
  // flag the index-1 triple (9, 9, 9) is not sent, so there are seven writes.
  const std::vector<GlobalCase> cases = {
      {"sync, ten writes",
       "sync",
       sync_values,
       false,
       {{"/morvek/sync/ptp/domain", "0"},
        {"/morvek/sync/ptp/pri1", "7"},
        {"/morvek/sync/ptp/pri2", "250"},
        {"/morvek/sync/ptp/slaveonly", "true"},
        {"/morvek/sync/ptp/syncinterval/0", "-3"},
        {"/morvek/sync/ptp/announceinterval/0", "1"},
        {"/morvek/sync/ptp/announcetimeout/0", "4"},
        {"/morvek/sync/ptp/syncinterval/1", "-7"},
        {"/morvek/sync/ptp/announceinterval/1", "-2"},
        {"/morvek/sync/ptp/announcetimeout/1", "5"}}},
      {"sync for a Voxa Panel, seven writes",
       "sync",
       {"3", "1", "2", false, "0", "-1", "6", "9", "9", "9"},
       true,
       {{"/morvek/sync/ptp/domain", "3"},
        {"/morvek/sync/ptp/pri1", "1"},
        {"/morvek/sync/ptp/pri2", "2"},
        {"/morvek/sync/ptp/slaveonly", "false"},
        {"/morvek/sync/ptp/syncinterval/0", "0"},
        {"/morvek/sync/ptp/announceinterval/0", "-1"},
        {"/morvek/sync/ptp/announcetimeout/0", "6"}}},
      {"hardware", "hardware", {"250"}, false, {{"/morvek/hardware/packettime", "250"}}},
      {"running levels",
       "running_levels",
       {"240", "360", "180"},
       false,
       {{"/morvek/hardware/operatinglevel", "240"},
        {"/morvek/hardware/micheadroom", "360"},
        {"/morvek/hardware/micimpedanceswitch", "180"}}},
  };
  // The request log is never cleared, so `seen` counts earlier POSTs and each case compares only
  // the new slice.
  std::size_t seen = 0;
  for (const GlobalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    orvo_module::update_global(sim.address(), session, c.category, c.values, c.vp, sim.port());
    // update_global must return within a second; the POSTs are then awaited separately.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    Sent got = wait_for_posts(sim, seen + c.expected.size());
    ASSERT_GE(got.size(), seen + c.expected.size());
    EXPECT_EQ(Sent(got.begin() + seen, got.end()), c.expected);
    seen = got.size();
  }
  // Each write changed the device: the next read shows it.
  Value tree = sim.state()["morvek"];
  EXPECT_EQ(tree["sync"]["ptp"]["domain"], 3);
  EXPECT_EQ(tree["sync"]["ptp"]["slaveonly"], false);
  EXPECT_EQ(tree["sync"]["ptp"]["syncinterval"], Value::array({0, -7}));       // eth2 from the first case
  EXPECT_EQ(tree["sync"]["ptp"]["announcetimeout"], Value::array({6, 5}));
  EXPECT_EQ(tree["hardware"]["packettime"], 250);
  EXPECT_EQ(tree["hardware"]["operatinglevel"], 240);
  EXPECT_EQ(tree["hardware"]["micimpedanceswitch"], 180);
  // micheadroom is read back through get_json, so the write is checked through the API as well as
  // through the simulator's state.
  Value read = orvo_module::get_json(sim.address(), *session, "/morvek/hardware/micheadroom", sim.port());
  EXPECT_EQ(read, 360);
}

TEST_F(ChangesGlobal, UnknownCategorySendsNothing) {
  // Category names are matched exactly: "Sync" differs from "sync", and "" or unlisted names make
  // no request at all.
  for (const char* category : {"", "Sync", "ptp", "nics"}) {
    orvo_module::update_global_now(sim.address(), *session, category, sync_values, false, sim.port());
  }
  EXPECT_TRUE(sim.requests_to(0).empty());
  // global_writes builds the write list without sending anything; an unknown category gives an
  // empty list.
  EXPECT_TRUE(orvo_module::global_writes("hardwares", {"125"}).empty());
}

TEST_F(ChangesGlobal, ReturnsAtOnceWhileTheDeviceIsSlow) {
  // The simulator delays /morvek/hardware requests by 1500 ms, yet update_global must return in
  // under 500 ms.
  SimProcess slow({{"TolvaX Core", {"delay=1500:/morvek/hardware"}, ""}});
  auto started = std::chrono::steady_clock::now();
  orvo_module::update_global(slow.address(), session, "hardware", {"125"}, false, slow.port());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  Sent got = wait_for_posts(slow, 1);
  EXPECT_EQ(got, (Sent{{"/morvek/hardware/packettime", "125"}}));
}

// --- set_nics -----------------------------------------------------------------------

orvo_module::NicValues twelve() {
  // Three values per NIC (address, netmask, gateway) for four NICs in order. The fourth address is
  // IPv6 text, and the state check below shows it is stored as sent.
  return {"10.0.0.1",    "255.255.255.0", "0.0.0.0",  "10.0.1.1", "255.255.0.0", "10.0.1.254",
          "10.0.2.1",    "255.0.0.0",     "10.0.2.9", "fe80::1",  "255.255.255.128", "10.0.3.254"};
}

// This is the expected write order: address, netmask, gateway for each NIC in the order given.
std::vector<std::string> nic_paths(const std::vector<int>& nics) {
  std::vector<std::string> out;
  for (int n : nics) {
    for (const char* m : {"address", "netmask", "gateway"}) {
      out.push_back("/morvek/hardware/nics/" + std::to_string(n) + "/" + m);
    }
  }
  return out;
}

std::vector<std::string> paths_of(const Sent& sent) {
  std::vector<std::string> out;
  for (const auto& [path, body] : sent) out.push_back(path);
  return out;
}

// NIC 1 holds the address the tool uses to reach the device, while NIC 0 is set to another one.
// Writes start with a GET of the NIC records, and the NIC 1 address write is moved to the end.
TEST(ChangesNics, PlexoThroughNicOneWritesItsAddressLastAfterTheRealPauses) {
  SimProcess sim("Plexo I/O");
  sim.patch_state("/hardware/nics/0/address", "192.168.100.20");
  sim.patch_state("/hardware/nics/1/address", sim.address());
  orvo_module::HttpSession session;
  auto v = twelve();
  auto started = std::chrono::steady_clock::now();
  orvo_module::set_nics(sim.address(), session, v.ip5or0, v.mask5or0, v.gw5or0, v.ip6or1, v.mask6or1, v.gw6or1,
                        v.ip2, v.mask2, v.gw2, v.ip3, v.mask3, v.gw3, true, false, false, sim.port());
  // The real pacing between writes makes the whole call take at least six seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 6s);

  auto requests = sim.requests_to(0);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/morvek/hardware/nics");
  std::vector<std::string> expected = nic_paths({0, 1, 2, 3});
  // Index 3 is the NIC 1 address, which is erased here and appended as the last expected write.
  expected.erase(expected.begin() + 3);
  expected.push_back("/morvek/hardware/nics/1/address");
  Sent sent = posts(requests);
  EXPECT_EQ(paths_of(sent), expected);
  ASSERT_EQ(sent.size(), 12u);
  EXPECT_EQ(sent.back().second, "\"10.0.1.1\"");
  // Unlike the bare settings bodies, NIC bodies are JSON strings: 8 characters plus two quotes
  // give 10.
  EXPECT_EQ(sent[0].second, "\"10.0.0.1\"");  // 8 characters and two quotes
  EXPECT_EQ(sent[0].second.size(), 10u);
  Value nics = sim.state()["morvek"]["hardware"]["nics"];
  EXPECT_EQ(nics["1"]["address"], "10.0.1.1");
  EXPECT_EQ(nics["3"]["address"], "fe80::1");
  EXPECT_EQ(nics["2"]["gateway"], "10.0.2.9");
}

struct NicCase {
  const char* name;
  const char* model;
  bool plexo_io, sg_io, vp;
  std::vector<int> nics;
};

TEST(ChangesNics, FormChosenByFlagOrderWithQuotedBodies) {
  // The flags are checked in order, plexo_io first, then sg_io, then vp. That gives NICs 0-3, NICs
  // 0-1 or NIC 0, and NICs 5 and 6 when no flag is set.
  const std::vector<NicCase> cases = {
      {"plexo, no NIC holds the device address", "Plexo I/O", true, false, false, {0, 1, 2, 3}},
      {"plexo wins over the others", "Plexo I/O", true, true, true, {0, 1, 2, 3}},
      {"sg_io and vp: SG form", "Solid Grid Digital AES 32x32 I/O", false, true, true, {0, 1}},
      {"vp", "Voxa Panel", false, false, true, {0}},
      {"no flag", "TolvaX Core", false, false, false, {5, 6}},
  };
  for (const NicCase& c : cases) {
    SCOPED_TRACE(c.name);
    SimProcess sim(c.model);
    sim.patch_state("/hardware/nics/0/address", "192.168.100.20");  // the tool reaches it elsewhere
    orvo_module::HttpSession session;
    // Writes are paced 1 ms apart to keep the test fast.
    orvo_module::set_nics_paced(1ms, sim.address(), session, twelve(), c.plexo_io, c.sg_io, c.vp, sim.port());
    Sent sent = posts(sim.requests_to(0));
    EXPECT_EQ(paths_of(sent), nic_paths(c.nics));
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0].second, "\"10.0.0.1\"");
    EXPECT_EQ(sent[2].second, "\"0.0.0.0\"");
    auto gets = sim.requests_to(0, "/morvek/hardware/nics");
    // The path-filtered log holds the POSTs too, so the difference counts GETs: one for the plexo
    // form's read of the NIC records, none otherwise.
    EXPECT_EQ(gets.size() - sent.size(), c.plexo_io ? 1u : 0u);
  }
}

// A refused write does not stop the others; each reply's status comes back with its
// write, in the order sent, so that a caller can tell a refusal from a success.
TEST(ChangesNics, EveryWriteIsSentAndComesBackWithItsStatus) {
  // The simulator answers 500 to every POST under nics/1. All twelve writes must still be sent,
  // and the three NIC 1 replies must come back as 500.
  SimProcess sim(std::vector<orvo_test::SimDeviceSpec>{{"Plexo I/O", {"status=500:POST/morvek/hardware/nics/1"}, ""}});
  sim.patch_state("/hardware/nics/0/address", "192.168.100.20");
  orvo_module::HttpSession session;
  std::vector<orvo_module::NicWriteReply> replies =
      orvo_module::set_nics_paced(1ms, sim.address(), session, twelve(), true, false, false, sim.port());
  Sent sent = posts(sim.requests_to(0));
  ASSERT_EQ(replies.size(), sent.size());
  EXPECT_EQ(sent.size(), 12u);
  int refused = 0;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // Each reply carries the path and body of its own write, in the order the POSTs were sent.
    EXPECT_EQ(replies[i].path, sent[i].first);
    EXPECT_EQ(replies[i].body, sent[i].second);
    if (replies[i].path.starts_with("/morvek/hardware/nics/1/")) {
      EXPECT_EQ(replies[i].status, 500) << replies[i].path;
      ++refused;
    } else {
      EXPECT_TRUE(replies[i].status >= 200 && replies[i].status < 300) << replies[i].path << " " << replies[i].status;
    }
  }
  EXPECT_EQ(refused, 3);
}

TEST(ChangesNics, PlexoWithoutAllFourRecordsWritesNothing) {
  SimProcess sim("Plexo I/O");
  // Without the NIC 3 record the plexo form throws before any POST, so no partial change is made.
  sim.erase_state("/hardware/nics/3");
  orvo_module::HttpSession session;
  EXPECT_THROW(orvo_module::set_nics_paced(1ms, sim.address(), session, twelve(), true, false, false, sim.port()),
               orvo_module::ReplyShapeError);
  EXPECT_TRUE(posts(sim.requests_to(0)).empty());
}

TEST(ChangesNics, TextNeedingEscapesGoesAsValidJsonString) {
  // nic_writes only builds the writes. The vp form keeps the first three values, and the quote and
  // backslash are escaped so each body stays valid JSON.
  auto writes = orvo_module::nic_writes({"a\"b\\c", "", "", "", "", "", "", "", "", "", "", ""},
                                        orvo_module::NicForm::vp);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].body, R"("a\"b\\c")");
  EXPECT_EQ(writes[1].body, R"("")");
}

}  // namespace
