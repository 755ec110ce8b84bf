// Stream change and removal against morvek-sim: paths, bodies, statuses, port walks.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/orvo_module.h"
#include "base/diag_log.h"
#include "sim_process.h"

using orvo_module::Value;
using orvo_test::LoggedRequest;
using orvo_test::SimProcess;

namespace {

// Only uuid_a and uuid_b are put on the device by SetUp, so uuid_c serves as an unknown stream,
// except in the test that patches it in as a second sender.
const std::string uuid_a = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string uuid_b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string uuid_c = "16fd2706-8baf-433b-82eb-8c7fada847da";

// Builds a sender record in the shape the simulator stores under /senders. Its two transport IPs
// and UDP ports give the pair updates a primary and a secondary element to tell apart.
Value sender(const std::string& label) {
  Value r = Value::object();
  r["nics"] = {5, 6};
  r["ports"] = Value::array();
  r["username"] = label;
  r["transportips"] = {"239.1.1.1", "239.1.1.2"};
  r["udpports"] = {700, 702};
  r["ptime"] = 1000;
  r["codec"] = "L24";
  r["dscp"] = 34;
  r["ttl"] = 64;
  return r;
}

// Builds a receiver record. The linkoffset of 2000 is the value that RefusedOrMissingUpdatesFail
// later checks is still in place.
Value receiver(const std::string& label) {
  Value r = Value::object();
  r["nics"] = {5, 6};
  r["username"] = label;
  r["ports"] = Value::array();
  r["linkoffset"] = 2000;
  r["sender"] = nullptr;
  return r;
}

// Builds one port-table entry. Removal compares ioport.username with the stream's label. In the
// removal test, entries of type 16 and type 3 are both deleted, so the type does not limit the
// match there.
Value port(int type, const std::string& label) {
  Value p = Value::object();
  p["ioport"] = Value::object();
  p["ioport"]["type"] = type;
  p["ioport"]["username"] = label;
  return p;
}

class ChangesStreams : public ::testing::Test {
 protected:
  // Each test starts with one sender "Desk 1" under uuid_a and one receiver "Mon" under uuid_b.
  // Paths given to patch_state show up in sim.state() below "morvek".
  void SetUp() override {
    Value senders = Value::object();
    senders[uuid_a] = sender("Desk 1");
    sim.patch_state("/senders", senders);
    Value receivers = Value::object();
    receivers[uuid_b] = receiver("Mon");
    sim.patch_state("/receivers", receivers);
  }
  // Returns the device-0 requests logged after the first `seen` ones and moves `seen` to the end
  // of the log, so each call yields only the requests made since the last call. For example, with
  // 3 logged and seen at 1, it returns 2 requests and leaves seen at 3.
  std::vector<LoggedRequest> since(std::size_t& seen) {
    auto all = sim.requests_to(0);
    std::vector<LoggedRequest> out(all.begin() + static_cast<long>(seen), all.end());
    seen = all.size();
    return out;
  }

