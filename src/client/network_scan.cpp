// Finding devices: the addresses of a range, asking each for its hardware record, and
// the device-list entry for what answered.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "api/orvo_module.h"
#include "base/background_thread.h"
#include "base/ipv4.h"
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

}  // namespace

std::vector<std::string> expand_range(std::string_view text) {
  const std::string range = trim(text);
  if (range.empty()) throw std::invalid_argument("no range given");
  std::string why;
  const std::optional<ipv4::Range> r = ipv4::parse_range(range, &why);
  if (!r) throw std::invalid_argument(why);
  std::uint32_t from = r->first;
  std::uint32_t to = r->last;
  if (const auto slash = range.find('/'); slash != std::string::npos) {
    if (r->size() > max_range) {
      throw std::invalid_argument("the prefix length must be 20 to 32 (at most 4096 addresses): /" +
                                  trim(range.substr(slash + 1)));
    }
    // A network's own address and its broadcast address hold no device (down to /30).
    if (r->size() >= 4) {
      ++from;
      --to;
    }
  } else if (r->size() > max_range) {
    throw std::invalid_argument("the range holds more than 4096 addresses: " + range);
  }
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(std::uint64_t{to} - from + 1));
  for (std::uint64_t n = from; n <= to; ++n) out.push_back(ipv4::ipv4_text(static_cast<std::uint32_t>(n)));
  return out;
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
        if (ipv4::is_ipv4(address)) {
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
