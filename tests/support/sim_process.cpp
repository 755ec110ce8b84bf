/*
 * Runs the simulator binary as a child process for one test and reads back what it saw. The
 * constructor calls launch, retrying only when the child exits with status 3 and some address was
 * drawn at random here. launch builds the argument list, spawns the child with stdout on a pipe
 * and stderr in a file, waits for its "ready" line, and fills the address, port and SSH-port
 * vectors in device order from its "device" lines. requests parses the JSON-lines request log back
 * into exact bytes; requests_to and connections filter it. state, set_state and swap use the
 * simulator's "/sim" control path, patch_state and erase_state change the state by reading and
 * rewriting it, and stop runs on launch's failure paths and in the destructor.
 */
#include "sim_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "api/http_session.h"
#include "api/orvo_module.h"

// The child gets this process's environment through posix_spawn.
extern char** environ;

namespace orvo_test {
namespace {

using Json = nlohmann::ordered_json;

std::mt19937_64& rng() {
  // One generator per thread, seeded from random_device, the process id shifted into the high bits
  // and the clock, so test processes started at the same moment still draw different addresses.
  static thread_local std::mt19937_64 gen{std::random_device{}() ^
                                          static_cast<std::uint64_t>(::getpid()) << 32 ^
                                          static_cast<std::uint64_t>(
                                              std::chrono::steady_clock::now().time_since_epoch().count())};
  return gen;
}

// The log writes each byte above 0x7F as \u00XX: map the code points back.
std::string to_bytes(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // Folds the two-byte sequence back into one byte: for 0xC3 0xA9, ((0xC3 & 0x1F) << 6) |
      // (0xA9 & 0x3F) = 0xC0 | 0x29 = 0xE9.
      unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
      out += static_cast<char>(cp);
      i += 2;
    }
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Casting to unsigned char keeps tolower defined for bytes above 0x7F.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::string random_loopback_address() {
  // Second octet 16 to 254 and fourth 1 to 254, so the address never ends in .0 or .255.
  std::uniform_int_distribution<int> second(16, 254), third(0, 255), fourth(1, 254);
  auto& g = rng();
  return "127." + std::to_string(second(g)) + "." + std::to_string(third(g)) + "." + std::to_string(fourth(g));
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "orvo-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so templ is left holding the folder it made.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot create a temporary folder");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, std::string_view bytes) const {
  std::filesystem::path p = path_ / name;
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream's state is checked after the write, so a file that could not be opened or fully
  // written throws here.
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p.string();
}

bool LoggedRequest::has_header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.first, name)) return true;
  }
  return false;
}

std::string LoggedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.first, name)) return h.second;
  }
  return {};
}

SimProcess::SimProcess(std::vector<SimDeviceSpec> devices, Options options) {
  // dir_ is declared before the other members and is already built, so both paths can be set
  // before any launch.
  log_path_ = (dir_.path() / "requests.jsonl").string();
  stderr_path_ = (dir_.path() / "stderr.txt").string();
  std::string failure;
  // Up to 20 launches. Each launch draws fresh random addresses, so a retry can get past an
  // address another process already holds.
  for (int attempt = 0; attempt < 20; ++attempt) {
    bool bind_failed = false;
    if (launch(devices, options, failure, bind_failed)) return;
    bool chosen_here = false;
    // Fixed addresses would meet the same failure again, so a retry is made only when at least one
    // device asked for a random address. With no devices there is no retry.
    for (const auto& d : devices) chosen_here = chosen_here || d.address.empty();
    if (!bind_failed || !chosen_here) break;
  }
  throw std::runtime_error("morvek-sim did not start: " + failure);
}

