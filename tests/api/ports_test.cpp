// The port table read against morvek-sim: type names in the device's order, the
// null member, and the replies that make the read fail.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/orvo_module.h"
#include "base/diag_log.h"
#include "sim_process.h"

using orvo_module::Value;
using orvo_test::SimProcess;

namespace {

// Port 0 keeps the simulator off the default port, so the port actually used is read back through
// sim.port() in every call below.
SimProcess::Options any_port() {
  SimProcess::Options o;
  o.port = 0;
  return o;
}

// A port record as the device lists it, with the numeric type code under "ioport". Only "type"
// decides the name returned; "username" and "name" are filler.
Value port(int type) { return Value{{"ioport", {{"type", type}, {"username", ""}, {"name", "p"}}}}; }

TEST(PortsTest, NamesEveryPortInTheDevicesOrderIndentedByTwo) {
  SimProcess sim({{"KM7140", {}, ""}}, any_port());
  Value input = Value::object();
  // Members go in as "10", "2", "1", not in sorted order, and the expected text keeps that order.
  // The read must therefore keep the device's member order rather than sort the keys. Codes 14, 0
  // and 16 come back as "Selka Module", "INVALID" and "AES67".
  input["10"] = port(14);
  input["2"] = port(0);
  input["1"] = port(16);
  Value output = Value::object();
  output["3"] = port(11);
  sim.patch_state("/input", input);
  sim.patch_state("/output", output);

  orvo_module::HttpSession session;
  EXPECT_EQ(orvo_module::get_internal_ports(sim.address(), session, "input", sim.port()),
            "{\n  \"10\": \"Selka Module\",\n  \"2\": \"INVALID\",\n  \"1\": \"AES67\"\n}");
  EXPECT_EQ(orvo_module::get_internal_ports(sim.address(), session, "output", sim.port()),
            "{\n  \"3\": \"Dante\"\n}");
  // One GET of the API root per read.
  auto requests = sim.requests_to(0);
  // Two reads give two requests, both a GET of "/morvek". The direction is picked out of the whole
  // document on the client side, not by a path such as /morvek/input.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/morvek");
  }
}

TEST(PortsTest, NullMemberGivesAnEmptyMapAndLogsTheMessage) {
  orvo_test::TempDir dir;
  diag::open(dir.path() / "diag.log");
  SimProcess sim({{"KM7140", {}, ""}}, any_port());
  // A null stands where the input table would be. The read returns "{}" instead of throwing, and
  // writes its message to the diag log.
  sim.patch_state("/input", nullptr);

  orvo_module::HttpSession session;
  EXPECT_EQ(orvo_module::get_internal_ports(sim.address(), session, "input", sim.port()), "{}");
  // The log is flushed first, so the message has reached the file before it is read back.
  diag::flush();
  std::ifstream in(dir.path() / "diag.log");
  std::stringstream log;
  log << in.rdbuf();
  // The run of spaces after "core," is part of the expected text, so any change to that spacing in
  // the message fails here.
  EXPECT_NE(log.str().find("Received \"None\" type from ports. If you are performing this function on a core,"
                           "             try ensuring the core has sender / receiver streams present"),
            std::string::npos)
      << log.str();
  // The other direction still reads its ports.
  EXPECT_NE(orvo_module::get_internal_ports(sim.address(), session, "output", sim.port()), "{}");
}

TEST(PortsTest, BadTablesFailTheRead) {
  struct Case {
    const char* what;
    Value input;
  };
  // Each case must throw ReplyShapeError. 17 is one past 16, the highest code read above; -1 is
  // below zero; "3" is text instead of a number; one record has no "ioport"; one table is an array
  // instead of an object.
  const Case cases[] = {
      {"code beyond the table", Value{{"1", port(17)}}},
      {"negative code", Value{{"1", port(-1)}}},
      {"code as text", Value{{"1", Value{{"ioport", {{"type", "3"}}}}}}},
      {"record without ioport", Value{{"1", Value{{"name", "x"}}}}},
      {"table as a list", Value::array({port(1)})},
  };
  SimProcess sim({{"KM7140", {}, ""}}, any_port());
  orvo_module::HttpSession session;
  for (const auto& c : cases) {
    sim.patch_state("/input", c.input);
    EXPECT_THROW(orvo_module::get_internal_ports(sim.address(), session, "input", sim.port()),
                 orvo_module::ReplyShapeError)
        << c.what;
  }
  // A direction other than "input" or "output" fails with ArgumentError, before any reply is
  // examined for its shape.
  EXPECT_THROW(orvo_module::get_internal_ports(sim.address(), session, "sideways", sim.port()),
               orvo_module::ArgumentError);
}

}  // namespace