  // A one-device simulator, so every request in these tests is read back as device 0. The same
  // HttpSession is reused across calls.
  SimProcess sim{"TolvaX Core"};
  orvo_module::HttpSession session;
};

// One row per parameter name. reads_pair marks names whose POST must be preceded by a GET of the
// same path, and pointer and after check the stored record afterwards.
struct UpdateCase {
  const char* param;
  std::string value;
  const char* direction;
  std::string uuid;
  std::string member;    // path below the record
  std::string body;      // exact bytes
  bool reads_pair;
  const char* pointer;   // member of the record afterwards
  Value after;
};

TEST_F(ChangesStreams, UpdatesWriteTheTableMemberWithItsBody) {
  const std::vector<UpdateCase> cases = {
      {"Label", "Desk 2", "senders", uuid_a, "username", "\"Desk 2\"", false, "/username", "Desk 2"},
      {"LABEL", "Desk \"3\"", "senders", uuid_a, "username", R"("Desk \"3\"")", false, "/username", "Desk \"3\""},
      {"label", "Desk 1", "senders", uuid_a, "username", "\"Desk 1\"", false, "/username", "Desk 1"},
      {"Primary UDP Port", "710", "senders", uuid_a, "udpports/0", "710", false, "/udpports", {710, 702}},
      {"Secondary UDP Port", "712", "senders", uuid_a, "udpports/1", "712", false, "/udpports", {710, 712}},
      {"Transport IPs", "239.1.1.5", "senders", uuid_a, "transportips", R"(["239.1.1.5", "239.1.1.5"])", false,
       "/transportips", {"239.1.1.5", "239.1.1.5"}},
      {"transport ips", "239.1.1.1", "senders", uuid_a, "transportips", R"(["239.1.1.1", "239.1.1.1"])", false,
       "/transportips", {"239.1.1.1", "239.1.1.1"}},
      {"Secondary Transport IP", "239.1.1.9", "senders", uuid_a, "transportips", R"(["239.1.1.1", "239.1.1.9"])",
       true, "/transportips", {"239.1.1.1", "239.1.1.9"}},
      {"PRIMARY TRANSPORT IP", "239.1.1.7", "senders", uuid_a, "transportips", R"(["239.1.1.7", "239.1.1.9"])",
       true, "/transportips", {"239.1.1.7", "239.1.1.9"}},
      {"Codec", "L32", "senders", uuid_a, "codec", "\"L32\"", false, "/codec", "L32"},
      {"Packet Time", "250", "senders", uuid_a, "ptime", "250", false, "/ptime", 250},
      {"DSCP", "46", "senders", uuid_a, "dscp", "46", false, "/dscp", 46},
      {"TTL", "32", "senders", uuid_a, "ttl", "32", false, "/ttl", 32},
      {"Link Offset", "4000", "receivers", uuid_b, "linkoffset", "4000", false, "/linkoffset", 4000},
  };
  // Starting at 0 works because the first row expects exactly one logged request, which shows that
  // SetUp's seeding is not part of this log.
  std::size_t seen = 0;
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.param);
    orvo_module::orvo_update(sim.address(), session, c.uuid, c.direction, c.param, c.value, sim.port());
    auto requests = since(seen);
    // The member may name an array element. For example, "udpports/0" gives
    // /morvek/senders/<uuid_a>/udpports/0, while the pair names post the whole transportips array.
    std::string path = "/morvek/" + std::string(c.direction) + "/" + c.uuid + "/" + c.member;
    ASSERT_EQ(requests.size(), c.reads_pair ? 2u : 1u);
    // The pair names read the current array at the same path first, so that the element not being
    // changed is sent back unchanged.
    if (c.reads_pair) {
      EXPECT_EQ(requests[0].method, "GET");
      EXPECT_EQ(requests[0].path, path);
    }
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().path, path);
    EXPECT_EQ(requests.back().body, c.body);
    EXPECT_FALSE(requests.back().has_header("Content-Type"));
    // The stored record is read back, and the pointer selects the whole array for element writes,
    // so both elements are compared.
    Value record = sim.state()["morvek"][c.direction][c.uuid];
    EXPECT_EQ(record.at(Value::json_pointer(c.pointer)), c.after);
  }
}

TEST_F(ChangesStreams, RefusedOrMissingUpdatesFail) {
  struct Failing {
    const char* what;
    std::string uuid;
    const char* direction;
    const char* param;
    const char* value;
  };
  // Each row reaches the device and is refused with an error status, which orvo_update raises as
  // HttpStatusError: a body that is not JSON, a wrongly typed value, an unknown uuid answered with
  // 404, and a member the sender record lacks.
  const std::vector<Failing> cases = {
      {"a link offset that is not JSON", uuid_b, "receivers", "Link Offset", "abc"},
      {"a number where a string is kept", uuid_a, "senders", "Primary UDP Port", "\"710\""},
      {"an unknown stream (404)", uuid_c, "senders", "Label", "X"},
      {"a receiver parameter on a sender that lacks it", uuid_a, "senders", "Link Offset", "2000"},
  };
  for (const Failing& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(orvo_module::orvo_update(sim.address(), session, c.uuid, c.direction, c.param, c.value, sim.port()),
                 orvo_module::HttpStatusError);
  }
  // The device is unchanged.
  EXPECT_EQ(sim.state()["morvek"]["receivers"][uuid_b]["linkoffset"], 2000);
  EXPECT_EQ(sim.state()["morvek"]["senders"][uuid_a]["udpports"], Value::array({700, 702}));

  // A name outside the table fails before any request.
  std::size_t before = sim.requests_to(0).size();
  EXPECT_THROW(orvo_module::orvo_update(sim.address(), session, uuid_a, "senders", "Sample Rate", "48000", sim.port()),
               orvo_module::ArgumentError);
  EXPECT_EQ(sim.requests_to(0).size(), before);
}

