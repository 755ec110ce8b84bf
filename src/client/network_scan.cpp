// Finding devices: the addresses of a range, asking each for its hardware record, and
// the device-list entry for what answered.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "api/orvo_module.h"
#include "base/background_thread.h"
#include "client/network.h"

namespace network {

namespace om = orvo_module;

namespace {

constexpr std::size_t max_range = 4096;
constexpr std::size_t max_scans_in_flight = 64;
// 1 s to connect, 2 s for the reply; a probe that has run longer than both is ended.
constexpr om::RequestTimeout probe_limits{std::chrono::milliseconds(1000), std::chrono::seconds(2)};
constexpr auto probe_overall = std::chrono::milliseconds(3000);
// A hardware record is a few hundred bytes; whatever answers on a scanned address is
// read no further than this.
constexpr std::size_t kProbeReplyLimit = std::size_t{1} << 20;

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

std::uint32_t to_number(const std::string& address) {
  if (!is_valid_ipv4(address)) throw std::invalid_argument("not an IPv4 address: " + address);
  in_addr a{};
  ::inet_pton(AF_INET, address.c_str(), &a);
  return ntohl(a.s_addr);
}

std::string to_text(std::uint32_t n) {
  return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string((n >> 8) & 0xFF) +
         "." + std::to_string(n & 0xFF);
}

}  // namespace

std::vector<std::string> expand_range(std::string_view text) {
  const std::string range = trim(text);
  std::vector<std::string> out;
  if (const auto slash = range.find('/'); slash != std::string::npos) {
    const std::string address = trim(range.substr(0, slash));
    const std::string bits = trim(range.substr(slash + 1));
    if (bits.empty() || bits.size() > 2 || !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw std::invalid_argument("not a prefix length: " + bits);
    }
    const int prefix = std::stoi(bits);
    if (prefix < 20 || prefix > 32) {
      throw std::invalid_argument("the prefix length must be 20 to 32 (at most 4096 addresses): /" + bits);
    }
    const std::uint32_t mask = prefix == 32 ? 0xFFFFFFFFu : ~((std::uint32_t{1} << (32 - prefix)) - 1);
    const std::uint32_t first = to_number(address) & mask;
    const std::uint32_t last = first | ~mask;
    // A network's own address and its broadcast address hold no device (down to /30).
    const std::uint32_t from = prefix <= 30 ? first + 1 : first;
    const std::uint32_t to = prefix <= 30 ? last - 1 : last;
    for (std::uint64_t n = from; n <= to; ++n) out.push_back(to_text(static_cast<std::uint32_t>(n)));
    return out;
  }
  if (const auto dash = range.find('-'); dash != std::string::npos) {
    const std::uint32_t first = to_number(trim(range.substr(0, dash)));
    const std::uint32_t last = to_number(trim(range.substr(dash + 1)));
    if (last < first) throw std::invalid_argument("the range ends before it starts: " + range);
    if (std::uint64_t{last} - first + 1 > max_range) {
      throw std::invalid_argument("the range holds more than 4096 addresses: " + range);
    }
    for (std::uint64_t n = first; n <= last; ++n) out.push_back(to_text(static_cast<std::uint32_t>(n)));
    return out;
  }
  if (range.empty()) throw std::invalid_argument("no range given");
  throw std::invalid_argument("not a range (a.b.c.d/n or first-last): " + range);
}

std::vector<FoundDevice> scan(const std::vector<std::string>& addresses, const DeviceList& listed,
                              const std::atomic<bool>& stop,
                              const std::function<void(std::size_t done, std::size_t total)>& progress, int port) {
  const std::size_t total = addresses.size();
  std::vector<std::optional<FoundDevice>> results(total);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};

  // The probe each worker runs now, so that a stop, or a probe past its time, ends it.
  struct Running {
    std::shared_ptr<om::HttpSession> session;
    Clock::time_point started{};
  };
  const std::size_t worker_count = std::min(max_scans_in_flight, total);
  std::mutex mutex;
  std::vector<Running> running(worker_count);
  std::atomic<std::size_t> active{worker_count};

  auto probe = [&](std::size_t w) {
    threading::lower_this_thread_priority();
    for (;;) {
      if (stop.load()) break;
      const std::size_t i = next.fetch_add(1);
      if (i >= total) break;
      auto session = std::make_shared<om::HttpSession>();
      session->limit_reply_bytes(kProbeReplyLimit);
      {
        std::lock_guard lock(mutex);
        running[w] = {session, Clock::now()};
      }
      if (stop.load()) session->abort();
      try {
        const std::string& address = addresses[i];
        if (is_valid_ipv4(address)) {
          om::HttpResponse reply = session->get(om::base_url(address, port) + "/morvek/hardware", probe_limits);
          if (reply.status < 400) {
            const Json hardware = om::decode_json(reply.body, reply.status);
            if (hardware.is_object() && hardware.contains("model") && hardware["model"].is_string()) {
              FoundDevice f;
              f.address = address;
              f.model = hardware["model"].get<std::string>();
              f.type = om::device_type_for_model_value(hardware["model"]).value_or(f.model);
              try {
                f.host_name = om::hostname_from_record(hardware);
              } catch (const om::ApiError&) {
              }
              f.listed = std::any_of(listed.begin(), listed.end(),
                                     [&](const DeviceEntry& e) { return e.address == address; });
              results[i] = std::move(f);
            }
          }
        }
      } catch (const std::exception&) {
        // Silent, refused, not HTTP, not JSON: not a Morvek device.
      }
      {
        std::lock_guard lock(mutex);
        running[w].session.reset();
      }
      const std::size_t now_done = ++done;
      if (progress) progress(now_done, total);
    }
    --active;
  };

  std::vector<std::thread> workers;
  workers.reserve(worker_count);
  for (std::size_t w = 0; w < worker_count; ++w) workers.emplace_back(probe, w);
  // Watch for the stop and for probes past their time.
  while (active.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mutex);
    const bool stopping = stop.load();
    const auto now = Clock::now();
    for (Running& r : running) {
      if (r.session && (stopping || now - r.started > probe_overall)) r.session->abort();
    }
  }
  for (std::thread& t : workers) t.join();

  std::vector<FoundDevice> found;
  for (auto& r : results) {
    if (r) found.push_back(std::move(*r));
  }
  return found;
}

DeviceEntry entry_for(const FoundDevice& found, const DeviceList& list) {
  std::string name = found.host_name;
  if (name.empty()) name = (found.type.empty() ? found.model : found.type) + " " + found.address;
  std::vector<std::string> taken;
  taken.reserve(list.size());
  for (const DeviceEntry& e : list) taken.push_back(e.name);
  return DeviceEntry{unique_label(name, taken), found.address};
}

}  // namespace network
