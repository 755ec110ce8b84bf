// Device identity against morvek-sim: device type, SSM capability, host name.
#include <gtest/gtest.h>

#include "api/orvo_module.h"
#include "sim_process.h"

using orvo_module::Value;
using orvo_test::SimProcess;

namespace {

// KM7140 and "Plexo I/O" both give "Plexo I/O", KM7150 gives "Solid Grid I/O" and the Solid Grid
// Analogue model gives "SG Analogue 48x16 I/O", while lowercase "km7140" and "Ostra SG 8x8" come
// back as they are, so the match is case-sensitive.
TEST(ApiIdentity, DeviceTypesFromReportedModels) {
  SimProcess sim({{"KM7140", {}, ""},
                  {"Plexo I/O", {}, ""},
                  {"KM7150", {}, ""},
                  {"Solid Grid Analogue 48x16 I/O", {}, ""},
                  {"km7140", {}, ""},
                  {"Ostra SG 8x8", {}, ""}});
  orvo_module::HttpSession session;
  const char* expected[] = {"Plexo I/O", "Plexo I/O", "Solid Grid I/O", "SG Analogue 48x16 I/O", "km7140",
                            "Ostra SG 8x8"};
  for (std::size_t i = 0; i < sim.device_count(); ++i) {
    EXPECT_EQ(orvo_module::get_type(sim.address(i), session, sim.port(i)), expected[i]);
    auto requests = sim.requests_to(i);
    // Exactly one request per read: the type comes from a single GET of the model member, not of
    // the whole hardware record.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/morvek/hardware/model");
  }
}

// Non-string models: null gives nullopt, 7140 gives "7140" and false gives the capitalised
// "False", while an object or an array is a ReplyShapeError.
TEST(ApiIdentity, ModelValuesOfOtherKinds) {
  SimProcess sim("KM7140");
  orvo_module::HttpSession session;
  auto type_for = [&](const Value& model) {
    sim.patch_state("/hardware/model", model);
    return orvo_module::get_type(sim.address(), session, sim.port());
  };
  EXPECT_EQ(type_for(nullptr), std::nullopt);
  EXPECT_EQ(type_for(7140), "7140");
  EXPECT_EQ(type_for(false), "False");
  EXPECT_THROW(type_for(Value::parse(R"({"code": 404, "error": "gone"})")), orvo_module::ReplyShapeError);
  EXPECT_THROW(type_for(Value::array({"KM7140"})), orvo_module::ReplyShapeError);
  // No model member at all: the device answers its not-found document.
  sim.erase_state("/hardware/model");
  // The not-found document is an object, so it fails the same way as the error object above.
  EXPECT_THROW(orvo_module::get_type(sim.address(), session, sim.port()), orvo_module::ReplyShapeError);
}

// The third device answers 503 on the limits path, and get_ssm_capability returns that error
// document as its value instead of throwing, and is_truthy holds for it; patching the member to 0
// later gives 0, not false, so the value is passed on unconverted.
TEST(ApiIdentity, SsmCapabilityIsTheDevicesValueUnchanged) {
  SimProcess sim({{"KM7140", {}, ""}, {"KM7100", {}, ""}, {"KM7140", {"status=503:/morvek/hardware/limits"}, ""}});
  orvo_module::HttpSession session;
  EXPECT_EQ(orvo_module::get_ssm_capability(sim.address(0), session, sim.port(0)), true);
  EXPECT_EQ(orvo_module::get_ssm_capability(sim.address(1), session, sim.port(1)), false);
  Value error_doc = orvo_module::get_ssm_capability(sim.address(2), session, sim.port(2));
  EXPECT_EQ(error_doc["code"], 503);
  EXPECT_TRUE(orvo_module::is_truthy(error_doc));
  EXPECT_EQ(sim.requests_to(0).at(0).path, "/morvek/hardware/limits/supportssourcespecificmulticast");
  sim.patch_state("/hardware/limits/supportssourcespecificmulticast", 0);
  EXPECT_EQ(orvo_module::get_ssm_capability(sim.address(0), session, sim.port(0)), 0);
}

// The host name is hid, slot and "pri" or "sec" joined by hyphens, followed by ".local"; false,
// null and 0 for primary all give "sec".
TEST(ApiIdentity, HostnameFromTheHardwareRecord) {
  SimProcess sim("TolvaX Core");
  orvo_module::HttpSession session;
  sim.patch_state("/hardware/hid", "A7");
  sim.patch_state("/hardware/slot", 3);
  EXPECT_EQ(orvo_module::get_hostname(sim.address(), session, sim.port()), "A7-3-pri.local");
  for (const Value& secondary : {Value(false), Value(nullptr), Value(0)}) {
    sim.patch_state("/hardware/primary", secondary);
    EXPECT_EQ(orvo_module::get_hostname(sim.address(), session, sim.port()), "A7-3-sec.local");
  }
  // The last request shows that the name is built from one read of the whole hardware record.
  EXPECT_EQ(sim.requests_to(0).back().path, "/morvek/hardware");
  sim.erase_state("/hardware/slot");
  try {
    orvo_module::get_hostname(sim.address(), session, sim.port());
    FAIL() << "no failure";
  } catch (const orvo_module::ReplyShapeError& e) {
    // A missing slot fails with a message that names the member in quotes.
    EXPECT_NE(std::string(e.what()).find("\"slot\""), std::string::npos) << e.what();
  }
}

TEST(ApiIdentity, RepliesThatAreNotJsonFailEveryIdentityRead) {
  // The html spec covers paths under /morvek/hardware, since the model and limits reads fail too;
  // the error carries status 502, the path asked for and the start of the HTML reply.
  SimProcess sim({{"KM7140", {"html:/morvek/hardware"}, ""}});
  orvo_module::HttpSession session;
  EXPECT_THROW(orvo_module::get_type(sim.address(), session, sim.port()), orvo_module::NotJsonError);
  EXPECT_THROW(orvo_module::get_ssm_capability(sim.address(), session, sim.port()), orvo_module::NotJsonError);
  try {
    orvo_module::get_hostname(sim.address(), session, sim.port());
    FAIL() << "no failure";
  } catch (const orvo_module::NotJsonError& e) {
    EXPECT_EQ(e.status(), 502);
    EXPECT_NE(std::string(e.what()).find("/morvek/hardware"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("<!DOCTYPE html>"), std::string::npos) << e.what();
  }
}

}  // namespace