TEST_F(ChangesStreams, TypedUuidStaysOneSegment) {
  // Each typed value must go out as a single escaped path segment. The device then finds no such
  // stream and answers with an error status, instead of the "..", "?", "#" or "/" reshaping the
  // path.
  for (const char* typed : {"../hardware", "x?y#z", "a/b"}) {
    EXPECT_THROW(orvo_module::orvo_update(sim.address(), session, typed, "senders", "Label", "X", sim.port()),
                 orvo_module::HttpStatusError)
        << typed;
  }
  // Nothing was written anywhere.
  Value tree = sim.state()["morvek"];
  EXPECT_EQ(tree["senders"][uuid_a]["username"], "Desk 1");
  // Had "../hardware" resolved as a path, the label post would have landed at
  // /morvek/hardware/username.
  EXPECT_FALSE(tree["hardware"].contains("username"));
}

// The expected sequence traces the removal: read the record's label, delete the record, list the
// receivers' port table /morvek/output, then read each port's label and delete those equal to
// "Mon". Port 2 ("Other") is only read.
TEST_F(ChangesStreams, RemovalDeletesRecordAndThePortsBearingItsLabel) {
  Value output = Value::object();
  output["1"] = port(16, "Mon");
  output["2"] = port(16, "Other");
  output["3"] = port(3, "Mon");
  sim.patch_state("/output", output);
  std::size_t seen = 0;
  orvo_module::orvo_remove(sim.address(), session, uuid_b, "receivers", sim.port());
  std::vector<std::pair<std::string, std::string>> got;
  for (const LoggedRequest& r : since(seen)) got.emplace_back(r.method, r.path);
  const std::string record = "/morvek/receivers/" + uuid_b;
  std::vector<std::pair<std::string, std::string>> expected = {
      {"GET", record + "/username"},
      {"DELETE", record},
      {"GET", "/morvek/output"},
      {"GET", "/morvek/output/1/ioport/username"},
      {"DELETE", "/morvek/output/1"},
      {"GET", "/morvek/output/2/ioport/username"},
      {"GET", "/morvek/output/3/ioport/username"},
      {"DELETE", "/morvek/output/3"},
  };
  EXPECT_EQ(got, expected);
  Value tree = sim.state()["morvek"];
  // Deleting the only receiver leaves the simulator's receivers member null, not an empty object.
  EXPECT_TRUE(tree["receivers"].is_null());  // the device's only receiver
  ASSERT_TRUE(tree["output"].is_object());
  EXPECT_EQ(tree["output"].size(), 1u);
  EXPECT_EQ(tree["output"]["2"]["ioport"]["username"], "Other");
  EXPECT_EQ(tree["senders"][uuid_a]["username"], "Desk 1");
}

