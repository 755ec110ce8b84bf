// A device's state from what the reads of its records brought: the one rule that the
// Network window, `orvo routes` and `orvo status` share. The replies are a simulated
// device's own, changed one record at a time.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/network.h"
#include "presets.h"
#include "sim_device.h"

using network::DeviceRecord;
using network::DeviceReplies;
using network::DeviceState;
using network::Json;
using network::RecordReply;

namespace {

// Each index is the position of that record in network::device_records, which good_replies fills
// in order; the failure paths in the cases below tie each name to its record.
constexpr std::size_t hardware = 0, ptp = 1, senders = 2, receivers = 3, output_ports = 4;

// What a Plexo I/O with one sender answers to each record.
DeviceReplies good_replies() {
  // A simulated device is made from a preset at a loopback address, and one sender is added with a
  // PUT so the senders record is not empty.
  morvek_sim::SimDevice d(morvek_sim::make_preset("KM7140", "127.0.0.9").state);
  d.handle("PUT", "/morvek/senders/aaaaaaaa-0000-4000-8000-000000000001",
           R"({"username":"Mix","ports":[1,2],"nics":[5,6],"transportips":["239.1.1.1","239.2.1.1"],)"
           R"("udpports":[5004,5006],"codec":"L24","samplerate":48000,"ptime":1000})");
  DeviceReplies replies;
  // Each record's path is read with a GET in device_records order. Each reply is stored as
  // answered, keeping its status and body with an empty reason.
  for (std::size_t i = 0; i < network::device_record_count; ++i) {
    const morvek_sim::SimReply reply = d.handle("GET", network::record_path(network::device_records[i]), "");
    replies[i] = RecordReply{RecordReply::Kind::answered, reply.status, reply.body, ""};
  }
  return replies;
}

// answered keeps the status and body; silent and too_large have no status and carry the reason
// text that the problem and failure texts repeat.
RecordReply answered(long status, std::string body) {
  return RecordReply{RecordReply::Kind::answered, status, std::move(body), ""};
}
RecordReply silent() { return RecordReply{RecordReply::Kind::silent, 0, "", "timed out"}; }
RecordReply too_large() { return RecordReply{RecordReply::Kind::beyond_limits, 0, "", "reply too large"}; }
// A default RecordReply stands for a record never asked, as after an earlier record went silent.
RecordReply not_asked() { return RecordReply{}; }

const char* html = "<html><body>Router login</body></html>";
const char* error_document = R"({"code":503,"error":"busy"})";

}  // namespace

