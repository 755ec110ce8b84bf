// HttpSession against morvek-sim: connection reuse, exact bodies and headers,
// concurrent use, and the failures of the transport.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "api/orvo_module.h"
#include "api/tcp_connect.h"
#include "base/diag_log.h"
#include "sim_process.h"

using orvo_module::HttpSession;
using orvo_module::RequestTimeout;
using orvo_module::Value;
using orvo_module::TransportError;
using orvo_test::SimProcess;

namespace {

// Sixty reads in a row go through one session. The simulator counts both the requests that reach
// device 0 and the connections it accepted, so a reopened socket would show up even when every
// reply is correct.
TEST(ApiSession, SequentialRequestsReuseOneConnection) {
  SimProcess sim("KM7140");
  HttpSession session;
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(orvo_module::get_type(sim.address(), session, sim.port()), "Plexo I/O");
  }
  // Sixty requests for sixty calls means each get_type sends exactly one request. With one
  // connection, all of them shared a single socket.
  EXPECT_EQ(sim.requests_to(0).size(), 60u);
  EXPECT_EQ(sim.connections().size(), 1u);
  // Writes and removals go over the same connection too.
  session.post(sim.base_url() + "/morvek/hardware/packettime", "250");
  session.del(sim.base_url() + "/morvek/input/1", orvo_module::timed_request);
  session.get(sim.base_url() + "/morvek/hardware", orvo_module::timed_request);
  EXPECT_EQ(sim.connections().size(), 1u);
}

// Four threads each make 25 hostname reads on one shared session, so 4 × 25 = 100 results are
// expected.
TEST(ApiSession, SeveralThreadsShareOneSession) {
  SimProcess sim("TolvaX Core");
  HttpSession session;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // A read counts as good only when the returned hostname contains ".local". A failed read
        // would throw instead, and that throw ends the thread.
        if (orvo_module::get_hostname(sim.address(), session, sim.port()).find(".local") != std::string::npos) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 100);
  // Exactly 100 requests for 100 calls means none was sent twice, even while the threads
  // overlapped.
  EXPECT_EQ(sim.requests_to(0).size(), 100u);
  // Overlapping threads may each need a socket, so more than one connection is allowed, but no
  // more than 8.
  EXPECT_LE(sim.connections().size(), 8u);
}

TEST(ApiSession, BodiesGoExactlyWithContentLengthAndWithoutContentTypeOrExpect) {
  SimProcess sim("KM7140");
  HttpSession session;
  std::string small = "\"192.168.1.20\"";
  // The explicit length of 13 keeps the leading NUL byte, where a constructor taking a C string
  // would stop.
  std::string binary("\x00\x01\"\\\x7f\x80\xc3\xa9\xff end", 13);
  // 3 << 20 is 3,145,728 bytes.
  std::string large(3 << 20, 'x');  // big enough that libcurl would otherwise ask to continue
  session.post(sim.base_url() + "/morvek/hardware/nics/0/address", small);
  session.put(sim.base_url() + "/morvek/senders/abc", binary, orvo_module::timed_request);
  session.post(sim.base_url() + "/morvek/hardware/name", large);
  // An empty body is still sent with a declared length. The check below expects "Content-Length:
  // 0" for it.
  session.post(sim.base_url() + "/morvek/hardware/name", "");
  auto requests = sim.requests_to(0);
  ASSERT_EQ(requests.size(), 4u);
  std::string bodies[] = {small, binary, large, ""};
  const char* methods[] = {"POST", "PUT", "POST", "POST"};
  // The requests are checked in send order against the method and body each one was given.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i].method, methods[i]);
    EXPECT_EQ(requests[i].body, bodies[i]) << i;
    // The declared length must equal the body size exactly. For example, small is 12 address
    // characters plus two quotes, so its header must read 14.
    EXPECT_EQ(requests[i].header("Content-Length"), std::to_string(bodies[i].size()));
    EXPECT_FALSE(requests[i].has_header("Content-Type")) << i;
    EXPECT_FALSE(requests[i].has_header("Expect")) << i;
    EXPECT_FALSE(requests[i].has_header("Transfer-Encoding")) << i;
  }
  EXPECT_EQ(requests[0].path, "/morvek/hardware/nics/0/address");
  // Reading the address back returns it without the JSON quotes that were posted. This shows the
  // simulator stored the posted body and get_json decoded it.
  EXPECT_EQ(orvo_module::get_json(sim.address(), session, "/morvek/hardware/nics/0/address", sim.port()),
            "192.168.1.20");
  // GET and DELETE carry no body.
  session.del(sim.base_url() + "/morvek/input/2");
  // Only the newest request is checked, which is the DELETE just sent.
  auto last = sim.requests_to(0).back();
  EXPECT_EQ(last.method, "DELETE");
  EXPECT_FALSE(last.has_header("Content-Type"));
  EXPECT_TRUE(last.body.empty());
}

// Error statuses come back as ordinary replies with their status and body. No TransportError is
// thrown for them.
TEST(ApiSession, ErrorStatusIsReturnedWithItsBody) {
  // The simulator option makes requests under /morvek/hardware/limits answer 500, which the next
  // request checks one level deeper.
  SimProcess sim({{"KM7140", {"status=500:/morvek/hardware/limits"}, ""}});
  HttpSession session;
  auto reply = session.get(sim.base_url() + "/morvek/hardware/limits/supportssourcespecificmulticast");
  EXPECT_EQ(reply.status, 500);
  // The error body is JSON carrying the same code, so the body is passed through untouched.
  EXPECT_EQ(orvo_module::decode_json(reply.body)["code"], 500);
  auto missing = session.get(sim.base_url() + "/morvek/senders/nothing");
  // An unknown sender gives 404 as a status, not an exception.
  EXPECT_EQ(missing.status, 404);
}

// Nothing listens on a fresh random loopback address, so the connection attempt is refused
// straight away rather than timing out.
TEST(ApiSession, RefusedConnectionFailsAtOnce) {
  HttpSession session;
  // A random loopback address keeps this test from depending on a port that some other test may
  // have opened on 127.0.0.1.
  std::string address = orvo_test::random_loopback_address();
  auto start = std::chrono::steady_clock::now();
  try {
    session.get("http://" + address + ":50002/morvek/hardware/model", orvo_module::timed_request);
    FAIL() << "no failure";
  } catch (const TransportError& e) {
    // The kind must be connect, and the message must name the address the session tried.
    EXPECT_EQ(e.kind(), TransportError::Kind::connect) << e.what();
    EXPECT_NE(std::string(e.what()).find(address), std::string::npos) << e.what();
  }
  // Anything near five seconds would mean the refusal was waited out instead of reported.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Without a port argument, get_type goes to port 50002, as the base_url checks further down
  // show, so this reaches the same refused address.
  EXPECT_THROW(orvo_module::get_type(address, session), TransportError);
}