// For a sender, the port walk reads /morvek/input. Nulling that table must not fail the removal:
// the record is still deleted, and the null table is logged as an error.
TEST_F(ChangesStreams, NullPortTableIsLoggedAndTheRemovalSucceeds) {
  orvo_test::TempDir dir;
  diag::open(dir.path() / "diag.log");
  sim.patch_state("/input", nullptr);
  EXPECT_NO_THROW(orvo_module::orvo_remove(sim.address(), session, uuid_a, "senders", sim.port()));
  EXPECT_FALSE(sim.state()["morvek"]["senders"].contains(uuid_a));
  // The log is flushed before the file is read, so the error line is in the file when it is
  // searched.
  diag::flush();
  std::ifstream in(dir.path() / "diag.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(std::string("ERROR ") + orvo_module::null_ports_message), std::string::npos)
      << text.str();
  // The message text contains this exact run of spaces, and the search checks it as written.
  EXPECT_NE(text.str().find("on a core,             try"), std::string::npos);
}

TEST_F(ChangesStreams, FailedDeletesEndTheRemoval) {
  // An unknown stream: the record DELETE answers 404, no port is looked at.
  EXPECT_THROW(orvo_module::orvo_remove(sim.address(), session, uuid_c, "senders", sim.port()),
               orvo_module::HttpStatusError);
  // Exactly two requests: the label GET for the unknown uuid does not end the removal, while the
  // 404 on the record DELETE does, before /morvek/input is read.
  auto requests = sim.requests_to(0);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "DELETE");

  // A port DELETE refused: the ports after it are not looked at.
  SimProcess faulty({{"TolvaX Core", {"status=500:DELETE/morvek/input/1"}, ""}});
  Value senders = Value::object();
  senders[uuid_a] = sender("Desk 1");
  faulty.patch_state("/senders", senders);
  Value input = Value::object();
  input["1"] = port(16, "Desk 1");
  input["2"] = port(16, "Desk 1");
  faulty.patch_state("/input", input);
  EXPECT_THROW(orvo_module::orvo_remove(faulty.address(), session, uuid_a, "senders", faulty.port()),
               orvo_module::HttpStatusError);
  // The failed port DELETE is the last request, and port 2 remains even though it carries the same
  // label.
  auto after = faulty.requests_to(0);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().method, "DELETE");
  EXPECT_EQ(after.back().path, "/morvek/input/1");
  EXPECT_TRUE(faulty.state()["morvek"]["input"].contains("2"));
}

// Senders uuid_b and uuid_c share the label "B". remove_all_sessions works from the label map, so
// it removes uuid_a and uuid_c, each followed by its ports, and the uuid_b double survives unseen.
TEST_F(ChangesStreams, RemoveAllLeavesTheHiddenDoubleOfALabel) {
  Value senders = Value::object();
  senders[uuid_a] = sender("A");
  senders[uuid_b] = sender("B");
  senders[uuid_c] = sender("B");  // listed later: the label map holds this one
  sim.patch_state("/senders", senders);
  Value input = Value::object();
  input["1"] = port(16, "A");
  input["2"] = port(16, "B");
  sim.patch_state("/input", input);

  orvo_module::remove_all_sessions(sim.address(), session, "senders", sim.port());
  std::vector<std::string> deleted;
  for (const LoggedRequest& r : sim.requests_to(0)) {
    if (r.method == "DELETE") deleted.push_back(r.path);
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"/morvek/senders/" + uuid_a, "/morvek/input/1",
                                               "/morvek/senders/" + uuid_c, "/morvek/input/2"}));
  // After the removal, the map lists only the surviving "B" under uuid_b.
  auto left = orvo_module::get_sender_uuids(sim.address(), session, sim.port());
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, (orvo_module::LabelMap{{"B", uuid_b}}));

  // Nothing left to list: an error before any removal.
  sim.patch_state("/senders", nullptr);
  // With the sender table null, remove_all_sessions makes exactly one request, the listing, and
  // then raises ApiError.
  std::size_t before = sim.requests_to(0).size();
  EXPECT_THROW(orvo_module::remove_all_sessions(sim.address(), session, "senders", sim.port()),
               orvo_module::ApiError);
  EXPECT_EQ(sim.requests_to(0).size(), before + 1);
}

TEST_F(ChangesStreams, FirstFailureEndsRemoveAll) {
  // The 503 on uuid_a's DELETE must stop the loop. No logged path names uuid_b, and both receivers
  // remain, which also shows uuid_a is processed first.
  SimProcess faulty({{"TolvaX Core", {"status=503:DELETE/morvek/receivers/" + uuid_a}, ""}});
  Value receivers = Value::object();
  receivers[uuid_a] = receiver("A");
  receivers[uuid_b] = receiver("B");
  faulty.patch_state("/receivers", receivers);
  EXPECT_THROW(orvo_module::remove_all_sessions(faulty.address(), session, "receivers", faulty.port()),
               orvo_module::HttpStatusError);
  for (const LoggedRequest& r : faulty.requests_to(0)) EXPECT_EQ(r.path.find(uuid_b), std::string::npos) << r.path;
  EXPECT_EQ(faulty.state()["morvek"]["receivers"].size(), 2u);
}

}  // namespace