bool SimProcess::launch(const std::vector<SimDeviceSpec>& devices, const Options& options, std::string& failure,
                        bool& bind_failed) {
  // A retry reuses this object, so results from the failed launch must not remain.
  addresses_.clear();
  ports_.clear();
  ssh_ports_.clear();
  std::vector<std::string> args{MORVEK_SIM_PATH, "--port", std::to_string(options.port), "--request-log", log_path_,
                                "--ssh-port", std::to_string(options.ssh_port), "--data-dir",
                                (dir_.path() / "sim-data").string()};
  if (!options.ssh_password.empty()) {
    args.push_back("--ssh-password");
    args.push_back(options.ssh_password);
  }
  // A negative downtime leaves the option off and keeps the simulator's default.
  if (options.reboot_downtime_ms >= 0) {
    args.push_back("--reboot-downtime");
    args.push_back(std::to_string(options.reboot_downtime_ms));
  }
  std::set<std::string> used;
  for (const auto& d : devices) {
    // Draws again while the address is empty or already taken, so a repeated fixed address is also
    // replaced by a random one.
    std::string address = d.address;
    while (address.empty() || used.count(address)) address = random_loopback_address();
    used.insert(address);
    addresses_.push_back(address);
    // Device argument form: model@address followed by ",option" for each option.
    std::string device_arg = d.model + "@" + address;
    for (const auto& o : d.options) device_arg += "," + o;
    args.push_back("--device");
    args.push_back(device_arg);
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

  int out_pipe[2];
  // Both pipe ends are close-on-exec. The dup2 onto stdout gives the child its only copy of the
  // write end, so the read end sees EOF once the child exits.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  // stderr goes to a file, truncated on each launch, so failure messages show only the latest
  // attempt.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so MORVEK_SIM_PATH must be a path to the binary.
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    throw std::runtime_error(std::string("cannot run ") + MORVEK_SIM_PATH);
  }
  pid_ = pid;
  stdout_fd_ = out_pipe[0];

  // Bounded wait for the "ready" line.
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + options.ready_timeout;
  // Output is gathered across reads, because "ready\n" can arrive split between chunks or after
  // the device lines.
  while (output.find("ready\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = "no \"ready\" line within the time limit; stderr: " + stderr_text();
      stop();
      return false;
    }
    pollfd p{stdout_fd_, POLLIN, 0};
    // On a timeout or an interrupted poll the loop recomputes the time left, and the deadline
    // check ends it.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    // EOF or a read error means the child has exited. It is reaped here so stop has nothing left
    // to kill.
    if (n <= 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      ::close(stdout_fd_);
      stdout_fd_ = -1;
      // Exit status 3 is the only case the constructor retries.
      bind_failed = WIFEXITED(status) && WEXITSTATUS(status) == 3;
      failure = "exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                "; stderr: " + stderr_text();
      return false;
    }
    output.append(buf, static_cast<std::size_t>(n));
  }
  // "device ADDRESS:PORT MODEL" lines give the ports, in device order.
  // With no devices given, the simulator's own defaults are listed there too.
  bool defaults = addresses_.empty();
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("device ", 0) != 0) continue;
    std::string where = line.substr(7, line.find(' ', 7) - 7);
    ports_.push_back(std::stoi(where.substr(where.rfind(':') + 1)));
    if (defaults) addresses_.push_back(where.substr(0, where.rfind(':')));
    // Searched from the end so a model name with spaces does not matter. Here 2222 is stored, or
    // -1 when the line has no ssh= field.
    std::size_t ssh = line.rfind(" ssh=");
    ssh_ports_.push_back(ssh == std::string::npos ? -1 : std::stoi(line.substr(ssh + 5)));
  }
  // The device lines must give exactly one port for each address, in the same order.
  if (ports_.size() != addresses_.size()) {
    failure = "unexpected start-up output: " + output;
    stop();
    return false;
  }
  return true;
}

void SimProcess::stop() {
  // SIGTERM first, then a check every 5 ms for up to 5 seconds, then SIGKILL and a blocking wait.
  // Resetting pid_ and the descriptor lets stop run more than once.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
}

SimProcess::~SimProcess() { stop(); }

std::string SimProcess::base_url(std::size_t device) const {
  return "http://" + address(device) + ":" + std::to_string(port(device));
}

std::string SimProcess::stderr_text() const { return read_file(stderr_path_); }