// The drop option breaks off replies on /morvek/hardware. A failed request must still reach the
// device exactly once.
TEST(ApiSession, ReplyBrokenOffMidTransferFailsAndIsNotRepeated) {
  SimProcess sim({{"KM7140", {"drop:/morvek/hardware"}, ""}});
  HttpSession session;
  try {
    orvo_module::get_hostname(sim.address(), session, sim.port());
    FAIL() << "no failure";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::dropped) << e.what();
  }
  // The next request fails as well, and the request list shows it reached the device once as a
  // POST. A failed write is therefore reported and not silently sent again.
  EXPECT_THROW(session.post(sim.base_url() + "/morvek/hardware/packettime", "250"), TransportError);
  auto requests = sim.requests_to(0);
  // Two requests for two calls: neither the dropped GET nor the failed POST was repeated.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/morvek/hardware");
  EXPECT_EQ(requests[1].method, "POST");
  // The session stays usable.
  EXPECT_EQ(orvo_module::get_sync_settings(sim.address(), session, sim.port()).size(), 12u);
}

// A request without a timeout argument waits out the 1.5 s delay instead of failing.
TEST(ApiSession, UntimedRequestWaitsForASlowDevice) {
  SimProcess sim({{"KM7140", {"delay=1500:/morvek/hardware/model"}, ""}});
  HttpSession session;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(orvo_module::get_type(sim.address(), session, sim.port()), "Plexo I/O");
  // The floor is 1400 ms rather than 1500, leaving 100 ms of slack for clock reads taken on either
  // side.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

// A listening socket whose accept queue is full: a connection attempt to it is neither
// accepted nor refused (the kernel drops the SYN), so it waits for as long as it is let.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // getsockname writes the chosen port back into sa, and the same sa then serves as the target
    // of the filler connects.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    // The port is read only after a successful bind, listen and getsockname.
    port_ = ntohs(sa.sin_port);
    // Fill the queue until a further attempt stays unanswered.
    for (int i = 0; i < 16; ++i) {
      // Each filler is non-blocking, so connect returns at once with EINPROGRESS while the
      // handshake is still pending.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      // Fillers stay open until the destructor, so the queue stays full for as long as the object
      // lives.
      fillers_.push_back(fd);
      // On loopback a non-blocking connect can complete at once. That filler simply takes a queue
      // slot, and the loop goes on.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) continue;
      pollfd p{fd, POLLOUT, 0};
      // errno is read only after connect failed. A poll result of 0 means the socket never became
      // writable in 300 ms, so the handshake is stuck. A socket that does become writable was
      // answered, and the loop tries another, up to 16.
      if (errno == EINPROGRESS && ::poll(&p, 1, 300) == 0) {
        full_ = true;
        return;
      }
    }
  }
  // Fillers are closed before the listener. Closing them frees the queue entries they held.
  ~FullBacklog() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  // False when setup failed or all 16 attempts were answered. Each test that needs the queue
  // asserts this first.
  bool full() const { return full_; }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