// Each case changes the good replies and checks four results. Silence at any record gives no
// answer. Otherwise the first record read badly decides: a status with the device's JSON error
// document gives "error N"; a web page, non-JSON, a wrong shape, a missing model or a too-large
// reply gives not-a-device. problem lists every record not read well, joined by "; ".
TEST(DeviceState, EveryStateFromTheRepliesToItsRecords) {
  struct Case {
    const char* what;
    std::function<void(DeviceReplies&)> change;
    DeviceState state;
    const char* text;     // state_text
    const char* problem;  // the whole problem text
    const char* failure;  // what decided a state other than online
  } cases[] = {
      {"every record read", [](DeviceReplies&) {}, DeviceState::online, "online", "", ""},
      {"no streams and no port records",
       [](DeviceReplies& r) {
         // A "null" body for streams and port tables counts as no entries, not a fault, so the
         // state stays online.
         r[senders] = answered(200, "null");
         r[receivers] = answered(200, "null");
         r[output_ports] = answered(200, "null");
       },
       DeviceState::online, "online", "", ""},
      {"no host name in the hardware record",
       [](DeviceReplies& r) {
         // The host name comes from "hid". Removing it leaves the device online, and the gap is
         // reported in problem only; failure stays empty for an online device.
         Json hw = Json::parse(r[hardware].body);
         hw.erase("hid");
         r[hardware].body = hw.dump();
       },
       DeviceState::online, "online", "host name: not in the hardware record", ""},
      // Silence
      {"silent from the start", [](DeviceReplies& r) { r[hardware] = silent(); }, DeviceState::no_answer,
       "no answer", "hardware: timed out", "GET /morvek/hardware: timed out"},
      {"silent after the hardware record: the rest not asked",
       [](DeviceReplies& r) {
         // After silence on PTP the later records are not asked, and problem names only PTP:
         // records never asked are not listed.
         r[ptp] = silent();
         r[senders] = r[receivers] = r[output_ports] = not_asked();
       },
       DeviceState::no_answer, "no answer", "PTP: timed out", "GET /morvek/sync/ptp: timed out"},
      {"silence weighs more than an earlier error status",
       [](DeviceReplies& r) {
         // Silence outranks an earlier status. Hardware's 503 comes first, yet the state is no
         // answer, failure names receivers, and the 503 is still listed in problem.
         r[hardware] = answered(503, error_document);
         r[receivers] = silent();
       },
       DeviceState::no_answer, "no answer", "hardware: status 503; receivers: timed out",
       "GET /morvek/receivers: timed out"},
      // The hardware record tells a Morvek device from any other server
      {"hardware refused with the device's error document",
       [](DeviceReplies& r) { r[hardware] = answered(401, R"({"code":401,"error":"locked"})"); }, DeviceState::error,
       "error 401", "hardware: status 401", "GET /morvek/hardware: status 401"},
      {"hardware refused with a web page", [](DeviceReplies& r) { r[hardware] = answered(404, html); },
       DeviceState::not_morvek, "not a Morvek device", "hardware: status 404", "GET /morvek/hardware: status 404"},
      {"hardware answered with a web page", [](DeviceReplies& r) { r[hardware] = answered(200, html); },
       DeviceState::not_morvek, "not a Morvek device", "hardware: not JSON", "GET /morvek/hardware: not JSON"},
      {"hardware record without a model", [](DeviceReplies& r) { r[hardware] = answered(200, R"({"hid":"x"})"); },
       DeviceState::not_morvek, "not a Morvek device", "hardware: no model", "GET /morvek/hardware: no model"},
      {"hardware reply too large", [](DeviceReplies& r) { r[hardware] = too_large(); }, DeviceState::not_morvek,
       "not a Morvek device", "hardware: reply too large", "GET /morvek/hardware: reply too large"},
      // The further records
      {"PTP record without its status pair", [](DeviceReplies& r) { r[ptp] = answered(200, "{}"); },
       DeviceState::not_morvek, "not a Morvek device", "PTP: no status pair", "GET /morvek/sync/ptp: no status pair"},
      {"senders refused", [](DeviceReplies& r) { r[senders] = answered(503, error_document); }, DeviceState::error,
       "error 503", "senders: status 503", "GET /morvek/senders: status 503"},
      {"receivers not JSON", [](DeviceReplies& r) { r[receivers] = answered(200, html); }, DeviceState::not_morvek,
       "not a Morvek device", "receivers: not JSON", "GET /morvek/receivers: not JSON"},
      {"receivers not a collection", [](DeviceReplies& r) { r[receivers] = answered(200, "[1,2]"); },
       DeviceState::not_morvek, "not a Morvek device", "receivers: not a collection",
       "GET /morvek/receivers: not a collection"},
      {"senders reply too large", [](DeviceReplies& r) { r[senders] = too_large(); }, DeviceState::not_morvek,
       "not a Morvek device", "senders: reply too large", "GET /morvek/senders: reply too large"},
      {"output ports not a port table", [](DeviceReplies& r) { r[output_ports] = answered(200, "\"x\""); },
       DeviceState::not_morvek, "not a Morvek device", "output ports: not a port table",
       "GET /morvek/output: not a port table"},
      // The first record not read well decides; every one is named
      {"an error status before a record that is not JSON",
       [](DeviceReplies& r) {
         // PTP's 503 comes before the receivers' web page, so the state is error 503 even though a
         // later record looks like some other server.
         r[ptp] = answered(503, error_document);
         r[receivers] = answered(200, html);
       },
       DeviceState::error, "error 503", "PTP: status 503; receivers: not JSON", "GET /morvek/sync/ptp: status 503"},
      {"a record that is not JSON before error statuses",
       [](DeviceReplies& r) {
         // The order is reversed here: the non-JSON senders reply comes first, so not-a-device
         // wins over the two later error statuses.
         r[senders] = answered(200, html);
         r[receivers] = answered(500, error_document);
         r[output_ports] = answered(503, error_document);
       },
       DeviceState::not_morvek, "not a Morvek device", "senders: not JSON; receivers: status 500; output ports: status 503",
       "GET /morvek/senders: not JSON"},
      {"two error statuses: the first one's",
       [](DeviceReplies& r) {
         // With two error statuses, the first record's (senders, 500) gives both the state text
         // and failure; both are listed in problem.
         r[senders] = answered(500, error_document);
         r[output_ports] = answered(503, error_document);
       },
       DeviceState::error, "error 500", "senders: status 500; output ports: status 503",
       "GET /morvek/senders: status 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from freshly read good replies, so one case's changes never reach the next.
    DeviceReplies replies = good_replies();
    c.change(replies);
    const network::DeviceReading r = network::device_verdict({"Stage", "127.0.0.9"}, replies);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(network::state_text(r), c.text);
    EXPECT_EQ(r.problem, c.problem);
    EXPECT_EQ(r.failure, c.failure);
    // The entry passed in is kept in the reading whatever the state.
    EXPECT_EQ(r.entry.name, "Stage");
  }
}

// What an online device's records carry is read into the reading; a device that stopped
// answering keeps what names it and its senders (so routes from it are still known) and
// drops its clock and receivers.
TEST(DeviceState, TheRecordsValuesAreReadAndASilentDevicesClockIsDropped) {
  // The good replies fill the reading: model and type from the hardware record, a host name, the
  // ssm value, and the PTP status pair.
  const network::DeviceReading on = network::device_verdict({"Stage", "127.0.0.9"}, good_replies());
  ASSERT_EQ(on.state, DeviceState::online) << on.problem;
  EXPECT_EQ(on.model, "KM7140");
  EXPECT_EQ(on.type, "Plexo I/O");
  EXPECT_FALSE(on.host_name.empty());
  ASSERT_TRUE(on.ssm.has_value());
  EXPECT_FALSE(on.ptp_status[0].empty());
  // The clock text is the two PTP status strings joined by " / ".
  EXPECT_EQ(on.clock, on.ptp_status[0] + " / " + on.ptp_status[1]);
  ASSERT_EQ(on.senders.size(), 1u);
  // Each sender keeps its record as JSON, so members such as "username" can be read from it.
  EXPECT_EQ(on.senders[0].record["username"], "Mix");
  EXPECT_TRUE(on.output_ports.is_object());
  EXPECT_FALSE(on.output_ports.empty());

  // With receivers silent and output ports not asked, the reading keeps the host name and the
  // sender list but empties the clock, the PTP status and the receivers.
  DeviceReplies replies = good_replies();
  replies[receivers] = silent();
  replies[output_ports] = not_asked();
  const network::DeviceReading off = network::device_verdict({"Stage", "127.0.0.9"}, replies);
  EXPECT_EQ(off.state, DeviceState::no_answer);
  EXPECT_EQ(off.host_name, on.host_name);
  EXPECT_EQ(off.senders.size(), 1u);
  EXPECT_EQ(off.clock, "");
  EXPECT_EQ(off.ptp_status[0], "");
  EXPECT_TRUE(off.receivers.empty());
}