std::vector<LoggedRequest> SimProcess::requests() const {
  std::vector<LoggedRequest> out;
  // The simulator may be in the middle of writing its next record: only whole lines count.
  std::string text = read_file(log_path_);
  const std::size_t last_end = text.rfind('\n');
  // Drops everything after the last newline, or the whole text when there is none yet, so a record
  // still being written is never parsed.
  text.erase(last_end == std::string::npos ? 0 : last_end + 1);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // A complete but malformed line throws from here, out of requests.
    Json j = Json::parse(line);
    LoggedRequest r;
    r.device = to_bytes(j["device"].get<std::string>());
    r.connection = j["connection"].get<std::uint64_t>();
    r.method = to_bytes(j["method"].get<std::string>());
    r.path = to_bytes(j["path"].get<std::string>());
    for (const auto& h : j["headers"]) {
      r.headers.emplace_back(to_bytes(h[0].get<std::string>()), to_bytes(h[1].get<std::string>()));
    }
    r.body = to_bytes(j["body"].get<std::string>());
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<LoggedRequest> SimProcess::requests_to(std::size_t device, std::string_view prefix) const {
  // Matched against LoggedRequest::device, which holds "address:port" as the log writes it.
  std::string where = address(device) + ":" + std::to_string(port(device));
  std::vector<LoggedRequest> out;
  for (auto& r : requests()) {
    // compare(0, prefix.size(), prefix) clamps to the path's length, so a path shorter than the
    // prefix never matches.
    if (r.device == where && r.path.compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(r));
  }
  return out;
}

std::set<std::uint64_t> SimProcess::connections(std::size_t device) const {
  std::set<std::uint64_t> ids;
  // Uses the default "/morvek" prefix, so the control requests below add no connections.
  for (const auto& r : requests_to(device)) ids.insert(r.connection);
  return ids;
}

Json SimProcess::state(std::size_t device) const {
  // A fresh session on each call. "/sim" paths fall outside requests_to's default "/morvek"
  // filter.
  orvo_module::HttpSession session;
  auto reply = session.get(base_url(device) + "/sim/state");
  if (reply.status != 200) throw std::runtime_error("cannot read the simulator state: " + reply.body);
  return Json::parse(reply.body);
}

void SimProcess::set_state(const Json& state, std::size_t device) const {
  orvo_module::HttpSession session;
  auto reply = session.put(base_url(device) + "/sim/state", state.dump());
  if (reply.status != 200) throw std::runtime_error("cannot set the simulator state: " + reply.body);
}

Json SimProcess::swap(std::size_t device) const {
  orvo_module::HttpSession session;
  auto reply = session.post(base_url(device) + "/sim/swap", "");
  if (reply.status != 200) throw std::runtime_error("cannot swap the simulated device: " + reply.body);
  return Json::parse(reply.body);
}

void SimProcess::patch_state(const std::string& pointer, const Json& value, std::size_t device) const {
  // Read, change, write back: the pointer is applied under the "morvek" member. "/hardware/nics"
  // replaces s["morvek"]["hardware"]["nics"], and missing members are created.
  Json s = state(device);
  s["morvek"][Json::json_pointer(pointer)] = value;
  set_state(s, device);
}

void SimProcess::erase_state(const std::string& pointer, std::size_t device) const {
  Json s = state(device);
  Json::json_pointer p(pointer);
  // Erases the last token as an object key from the member named by the pointer's parent.
  s["morvek"][p.parent_pointer()].erase(p.back());
  set_state(s, device);
}

std::string SimProcess::make_sender(std::size_t device, const std::string& label, long long udp_port,
                                    const std::string& group) const {
  orvo_module::HttpSession session;
  orvo_module::SourceParams s;
  s.label = label;
  s.ports = {1, 2};
  s.transport_ip = group + ".1";
  s.sec_transport_ip = group + ".2";
  s.udp_port = udp_port;
  s.sec_udp_port = udp_port + 2;
  s.codec = "L24";
  s.nics = {5, 6};
  std::string message = orvo_module::orvo_create_source(address(device), session, s, port(device));
  // A non-fatal check, so the test goes on and the returned text is whatever follows the last '/'.
  EXPECT_EQ(message.rfind("Source stream created: ", 0), 0u) << message;
  return message.substr(message.rfind('/') + 1);
}

}  // namespace orvo_test
