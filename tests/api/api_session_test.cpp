// HttpSession against morvek-sim: connection reuse, exact bodies and headers,
// concurrent use, and the failures of the transport.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/orvo_module.h"
#include "sim_process.h"

using orvo_module::HttpSession;
using orvo_module::TransportError;
using orvo_test::SimProcess;

namespace {

TEST(ApiSession, SequentialRequestsReuseOneConnection) {
  SimProcess sim("KM7140");
  HttpSession session;
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(orvo_module::get_type(sim.address(), session, sim.port()), "Plexo I/O");
  }
  EXPECT_EQ(sim.requests_to(0).size(), 60u);
  EXPECT_EQ(sim.connections().size(), 1u);
  // Writes and removals go over the same connection too.
  session.post(sim.base_url() + "/morvek/hardware/packettime", "250");
  session.del(sim.base_url() + "/morvek/input/1", orvo_module::timed_request);
  session.get(sim.base_url() + "/morvek/hardware", orvo_module::timed_request);
  EXPECT_EQ(sim.connections().size(), 1u);
}

TEST(ApiSession, SeveralThreadsShareOneSession) {
  SimProcess sim("TolvaX Core");
  HttpSession session;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (orvo_module::get_hostname(sim.address(), session, sim.port()).find(".local") != std::string::npos) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 100);
  EXPECT_EQ(sim.requests_to(0).size(), 100u);
  EXPECT_LE(sim.connections().size(), 8u);
}

TEST(ApiSession, BodiesGoExactlyWithContentLengthAndWithoutContentTypeOrExpect) {
  SimProcess sim("KM7140");
  HttpSession session;
  std::string small = "\"192.168.1.20\"";
  std::string binary("\x00\x01\"\\\x7f\x80\xc3\xa9\xff end", 13);
  std::string large(3 << 20, 'x');  // big enough that libcurl would otherwise ask to continue
  session.post(sim.base_url() + "/morvek/hardware/nics/0/address", small);
  session.put(sim.base_url() + "/morvek/senders/abc", binary, orvo_module::timed_request);
  session.post(sim.base_url() + "/morvek/hardware/name", large);
  session.post(sim.base_url() + "/morvek/hardware/name", "");
  auto requests = sim.requests_to(0);
  ASSERT_EQ(requests.size(), 4u);
  std::string bodies[] = {small, binary, large, ""};
  const char* methods[] = {"POST", "PUT", "POST", "POST"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i].method, methods[i]);
    EXPECT_EQ(requests[i].body, bodies[i]) << i;
    EXPECT_EQ(requests[i].header("Content-Length"), std::to_string(bodies[i].size()));
    EXPECT_FALSE(requests[i].has_header("Content-Type")) << i;
    EXPECT_FALSE(requests[i].has_header("Expect")) << i;
    EXPECT_FALSE(requests[i].has_header("Transfer-Encoding")) << i;
  }
  EXPECT_EQ(requests[0].path, "/morvek/hardware/nics/0/address");
  EXPECT_EQ(orvo_module::get_json(sim.address(), session, "/morvek/hardware/nics/0/address", sim.port()),
            "192.168.1.20");
  // GET and DELETE carry no body.
  session.del(sim.base_url() + "/morvek/input/2");
  auto last = sim.requests_to(0).back();
  EXPECT_EQ(last.method, "DELETE");
  EXPECT_FALSE(last.has_header("Content-Type"));
  EXPECT_TRUE(last.body.empty());
}

TEST(ApiSession, ErrorStatusIsReturnedWithItsBody) {
  SimProcess sim({{"KM7140", {"status=500:/morvek/hardware/limits"}, ""}});
  HttpSession session;
  auto reply = session.get(sim.base_url() + "/morvek/hardware/limits/supportssourcespecificmulticast");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(orvo_module::decode_json(reply.body)["code"], 500);
  auto missing = session.get(sim.base_url() + "/morvek/senders/nothing");
  EXPECT_EQ(missing.status, 404);
}

TEST(ApiSession, RefusedConnectionFailsAtOnce) {
  HttpSession session;
  std::string address = orvo_test::random_loopback_address();
  auto start = std::chrono::steady_clock::now();
  try {
    session.get("http://" + address + ":50002/morvek/hardware/model", orvo_module::timed_request);
    FAIL() << "no failure";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::connect) << e.what();
    EXPECT_NE(std::string(e.what()).find(address), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_THROW(orvo_module::get_type(address, session), TransportError);
}

TEST(ApiSession, ReplyBrokenOffMidTransferFailsAndIsNotRepeated) {
  SimProcess sim({{"KM7140", {"drop:/morvek/hardware"}, ""}});
  HttpSession session;
  try {
    orvo_module::get_hostname(sim.address(), session, sim.port());
    FAIL() << "no failure";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::dropped) << e.what();
  }
  EXPECT_THROW(session.post(sim.base_url() + "/morvek/hardware/packettime", "250"), TransportError);
  auto requests = sim.requests_to(0);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/morvek/hardware");
  EXPECT_EQ(requests[1].method, "POST");
  // The session stays usable.
  EXPECT_EQ(orvo_module::get_sync_settings(sim.address(), session, sim.port()).size(), 12u);
}

TEST(ApiSession, UntimedRequestWaitsForASlowDevice) {
  SimProcess sim({{"KM7140", {"delay=1500:/morvek/hardware/model"}, ""}});
  HttpSession session;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(orvo_module::get_type(sim.address(), session, sim.port()), "Plexo I/O");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

// The one slow test: a device that accepts the host-name read and never answers
// fails it after its 10-second limit, and no second request is sent.
TEST(ApiSession, HostnameReadFailsAfterTenSecondsOfSilence) {
  SimProcess sim({{"KM7140", {"hang:/morvek/hardware"}, ""}});
  HttpSession session;
  auto start = std::chrono::steady_clock::now();
  try {
    orvo_module::get_hostname(sim.address(), session, sim.port());
    FAIL() << "no failure";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::timeout) << e.what();
  }
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(9500));
  EXPECT_LT(waited, std::chrono::seconds(15));
  EXPECT_EQ(sim.requests_to(0).size(), 1u);
}

TEST(ApiSession, AddressesThatAreNotIpAddressesAreRefusedBeforeAnyRequest) {
  HttpSession session;
  for (const char* bad : {"127.0.0.1/evil", "127.0.0.1:80", "user@127.0.0.1", "256.0.0.1", "1.2.3", "",
                          "[::1]", "fe80::1%eth0", "::1]:80/x", "127.0.0.1 ", "example.org", "010.0.0.1"}) {
    EXPECT_THROW(orvo_module::get_type(bad, session), orvo_module::ArgumentError) << bad;
  }
  EXPECT_EQ(orvo_module::base_url("10.0.0.1"), "http://10.0.0.1:50002");
  EXPECT_EQ(orvo_module::base_url("127.0.0.2", 8080), "http://127.0.0.2:8080");
  // A sending device may be named by an IPv6 address: it goes in brackets.
  EXPECT_EQ(orvo_module::base_url("fe80::1"), "http://[fe80::1]:50002");
  EXPECT_EQ(orvo_module::base_url("::ffff:10.0.0.1", 8080), "http://[::ffff:10.0.0.1]:8080");
}

}  // namespace