// Every timed request against a device that stays silent fails after its 10-second limit,
// and a device that answers in pieces less than 10 seconds apart is waited for. The rows
// run side by side, so the table takes as long as its slowest row.
TEST(ApiSession, TimedRequestsFailAfterTenSecondsOfSilence) {
  // One fixed receiver id is shared by the simulator state seeded below and by the two removal
  // rows.
  const std::string receiver_uuid = "5b6ad2c2-7d0e-4d47-9f3c-3a0d6f0a1b22";
  // Five simulated devices, indexed 0 to 4. Each hangs on one path, or one method and path, or
  // sends one reply in pieces 5000 ms apart, so each row reaches exactly one silent or slow
  // device.
  SimProcess sim({{"KM7140", {"hang:/morvek/hardware"}, ""},
                  {"KM7140", {"hang:PUT/morvek/senders"}, ""},
                  {"KM7140", {"hang:DELETE/morvek/senders"}, ""},
                  {"KM7140", {"hang:DELETE/morvek/output"}, ""},
                  {"KM7140", {"trickle=5000:/morvek/hardware/model"}, ""}});
  Value receivers = Value::object();
  receivers[receiver_uuid] = Value{{"username", "Mon"}};
  // The simulator state gets a receiver under receiver_uuid and an output 1 whose ioport names the
  // same user. The port DELETE row ends in DELETE /morvek/output/1, as the last check shows.
  sim.patch_state("/receivers", receivers, 3);
  Value output = Value::object();
  output["1"] = Value{{"ioport", Value{{"username", "Mon"}}}};
  sim.patch_state("/output", output, 3);
  // The backlog must be built before the rows run, because the accept-queue row connects to its
  // port.
  FullBacklog backlog;
  ASSERT_TRUE(backlog.full()) << "a connection to a full accept queue was answered on this kernel";

  // Source parameters for the sender PUT row. Only the request count and the time-out are checked
  // for that row.
  orvo_module::SourceParams source;
  source.label = "Desk";
  source.ports = {1, 2};
  source.transport_ip = "239.1.2.3";
  source.udp_port = 5004;
  source.codec = "L24";
  source.nics = {0, 1};

  HttpSession session;  // one session for all rows, as the window shares its session
  struct Row {
    // Doubles as the SCOPED_TRACE label, and for one row as the filter at the end.
    std::string name;
    // Runs the request. A TransportError is caught by the thread that runs it.
    std::function<void()> call;
    std::size_t device;        // whose requests are counted
    std::size_t requests;      // that many reach the device (none is repeated)
    bool fails;                // with a time-out; otherwise it succeeds
    // The time taken must lie in [at_least, below).
    std::chrono::milliseconds at_least, below;
  };
  using std::chrono::milliseconds;
  // Request counts per row: one for the hostname read, and two for sender PUT, where an answered
  // request comes before the PUT that hangs. The stream DELETE also makes two, and the port DELETE
  // makes five, the last being the DELETE of output 1. The trickled reply takes at least three 5 s
  // gaps, so at least 15 s, and it succeeds because each gap stays under the 10 s wait limit.
  std::vector<Row> rows = {
      {"host-name read", [&] { orvo_module::get_hostname(sim.address(0), session, sim.port(0)); }, 0, 1, true,
       milliseconds(10000), milliseconds(11000)},
      {"sender PUT", [&] { orvo_module::orvo_create_source(sim.address(1), session, source, sim.port(1)); }, 1, 2,
       true, milliseconds(10000), milliseconds(11000)},
      {"stream DELETE",
       [&] { orvo_module::orvo_remove(sim.address(2), session, receiver_uuid, "senders", sim.port(2)); }, 2, 2,
       true, milliseconds(10000), milliseconds(11000)},
      {"port DELETE",
       [&] { orvo_module::orvo_remove(sim.address(3), session, receiver_uuid, "receivers", sim.port(3)); }, 3, 5,
       true, milliseconds(10000), milliseconds(11000)},
      {"connection to a full accept queue",
       [&] {
         // Goes straight to the full accept queue. The time-out must come from the connect phase,
         // because no reply can ever start.
         session.get("http://127.0.0.1:" + std::to_string(backlog.port()) + "/morvek/hardware",
                     orvo_module::timed_request);
       },
       0, 1, true, milliseconds(10000), milliseconds(11000)},
      {"reply in pieces 5 s apart",
       [&] { session.get(sim.base_url(4) + "/morvek/hardware/model", orvo_module::timed_request); }, 4, 1, false,
       milliseconds(15000), milliseconds(20000)},
  };
  struct Outcome {
    std::optional<TransportError::Kind> failure;
    std::string what;
    std::chrono::steady_clock::duration took{};
  };
  // Each thread writes only outcomes[i]. The vector is sized before any thread starts and read
  // only after all joins, so no lock is needed.
  std::vector<Outcome> outcomes(rows.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // i is captured by value. Capturing it by reference would let every thread see the loop's
    // final value.
    threads.emplace_back([&, i] {
      auto start = std::chrono::steady_clock::now();
      try {
        // Every row runs at the same time, so the whole table takes about as long as the 15–20 s
        // trickle row.
        rows[i].call();
      } catch (const TransportError& e) {
        outcomes[i].failure = e.kind();
        outcomes[i].what = e.what();
      }
      // Measured on both paths, so a success that came too early or too late is caught as well.
      outcomes[i].took = std::chrono::steady_clock::now() - start;
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Outcome& o = outcomes[i];
    if (rows[i].fails) {
      // Comparing against a Kind fails both when no failure was recorded and when the failure was
      // of another kind.
      EXPECT_EQ(o.failure, TransportError::Kind::timeout) << o.what;
    } else {
      EXPECT_FALSE(o.failure) << o.what;
    }
    EXPECT_GE(o.took, rows[i].at_least);
    EXPECT_LT(o.took, rows[i].below);
    // rfind with position 0 is a prefix test. It skips the accept-queue row, which reaches no
    // simulator, and whose device field of 0 would otherwise count the hostname row's request.
    if (rows[i].name.rfind("connection", 0) != 0) {
      EXPECT_EQ(sim.requests_to(rows[i].device).size(), rows[i].requests);
    }
  }
  // The request list of device 3 belongs to the port DELETE row. It shows how far that removal got
  // before its hang.
  auto deleted = sim.requests_to(3);
  ASSERT_FALSE(deleted.empty());
  EXPECT_EQ(deleted.back().method + " " + deleted.back().path, "DELETE /morvek/output/1");
}

// A server on loopback that answers each request with the next of its canned replies,
// byte for byte, and notes which connection carried it: replies in the other forms
// that HTTP/1.1 allows, which the simulator does not send.
class CannedServer {
 public:
  // One canned reply, sent as raw bytes with no framing added.
  struct Reply {
    std::string bytes;
    // When true, the server closes the connection after sending, so the next reply goes out on a
    // fresh connection with a new number.
    bool close_after = false;
  };
  // The listen backlog is 4. The serving thread starts only when socket, bind, listen and
  // getsockname all succeeded, and otherwise port_ stays 0 for the caller to check.
  CannedServer(int family, std::vector<Reply> replies) : replies_(std::move(replies)) {
    listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_addr = in6addr_loopback;
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *sa;
    }
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return;
    }
    // The port sits in a different field for each family, so it is read through the struct that
    // matches.
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Joining waits for the serve loop, which ends once every reply was sent, or after 20 s with no
  // new connection or data.
  ~CannedServer() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  int port() const { return port_; }
  // After all replies were sent: the connection number and the head of each request.
  std::vector<std::pair<int, std::string>> requests() {
    // Blocks until serve returns, so the list is complete and no longer written while it is
    // copied.
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  // Reads one request head per reply. Replies are used in order across connections, and each head
  // is recorded with the number of the connection it arrived on.
  void serve() {
    std::size_t next = 0;
    // The connection number goes up per accepted socket, and the loop stops once every reply has
    // been used.
    for (int connection = 0; next < replies_.size(); ++connection) {
      pollfd p{listener_, POLLIN, 0};
      // If no client connects within 20 s, the thread gives up, so the destructor never hangs for
      // ever.
      if (::poll(&p, 1, 20000) <= 0) return;
      int fd = ::accept(listener_, nullptr, nullptr);
      std::string buffer;
      bool open = true;
      while (open && next < replies_.size()) {
        std::size_t end;
        // Only the head up to the blank line is taken in. The requests sent to this server are
        // GETs without a body.
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
          char chunk[4096];
          pollfd r{fd, POLLIN, 0};
          // A poll time-out or error counts as a read of 0 and ends the wait, the same as a close
          // by the client.
          ssize_t n = ::poll(&r, 1, 20000) > 0 ? ::recv(fd, chunk, sizeof chunk, 0) : 0;
          if (n <= 0) break;
          buffer.append(chunk, static_cast<std::size_t>(n));
        }
        // The client closed, or stayed silent, before a full head arrived. The loop moves on to
        // the next connection.
        if (end == std::string::npos) break;
        requests_.emplace_back(connection, buffer.substr(0, end));
        // Drops the head and its four-byte blank line, and keeps any bytes of a following
        // pipelined request.
        buffer.erase(0, end + 4);
        const Reply& reply = replies_[next++];
        (void)!::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
        open = !reply.close_after;
      }
      ::close(fd);
    }
  }

  std::vector<Reply> replies_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::pair<int, std::string>> requests_;
};

// abort() ends whatever a request waits for, in every thread, within a moment, and
// every later request fails before it reaches the device.
TEST(ApiSession, AbortEndsEveryWaitAtOnceAndRefusesLaterRequests) {
  // Device 0 hangs on the hardware path and device 1 on sender PUTs. Together with the full
  // backlog, the three calls wait in three different phases.
  SimProcess sim({{"KM7140", {"hang:/morvek/hardware"}, ""}, {"KM7140", {"hang:PUT/morvek/senders"}, ""}});
  FullBacklog backlog;
  ASSERT_TRUE(backlog.full()) << "a connection to a full accept queue was answered on this kernel";
  HttpSession session;
  // None of the calls passes a timeout, so each would wait with no limit, and only abort can end
  // it.
  std::vector<std::function<void()>> calls = {
      [&] { session.get(sim.base_url(0) + "/morvek/hardware"); },                         // waiting for the reply
      [&] { session.put(sim.base_url(1) + "/morvek/senders/x", std::string(1, 'x')); },  // reply to a PUT
      [&] { session.get("http://127.0.0.1:" + std::to_string(backlog.port()) + "/morvek/hardware"); },  // connect
  };
  std::vector<std::optional<TransportError::Kind>> failures(calls.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        calls[i]();
      } catch (const TransportError& e) {
        failures[i] = e.kind();
      }
    });
  }
  // 500 ms gives each thread time to start its request and block in its phase before abort is
  // called.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  session.abort();
  for (std::thread& t : threads) t.join();
  // All three blocked threads must return within one second of abort.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(failures[i], TransportError::Kind::aborted) << "call " << i;
  }
  // Counts requests to every simulated device. A later request that reached any of them would
  // raise this count.
  std::size_t before = sim.requests().size();
  // A request made after abort must fail without sending anything.
  EXPECT_THROW(session.get(sim.base_url(0) + "/morvek/senders"), TransportError);
  EXPECT_EQ(sim.requests().size(), before) << "a request of a stopped session reached the device";
}

TEST(ApiSession, ChunkedInterimCloseDelimitedAndBrokenRepliesAndWhenAConnectionIsKept) {
  // Seven replies for seven rows, in order. The first is chunked with a chunk extension and a
  // trailer: chunk 4 carries {"a" and chunk B carries 11 bytes ending in CRLF. The expected body
  // is therefore the 15 bytes {"a": [1, 2]} plus CRLF.
  CannedServer server(AF_INET, {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=1\r\n{\"a\"\r\nB\r\n: [1, 2]}\r\n\r\n"
       "0\r\nX-Trailer: y\r\n\r\n"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n[]"},
      {"HTTP/1.1 204 No Content\r\n\r\n"},
      {"HTTP/1.0 200 OK\r\n\r\n\"to the end\"", true},
      {"HTTP/1.1 500 Oops\r\nContent-Length: 1\r\nConnection: close\r\n\r\n7", true},
      {"SSH-2.0-OpenSSH_9.2\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true},
  });
  // A port of 0 means the server failed to set up and never started its thread.
  ASSERT_NE(server.port(), 0);
  HttpSession session;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/morvek/x";
  struct Row {
    const char* name;
    // 0 for rows that fail, where no status exists.
    long status;
    std::string body;  // "" with `fails`: the request fails
    bool fails = false;
  };
  const Row rows[] = {
      {"chunked, with an extension and a trailer", 200, "{\"a\": [1, 2]}\r\n"},
      {"interim reply first", 200, "[]"},
      {"no content", 204, ""},
      {"body to the end of the stream", 200, "\"to the end\""},
      {"connection: close", 500, "7"},
      {"not HTTP", 0, "", true},
      {"closed in the middle of the body", 0, "", true},
  };
  // Each row sends one timed GET to the same URL. The reply that comes back is the next canned one
  // in order.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      auto reply = session.get(url, orvo_module::timed_request);
      EXPECT_FALSE(row.fails);
      EXPECT_EQ(reply.status, row.status);
      EXPECT_EQ(reply.body, row.body);
    } catch (const TransportError& e) {
      EXPECT_TRUE(row.fails) << e.what();
      // Malformed and truncated replies both count as dropped, never as other or timeout.
      EXPECT_EQ(e.kind(), TransportError::Kind::dropped) << e.what();
    }
  }
  auto requests = server.requests();
  std::vector<int> connections;
  for (const auto& [connection, head] : requests) connections.push_back(connection);
  // Length-delimited replies keep the connection; the others end it. Nothing is repeated.
  EXPECT_EQ(connections, (std::vector<int>{0, 0, 0, 0, 1, 2, 3}));
  ASSERT_FALSE(requests.empty());
  // The whole first head is request line, Host with port, and Accept. No other header may appear.
  EXPECT_EQ(requests[0].second, "GET /morvek/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                    "\r\nAccept: */*");

  // An IPv6 address goes to the socket without its brackets, and to Host with them.
  CannedServer v6(AF_INET6, {{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ntrue"}});
  // Binding ::1 failed, so there is no IPv6 loopback. The server started no thread, and the rest
  // of the test is skipped.
  if (v6.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  auto reply = session.get("http://[::1]:" + std::to_string(v6.port()) + "/morvek/y");
  EXPECT_EQ(reply.body, "true");
  auto v6_requests = v6.requests();
  ASSERT_EQ(v6_requests.size(), 1u);
  // The Host line must carry the bracketed form together with the port.
  EXPECT_NE(v6_requests[0].second.find("\r\nHost: [::1]:" + std::to_string(v6.port()) + "\r\n"), std::string::npos)
      << v6_requests[0].second;
}

// Each rejected address throws ArgumentError before any connection is tried. The rejected forms
// include a path, a port, user info, an octet over 255, too few parts, empty, brackets, a zone, a
// trailing space, a name and a leading zero.
TEST(ApiSession, AddressesThatAreNotIpAddressesAreRefusedBeforeAnyRequest) {
  HttpSession session;
  for (const char* bad : {"127.0.0.1/evil", "127.0.0.1:80", "user@127.0.0.1", "256.0.0.1", "1.2.3", "",
                          "[::1]", "fe80::1%eth0", "::1]:80/x", "127.0.0.1 ", "example.org", "010.0.0.1"}) {
    EXPECT_THROW(orvo_module::get_type(bad, session), orvo_module::ArgumentError) << bad;
  }
  // Port 50002 is the default when none is given.
  EXPECT_EQ(orvo_module::base_url("10.0.0.1"), "http://10.0.0.1:50002");
  EXPECT_EQ(orvo_module::base_url("127.0.0.2", 8080), "http://127.0.0.2:8080");
  // A sending device may be named by an IPv6 address: it goes in brackets.
  EXPECT_EQ(orvo_module::base_url("fe80::1"), "http://[fe80::1]:50002");
  EXPECT_EQ(orvo_module::base_url("::ffff:10.0.0.1", 8080), "http://[::ffff:10.0.0.1]:8080");
}

// A loopback server that plays a device: for each connection it accepts (up to
// `connections`), it runs `script` with the socket and the connection's number. Scripts
// end by themselves: their loops are bounded, and they stop when the client goes away.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd, int connection)>;
  // The thread accepts up to `connections` sockets one after another, with each accept waiting at
  // most 30 s. It runs the script on the socket, then closes it. The script therefore has to
  // return before the next connection is served.
  ScriptedServer(int connections, Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, connections] {
      for (int c = 0; c < connections; ++c) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) return;
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        script_(fd, c);
        ::close(fd);
        // Counted only after close(), so closed() reaching 1 tells the test the socket is already
        // shut.
        ++closed_;
      }
    });
  }
  ~ScriptedServer() {
    join();
    if (listener_ >= 0) ::close(listener_);
  }
  // Waits until the server has served all its connections (or given up waiting for one).
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // How many connections the server has closed.
  int closed() const { return closed_.load(); }
  std::string url(const std::string& path = "/morvek/x") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

  // Reads one request (its head, and its body by Content-Length); its head, or "" when
  // the client closed the connection or sent nothing for 20 s.
  static std::string read_request(int fd, std::string& buffer) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!receive(fd, buffer)) return "";
    }
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    std::size_t length = 0;
    if (std::size_t at = head.find("\r\nContent-Length: "); at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + 18, nullptr, 10);
    }
    while (buffer.size() < length) {
      if (!receive(fd, buffer)) return "";
    }
    buffer.erase(0, length);
    return head;
  }
  // Sends all of `bytes`; false when the client has gone.
  static bool send_text(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Waits `millis`; false at once when the client closed the connection meanwhile.
  static bool pause(int fd, int millis) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, millis) == 0;
  }
  // Ends the connection with a reset instead of an orderly close.
  static void reset(int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }

 private:
  // A 20 s poll guards each read. A time-out, an error or an orderly close all count as the client
  // gone.
  static bool receive(int fd, std::string& buffer) {
    char chunk[4096];
    pollfd r{fd, POLLIN, 0};
    ssize_t n = ::poll(&r, 1, 20000) > 0 ? ::recv(fd, chunk, sizeof chunk, 0) : 0;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the server thread writes it while the test thread polls closed().
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// Devices that misbehave on purpose: every reply is cut off within its limit, whatever
// the device keeps sending, and the well-formed replies at the edge of each limit pass,
// with exactly the body the device sent. Heads whose lines end in LF alone (as small
// embedded servers send them) are read like CRLF ones, under the same limits, and their
// bodies arrive byte for byte. The rows run side by side.
TEST(ApiSession, HostileRepliesAreCutOffWithinTheirLimits) {
  using std::chrono::milliseconds;
  using S = ScriptedServer;
  // Short names for the three failure kinds the rows expect.
  constexpr auto Other = TransportError::Kind::other;
  constexpr auto Timeout = TransportError::Kind::timeout;
  constexpr auto Dropped = TransportError::Kind::dropped;
  const std::string ok_head = "HTTP/1.1 200 OK\r\n";
  const std::string continue_reply = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string final_reply = ok_head + "Content-Length: 2\r\n\r\n[]";
  // Bodies with line ends of their own, which reach the caller as they were sent.
  const std::string lf_body = "{\n  \"a\": [1,\n 2]\r\n}\n\n";
  const std::string crlf_body = "line 1\r\nline 2\nline 3\r\n\r\n";
  // Chunk sizes are written in hexadecimal, so hex gives the size line for a chunk.
  auto hex = [](std::size_t n) {
    std::ostringstream out;
    out << std::hex << n;
    return out.str();
  };
  // A 4 s overall limit beside the usual 10 s per wait: the path of the 60 s one, sooner.
  const RequestTimeout short_overall{milliseconds(10000), std::chrono::seconds(10), std::chrono::seconds(4)};
  struct Row {
    std::string name;
    std::function<void(int fd)> device;         // after it read the request
    std::optional<TransportError::Kind> failure;  // none: the request succeeds
    std::string text;                             // in the failure's message, or the whole body
    milliseconds below;                           // the request ends within this
    RequestTimeout timeout = orvo_module::timed_request;
  };
  // Every row gets its own device and its own session on its own thread. below is checked for
  // every row, while failure and text check the outcome.
  std::vector<Row> rows = {
      {"endless interim replies",
       [&](int fd) {
         // Sends up to 100000 interim replies until the client stops reading. The ninth already
         // exceeds the limit of 8.
         for (int i = 0; i < 100000 && S::send_text(fd, continue_reply); ++i) {
         }
       },
       Other, "more than 8 interim replies", milliseconds(5000)},
      {"an interim reply every second",
       [&](int fd) {
         // The ninth interim reply comes about 8 s in, after eight 1 s pauses, which is under the
         // 10 s wait limit. The count, not a time-out, has to end it within 15 s.
         for (int i = 0; i < 30 && S::send_text(fd, continue_reply) && S::pause(fd, 1000); ++i) {
         }
         S::send_text(fd, final_reply);
       },
       Other, "more than 8 interim replies", milliseconds(15000)},
      {"eight interim replies, then the reply",
       [&](int fd) {
         // Exactly 8 interim replies are allowed, and the final reply after them is read normally.
         std::string all;
         for (int i = 0; i < 8; ++i) all += continue_reply;
         S::send_text(fd, all + final_reply);
       },
       std::nullopt, "[]", milliseconds(5000)},
      {"endless trailer fields",
       [&](int fd) {
         if (!S::send_text(fd, ok_head + "Transfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n")) return;
         const std::string field = "X-Filler: " + std::string(1000, 'f') + "\r\n";
         // Each field is 10 + 1000 + 2 = 1012 bytes, so 4096 of them would be over 4 MB.
         for (int i = 0; i < 4096 && S::send_text(fd, field); ++i) {
         }
       },
       Other, "trailer", milliseconds(5000)},
      {"trailer fields just under the limit",
       [&](int fd) {
         // Fields of 1012 bytes are added until the total reaches 61440, which takes 61 fields or
         // 61732 bytes, and the reply still passes.
         std::string trailer;
         while (trailer.size() < 60 * 1024) trailer += "X-Filler: " + std::string(1000, 'f') + "\r\n";
         S::send_text(fd, ok_head + "Transfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n" + trailer + "\r\n");
       },
       std::nullopt, "[]", milliseconds(5000)},
      {"endless header fields",
       [&](int fd) {
         if (!S::send_text(fd, ok_head)) return;
         const std::string field = "X-Filler: " + std::string(1000, 'f') + "\r\n";
         for (int i = 0; i < 4096 && S::send_text(fd, field); ++i) {
         }
       },
       Other, "headers are longer than 65536 bytes", milliseconds(5000)},
      {"a chunk of 1.5 GiB",
       [&](int fd) {
         // 0x60000000 is 1,610,612,736 bytes. The device sends at most 1024 × 65536 bytes, which
         // is 64 MiB, so the 256 MiB limit must be applied to the declared size, not to bytes
         // received.
         if (!S::send_text(fd, ok_head + "Transfer-Encoding: chunked\r\n\r\n60000000\r\n")) return;
         const std::string block(65536, 'x');
         for (int i = 0; i < 1024 && S::send_text(fd, block); ++i) {
         }
       },
       Other, "reply larger than 268435456 bytes", milliseconds(5000)},
      {"a declared length of 1.5 GiB",
       [&](int fd) {
         // The declared length is refused for the same reason, since the device sends only 64 MiB
         // of it.
         if (!S::send_text(fd, ok_head + "Content-Length: 1610612736\r\n\r\n")) return;
         const std::string block(65536, 'x');
         for (int i = 0; i < 1024 && S::send_text(fd, block); ++i) {
         }
       },
       Other, "reply larger than 268435456 bytes", milliseconds(5000)},
      {"a head in bare LF, a body with bare LFs",
       [&](int fd) {
         // Head lines end in LF alone, and the body keeps its own LFs and CRLFs untouched.
         S::send_text(fd, "HTTP/1.1 200 OK\nContent-Type: application/json\nContent-Length: " +
                              std::to_string(lf_body.size()) + "\n\n" + lf_body);
       },
       std::nullopt, lf_body, milliseconds(5000)},
      {"a head in bare LF, a chunked body with bare LFs in its chunks",
       [&](int fd) {
         // The first chunk is 5 bytes, and the second holds the rest of lf_body, sized with hex().
         // Joined, they give lf_body back exactly.
         S::send_text(fd, "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n"
                          "5\r\n{\n  \"\r\n" + hex(lf_body.size() - 5) + "\r\n" + lf_body.substr(5) +
                              "\r\n0\r\nX-Trailer: t\r\n\r\n");
       },
       std::nullopt, lf_body, milliseconds(5000)},
      {"a head in CRLF and LF mixed, an empty line of CRLF",
       [&](int fd) {
         S::send_text(fd, "HTTP/1.1 200 OK\r\nX-A: 1\nContent-Length: " + std::to_string(crlf_body.size()) +
                              "\r\nX-B: 2\n\r\n" + crlf_body);
       },
       std::nullopt, crlf_body, milliseconds(5000)},
      {"a head in CRLF and LF mixed, an empty line of LF, sent a byte at a time",
       [&](int fd) {
         // Byte-at-a-time sending splits every line ending across reads, including the LF that
         // ends the head.
         const std::string reply = "HTTP/1.1 200 OK\nX-A: 1\r\nContent-Length: " + std::to_string(crlf_body.size()) +
                                   "\r\n\n" + crlf_body;
         for (char c : reply) {
           if (!S::send_text(fd, std::string(1, c))) return;
         }
       },
       std::nullopt, crlf_body, milliseconds(5000)},
      {"eight interim replies in bare LF, then the reply in bare LF",
       [&](int fd) {
         std::string all;
         for (int i = 0; i < 8; ++i) all += "HTTP/1.1 100 Continue\n\n";
         S::send_text(fd, all + "HTTP/1.1 200 OK\nContent-Length: 2\n\n[]");
       },
       std::nullopt, "[]", milliseconds(5000)},
      {"endless interim replies in bare LF",
       [&](int fd) {
         for (int i = 0; i < 100000 && S::send_text(fd, "HTTP/1.1 100 Continue\n\n"); ++i) {
         }
       },
       Other, "more than 8 interim replies", milliseconds(5000)},
      {"endless header fields in bare LF",
       [&](int fd) {
         if (!S::send_text(fd, "HTTP/1.1 200 OK\n")) return;
         const std::string field = "X-Filler: " + std::string(1000, 'f') + "\n";
         for (int i = 0; i < 4096 && S::send_text(fd, field); ++i) {
         }
       },
       Other, "headers are longer than 65536 bytes", milliseconds(5000)},
      {"header fields in bare LF just under the limit, though longer with a CR added to each",
       [&](int fd) {
         // Each field "X-F: 1\n" is 7 bytes. Fields are added until the head reaches 64512 bytes,
         // which takes over 9000 lines. One CR per line would push it past 65536, so the limit
         // counts bytes as received, not a CRLF-normalised head.
         std::string head = "HTTP/1.1 200 OK\nContent-Length: 2\n";
         while (head.size() < 63 * 1024) head += "X-F: 1\n";
         S::send_text(fd, head + "\n[]");
       },
       std::nullopt, "[]", milliseconds(5000)},
      {"a CR alone ends no line",
       [&](int fd) { S::send_text(fd, "HTTP/1.1 200 OK\rContent-Length: 2\r\r[]"); },
       Dropped, "not HTTP", milliseconds(5000)},
      {"one byte every 2 s",
       [&](int fd) {
         if (!S::send_text(fd, ok_head + "Content-Length: 20\r\n\r\n")) return;
         // Twenty bytes 2 s apart would take 40 s. Each gap is under the 10 s wait limit, so only
         // the 4 s overall limit can end it before 6 s.
         for (int i = 0; i < 20 && S::pause(fd, 2000) && S::send_text(fd, "x"); ++i) {
         }
       },
       Timeout, "did not complete the exchange within 4 seconds", milliseconds(6000), short_overall},
  };
  struct Outcome {
    std::optional<TransportError::Kind> failure;
    std::string text;
    std::chrono::steady_clock::duration took{};
  };
  // Each thread writes only its own outcome slot, and the slots are read after every join.
  std::vector<Outcome> outcomes(rows.size());
  std::vector<std::unique_ptr<ScriptedServer>> devices;
  for (const Row& row : rows) {
    // The lambda keeps a reference to its row. rows is not changed after this, so the reference
    // stays valid.
    devices.push_back(std::make_unique<ScriptedServer>(1, [&row](int fd, int) {
      std::string buffer;
      // The device script runs only when a request head arrived. A client that closed or stayed
      // silent 20 s gets nothing.
      if (!ScriptedServer::read_request(fd, buffer).empty()) row.device(fd);
    }));
    ASSERT_NE(devices.back()->port(), 0);
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each row has its own session, so one row's connection state cannot affect another row.
      HttpSession session;
      auto start = std::chrono::steady_clock::now();
      try {
        outcomes[i].text = session.get(devices[i]->url(), rows[i].timeout).body;
      } catch (const TransportError& e) {
        outcomes[i].failure = e.kind();
        outcomes[i].text = e.what();
      }
      outcomes[i].took = std::chrono::steady_clock::now() - start;
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // Messages are cut to 200 characters because a failure text could carry a large part of a
    // hostile reply.
    EXPECT_EQ(outcomes[i].failure, rows[i].failure) << outcomes[i].text.substr(0, 200);
    if (rows[i].failure) {
      EXPECT_NE(outcomes[i].text.find(rows[i].text), std::string::npos) << outcomes[i].text.substr(0, 200);
    } else {
      EXPECT_EQ(outcomes[i].text, rows[i].text);
    }
    // Each row must end before its own limit. The slowest rows allow 15 s or 6 s.
    EXPECT_LT(outcomes[i].took, rows[i].below);
  }
  // The default timed_request has a 60 s overall limit.
  EXPECT_EQ(orvo_module::timed_request.overall, std::chrono::seconds(60));
}

// A connection limit under a second is named as it is, not rounded down to nothing.
TEST(ApiSession, ConnectLimitUnderASecondIsNamedExactly) {
  // The full accept queue keeps the connect pending, so only the 300 ms connect limit can end the
  // request.
  FullBacklog backlog;
  ASSERT_TRUE(backlog.full()) << "a connection to a full accept queue was answered on this kernel";
  HttpSession session;
  auto start = std::chrono::steady_clock::now();
  try {
    session.get("http://127.0.0.1:" + std::to_string(backlog.port()) + "/morvek/hardware",
                RequestTimeout{std::chrono::milliseconds(300), std::chrono::seconds(10), std::chrono::seconds(60)});
    FAIL() << "no failure";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::timeout) << e.what();
    // 300 ms must appear as 0.3 seconds in the message.
    EXPECT_NE(std::string(e.what()).find("within 0.3 seconds"), std::string::npos) << e.what();
  }
  auto took = std::chrono::steady_clock::now() - start;
  // The wait must last at least the full 300 ms but stay well under 3 s.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

// The one connection with a deadline that the HTTP session and the SSH access share:
// each way it ends, and how soon. Nothing here leaves the loopback (the failure to
// resolve is a port that is not a number, which asks no name server).
TEST(ApiSession, ConnectWithADeadlineEndsEachWayInTime) {
  using orvo_module::TcpConnectResult;
  using Failure = TcpConnectResult::Failure;
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  FullBacklog backlog;
  ASSERT_TRUE(backlog.full()) << "a connection to a full accept queue was answered on this kernel";
  // The script accepts one connection and returns. The second successful row still connects,
  // because the kernel completes a handshake into the backlog of 4 without an accept.
  ScriptedServer listening(1, [](int, int) {});
  ASSERT_NE(listening.port(), 0);
  // A port of 127.0.0.1 that nothing listens on: one taken and let go at once.
  int closed_port = 0;
  {
    // Binding without listen and closing at once leaves a port with no listener, so a connection
    // to it is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    closed_port = ntohs(sa.sin_port);
    ::close(fd);
  }
  // Readable from the start: an abort that came before the connection was tried.
  int aborted[2];
  // The write makes the read end readable before tcp_connect starts, so it must report aborted
  // without waiting on the full queue.
  ASSERT_EQ(::pipe(aborted), 0);
  ASSERT_EQ(::write(aborted[1], "x", 1), 1);
  struct Row {
    const char* name;
    std::string port;
    // nullopt leaves the connect without a deadline. The aborted row also relies on this, since
    // only the pipe can end it.
    std::optional<milliseconds> limit;  // none: no deadline
    // -1 means no abort descriptor is passed.
    int abort_fd;
    Failure failure;
    int error;                          // for the failures that carry one
    milliseconds at_least, below;
  };
  const Row rows[] = {
      {"a listening port", std::to_string(listening.port()), milliseconds(5000), -1, Failure::none, 0,
       milliseconds(0), milliseconds(2000)},
      {"a listening port, no deadline", std::to_string(listening.port()), std::nullopt, -1, Failure::none, 0,
       milliseconds(0), milliseconds(2000)},
      {"a port nothing listens on", std::to_string(closed_port), milliseconds(5000), -1, Failure::connect,
       ECONNREFUSED, milliseconds(0), milliseconds(2000)},
      {"a full accept queue, 0.3 s", std::to_string(backlog.port()), milliseconds(300), -1, Failure::timeout,
       ETIMEDOUT, milliseconds(300), milliseconds(3000)},
      {"a full accept queue, stopped", std::to_string(backlog.port()), std::nullopt, aborted[0], Failure::aborted, 0,
       milliseconds(0), milliseconds(2000)},
      {"a port that is not a number", "http", milliseconds(5000), -1, Failure::resolve, 0, milliseconds(0),
       milliseconds(2000)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto start = Clock::now();
    std::optional<Clock::time_point> deadline;
    // The deadline is an absolute time point, set from start and the row's limit.
    if (row.limit) deadline = start + *row.limit;
    TcpConnectResult c = orvo_module::tcp_connect("127.0.0.1", row.port, deadline, row.abort_fd);
    const auto took = Clock::now() - start;
    EXPECT_EQ(c.failure, row.failure) << c.reason;
    EXPECT_GE(took, row.at_least);
    EXPECT_LT(took, row.below);
    // The descriptor of a success is checked: its peer port is the one asked for, and it has
    // O_NONBLOCK and FD_CLOEXEC.
    if (row.failure == Failure::none) {
      ASSERT_GE(c.fd, 0);
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      ASSERT_EQ(::getpeername(c.fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
      EXPECT_EQ(std::to_string(ntohs(peer.sin_port)), row.port);
      EXPECT_NE(::fcntl(c.fd, F_GETFL) & O_NONBLOCK, 0) << "the socket is handed over non-blocking";
      EXPECT_NE(::fcntl(c.fd, F_GETFD) & FD_CLOEXEC, 0);
      ::close(c.fd);
    } else {
      // Every failure returns no descriptor.
      EXPECT_EQ(c.fd, -1);
      if (row.error != 0) {
        EXPECT_EQ(c.error, row.error);
      }
      // An abort may come without a reason, while every other failure has to explain itself.
      if (row.failure != Failure::aborted) {
        EXPECT_FALSE(c.reason.empty());
      }
    }
  }
  ::close(aborted[0]);
  ::close(aborted[1]);
}

// A device that closes a kept-alive connection (an orderly close or a reset) costs no
// request: a connection it closed while idle is not used again, and a request that went
// out on a connection the device was closing as it arrived goes once more, on a new
// connection, for every method, and the retry is logged.
TEST(ApiSession, AKeptAliveConnectionTheDeviceClosedCostsNoRequest) {
  // mkdtemp replaces the XXXXXX in place, which works through data() on a std::string, and the
  // result names a fresh private directory.
  std::string pattern = (std::filesystem::temp_directory_path() / "orvo-session-log-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path log = std::filesystem::path(pattern) / "orvo.log";
  // Logging goes to a file here so that the retry lines can be counted at the end.
  diag::open(log);
  using orvo_module::HttpMethod;
  enum class When { while_idle, as_the_next_request_arrives };
  struct Row {
    const char* name;
    bool reset;
    When when;
    HttpMethod method;
    const char* request_line;
  };
  // Two rows close connection 0 right after the first reply. Six close it once the second request
  // has arrived, covering every method with both an orderly close and a reset.
  const Row rows[] = {
      {"closed while idle", false, When::while_idle, HttpMethod::get, "GET /morvek/y HTTP/1.1"},
      {"reset while idle", true, When::while_idle, HttpMethod::put, "PUT /morvek/y HTTP/1.1"},
      {"closed as a GET arrives", false, When::as_the_next_request_arrives, HttpMethod::get, "GET /morvek/y HTTP/1.1"},
      {"reset as a GET arrives", true, When::as_the_next_request_arrives, HttpMethod::get, "GET /morvek/y HTTP/1.1"},
      {"closed as a PUT arrives", false, When::as_the_next_request_arrives, HttpMethod::put, "PUT /morvek/y HTTP/1.1"},
      {"reset as a DELETE arrives", true, When::as_the_next_request_arrives, HttpMethod::del,
       "DELETE /morvek/y HTTP/1.1"},
      {"closed as a POST arrives", false, When::as_the_next_request_arrives, HttpMethod::post,
       "POST /morvek/y HTTP/1.1"},
      {"reset as a POST arrives", true, When::as_the_next_request_arrives, HttpMethod::post,
       "POST /morvek/y HTTP/1.1"},
  };
  // Only the six rows that close as a request arrives should log a retry.
  std::size_t retries_expected = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool idle = row.when == When::while_idle;
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> requests;  // connection, request line
    // The device serves two connections. Connection 0 answers the first request, then closes,
    // either right away or on reading the second. Connection 1 answers everything.
    ScriptedServer device(2, [&](int fd, int connection) {
      std::string buffer;
      for (int n = 0;; ++n) {
        std::string head = ScriptedServer::read_request(fd, buffer);
        if (head.empty()) return;
        {
          std::lock_guard lock(mutex);
          requests.emplace_back(connection, head.substr(0, head.find("\r\n")));
        }
        // n == 1 is the second request on connection 0. The device closes without replying, so the
        // client must send that request again.
        if (connection == 0 && n == 1) {  // closes instead of answering
          if (row.reset) ScriptedServer::reset(fd);
          return;
        }
        ScriptedServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ntrue");
        if (connection == 0 && idle) {  // closes right after its first reply
          if (row.reset) ScriptedServer::reset(fd);
          return;
        }
      }
    });
    ASSERT_NE(device.port(), 0);
    {
      // The session ends before device.join(), which waits for the script on connection 1 to see
      // its client go, or for its 20 s read limit to pass.
      HttpSession session;
      // The first request goes to the default path /morvek/x, and the expected list begins with
      // it.
      EXPECT_EQ(session.get(device.url()).body, "true");
      if (idle) {
        // The loop polls for up to 10 s, in 10 ms steps, until the device thread has closed
        // connection 0.
        for (int i = 0; i < 1000 && device.closed() == 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(device.closed(), 1);
        // On loopback the close reaches the client's socket within close() itself; a
        // moment more for a loaded machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // PUT and POST send the one-byte body "5", and GET and DELETE send none.
      const bool with_body = row.method == HttpMethod::put || row.method == HttpMethod::post;
      auto reply = session.request(row.method, device.url("/morvek/y"),
                                   with_body ? std::optional<std::string_view>("5") : std::nullopt,
                                   orvo_module::timed_request);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, "true");
      // A connection found closed while idle is not used again and costs no retry. A close while a
      // request was arriving costs exactly one.
      EXPECT_EQ(session.retries(), idle ? 0u : 1u);
    }
    device.join();
    // Idle rows show the second request only on connection 1. The other rows show it on connection
    // 0 too, so it was sent exactly twice.
    std::vector<std::pair<int, std::string>> expected = {{0, "GET /morvek/x HTTP/1.1"}};
    if (!idle) expected.emplace_back(0, row.request_line);
    expected.emplace_back(1, row.request_line);
    EXPECT_EQ(requests, expected);
    if (!idle) ++retries_expected;
  }
  // Flushes before the file is read, so every retry line is on disk.
  diag::flush();
  std::ifstream in(log);
  std::stringstream read;
  read << in.rdbuf();
  const std::string text = read.str();
  std::size_t logged = 0;
  // Each match is counted, then the search resumes one byte later. The count must equal the six
  // retries expected.
  for (std::size_t at = 0; (at = text.find("retry 1 of this session: ", at)) != std::string::npos; ++at) ++logged;
  EXPECT_EQ(logged, retries_expected) << text;
  EXPECT_NE(text.find("on a kept-alive connection; sent again on a new connection"), std::string::npos) << text;
  // Logging moves to another file before the directory is removed, so the log no longer writes to
  // orvo.log.
  diag::open(std::filesystem::path(pattern) / "closing.log");
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing after the checks are done.
  std::filesystem::remove_all(pattern, ignored);
}

}  // namespace
