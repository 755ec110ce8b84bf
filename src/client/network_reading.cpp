// Reading every listed device: one device's records (read_device) and the pool of
// workers that reads the whole list again and again (NetworkReader).
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "api/orvo_module.h"
#include "base/background_thread.h"
#include "base/diag_log.h"
#include "client/network.h"

namespace network {

namespace om = orvo_module;

namespace {

// More streams than any device holds; a device that lists more is not read further.
constexpr std::size_t max_streams_read = 10000;

void add_problem(DeviceReading& r, const std::string& what) {
  if (!r.problem.empty()) r.problem += "; ";
  r.problem += what;
}

// The records of a stream collection: null is none; anything but an object a problem.
std::vector<StreamRecord> stream_records(const Json& collection, const std::string& what, DeviceReading& r) {
  std::vector<StreamRecord> out;
  if (collection.is_null()) return out;
  if (!collection.is_object()) return out;  // the verdict names it
  out.reserve(std::min(collection.size(), max_streams_read));
  for (auto it = collection.begin(); it != collection.end(); ++it) {
    if (out.size() == max_streams_read) {
      add_problem(r, what + ": only the first " + std::to_string(max_streams_read) + " of " +
                         std::to_string(collection.size()) + " read");
      break;
    }
    out.push_back(StreamRecord{it.key(), it.value()});
  }
  return out;
}

}  // namespace

std::string state_text(const DeviceReading& reading) {
  switch (reading.state) {
    case DeviceState::not_read: return "";
    case DeviceState::online: return "online";
    case DeviceState::no_answer: return "no answer";
    case DeviceState::not_morvek: return "not a Morvek device";
    case DeviceState::error: return "error " + std::to_string(reading.error_status);
  }
  return "";
}

const char* record_path(DeviceRecord record) {
  switch (record) {
    case DeviceRecord::hardware: return "/morvek/hardware";
    case DeviceRecord::ptp: return "/morvek/sync/ptp";
    case DeviceRecord::senders: return "/morvek/senders";
    case DeviceRecord::receivers: return "/morvek/receivers";
    case DeviceRecord::output_ports: return "/morvek/output";
  }
  return "";
}

const char* record_name(DeviceRecord record) {
  switch (record) {
    case DeviceRecord::hardware: return "hardware";
    case DeviceRecord::ptp: return "PTP";
    case DeviceRecord::senders: return "senders";
    case DeviceRecord::receivers: return "receivers";
    case DeviceRecord::output_ports: return "output ports";
  }
  return "";
}

namespace {

// How the reply to one record was taken.
enum class Taken { well, silent, error_status, not_morvek };

// Takes one reply into the reading: its values, or what is wrong with it (added to the
// problem). `what_is_wrong` gets the short text of a reply not read well.
Taken take_reply(DeviceRecord record, const RecordReply& reply, DeviceReading& r, std::string& what_is_wrong) {
  const std::string name = record_name(record);
  auto wrong = [&](Taken taken, const std::string& text) {
    what_is_wrong = text;
    add_problem(r, name + ": " + text);
    return taken;
  };
  switch (reply.kind) {
    case RecordReply::Kind::not_asked: return wrong(Taken::silent, "not read");
    case RecordReply::Kind::silent: return wrong(Taken::silent, reply.error);
    case RecordReply::Kind::beyond_limits: return wrong(Taken::not_morvek, reply.error);
    case RecordReply::Kind::answered: break;
  }
  std::optional<Json> decoded;
  try {
    decoded = om::decode_json(reply.body, reply.status);
  } catch (const om::NotJsonError&) {
  }
  if (reply.status >= 400) {
    // Past the hardware record the device has shown what it is; on the hardware record a
    // Morvek device's error document carries a "code", and other servers are not Morvek.
    const bool morvek_error = decoded && decoded->is_object() && decoded->contains("code");
    if (record == DeviceRecord::hardware && !morvek_error) {
      return wrong(Taken::not_morvek, "status " + std::to_string(reply.status));
    }
    r.error_status = reply.status;
    return wrong(Taken::error_status, "status " + std::to_string(reply.status));
  }
  if (!decoded) return wrong(Taken::not_morvek, "not JSON");
  Json& doc = *decoded;
  switch (record) {
    case DeviceRecord::hardware: {
      if (!doc.is_object() || !doc.contains("model") || !doc["model"].is_string()) {
        return wrong(Taken::not_morvek, "no model");
      }
      r.model = doc["model"].get<std::string>();
      r.type = om::device_type_for_model_value(doc["model"]).value_or(r.model);
      try {
        r.host_name = om::hostname_from_record(doc);
      } catch (const om::ApiError&) {
        add_problem(r, "host name: not in the hardware record");
      }
      if (doc.contains("packettime")) r.packet_time = om::value_text(doc["packettime"]);
      const auto limits = doc.find("limits");
      if (limits != doc.end() && limits->is_object()) {
        const auto ssm = limits->find("supportssourcespecificmulticast");
        if (ssm != limits->end()) r.ssm = om::is_truthy(*ssm);
      }
      return Taken::well;
    }
    case DeviceRecord::ptp: {
      try {
        const std::vector<om::Value> list = om::sync_settings_list(doc);
        r.ptp_status = {om::setting_text(list, 10, "PTP settings list"), om::setting_text(list, 11, "PTP settings list")};
        r.clock = r.ptp_status[0] + " / " + r.ptp_status[1];
      } catch (const om::ApiError&) {
        return wrong(Taken::not_morvek, "no status pair");
      }
      if (doc.is_object()) {
        const auto gm = doc.find("gmid");
        if (gm != doc.end() && !gm->is_null() && !(gm->is_string() && gm->get<std::string>().empty())) {
          r.master = om::value_text(*gm);
        }
        const auto domain = doc.find("domain");
        if (domain != doc.end() && domain->is_number_integer()) r.domain = domain->get<long>();
      }
      return Taken::well;
    }
    case DeviceRecord::senders:
    case DeviceRecord::receivers: {
      if (!doc.is_null() && !doc.is_object()) return wrong(Taken::not_morvek, "not a collection");
      (record == DeviceRecord::senders ? r.senders : r.receivers) = stream_records(doc, name, r);
      return Taken::well;
    }
    case DeviceRecord::output_ports: {
      if (!doc.is_null() && !doc.is_object()) return wrong(Taken::not_morvek, "not a port table");
      if (doc.is_object()) r.output_ports = std::move(doc);
      return Taken::well;
    }
  }
  return Taken::well;
}

}  // namespace

DeviceReading device_verdict(const DeviceEntry& entry, const DeviceReplies& replies) {
  DeviceReading r;
  r.entry = entry;
  std::optional<std::size_t> deciding;  // the first record not read well, silence aside
  std::optional<std::size_t> silent;    // the first silent record
  std::array<std::string, device_record_count> wrong;
  std::array<Taken, device_record_count> taken{};
  for (std::size_t i = 0; i < device_record_count; ++i) {
    // Nothing is asked after a silence, and "not read" is no news then.
    if (silent && replies[i].kind == RecordReply::Kind::not_asked) continue;
    const long status_before = r.error_status;
    taken[i] = take_reply(device_records[i], replies[i], r, wrong[i]);
    if (taken[i] == Taken::silent) {
      if (!silent) silent = i;
    } else if (taken[i] != Taken::well) {
      if (!deciding) {
        deciding = i;
      } else if (taken[i] == Taken::error_status) {
        r.error_status = status_before;  // the deciding record's status stays
      }
    }
  }
  auto failure_of = [&](std::size_t i) {
    return std::string("GET ") + record_path(device_records[i]) + ": " + wrong[i];
  };
  if (silent) {
    r.state = DeviceState::no_answer;
    r.error_status = 0;
    r.failure = failure_of(*silent);
    // What a device that stopped answering said of its clock and receivers is not kept.
    r.clock.clear();
    r.ptp_status = {};
    r.master.clear();
    r.domain.reset();
    r.receivers.clear();
    r.output_ports = Json::object();
  } else if (deciding) {
    r.state = taken[*deciding] == Taken::error_status ? DeviceState::error : DeviceState::not_morvek;
    if (r.state != DeviceState::error) r.error_status = 0;
    r.failure = failure_of(*deciding);
  } else {
    r.state = DeviceState::online;
  }
  return r;
}

DeviceReading read_device(const DeviceEntry& entry, om::HttpSession& session, int port, ReadOrder order) {
  if (!is_valid_ipv4(entry.address)) {
    DeviceReading r;
    r.entry = entry;
    r.state = DeviceState::no_answer;
    r.problem = "not an IPv4 address";
    r.failure = "not an IPv4 address: " + entry.address;
    return r;
  }
  const std::string base = om::base_url(entry.address, port);
  DeviceReplies replies;
  auto ask = [&](std::size_t i) {
    RecordReply& reply = replies[i];
    try {
      om::HttpResponse answer = session.get(base + record_path(device_records[i]), om::timed_request);
      reply.kind = RecordReply::Kind::answered;
      reply.status = answer.status;
      reply.body = std::move(answer.body);
    } catch (const om::TransportError& e) {
      // A reply beyond the limits (too large, endless headers) was an answer; anything
      // else is silence.
      reply.kind = e.kind() == om::TransportError::Kind::other ? RecordReply::Kind::beyond_limits
                                                                 : RecordReply::Kind::silent;
      reply.error = e.what();
    }
  };
  if (order == ReadOrder::at_once) {
    std::vector<std::jthread> workers;
    workers.reserve(device_record_count);
    for (std::size_t i = 0; i < device_record_count; ++i) workers.emplace_back([&ask, i] { ask(i); });
  } else {
    for (std::size_t i = 0; i < device_record_count; ++i) {
      ask(i);
      if (replies[i].kind == RecordReply::Kind::silent) break;  // silence ends the read
    }
  }
  DeviceReading r = device_verdict(entry, replies);
  if (r.state != DeviceState::no_answer) r.last_answer = Clock::now();
  return r;
}

// ---------------------------------------------------------------------------------

struct NetworkReader::State {
  struct Slot {
    std::uint64_t id = 0;
    DeviceReading reading;
    // Changes whenever the reading changes, apart from its `reading` flag and its
    // `last_answer`: a window's copy of a reading whose stamp is unchanged is current but
    // for those two.
    std::uint64_t stamp = 0;
  };
  // A read in progress, kept by its worker: the watchdog ends it at the read limit and
  // moves it to the stalled lane when its device has said nothing for a while.
  struct Running {
    std::uint64_t id = 0;
    std::shared_ptr<om::HttpSession> session;
    Clock::time_point started{};
    bool stalled = false;  // in the stalled lane: it holds no place
  };
  using Workers = std::list<std::jthread>;

  std::size_t max_in_flight;
  std::size_t max_stalled;
  int port;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a read ended, the list changed, stopping
  // For the workers: a read can begin, a worker too many may leave, stopping. One worker
  // is woken per read that can begin, so that the end of a read does not wake them all.
  std::condition_variable work_ready;
  std::condition_variable watchdog_wake;     // a read began, stopping
  std::vector<Slot> slots;
  std::deque<std::uint64_t> queue;        // waiting for a place
  std::deque<std::uint64_t> stall_queue;  // waiting for room in the stalled lane
  std::list<Running> running;
  Workers workers;
  std::vector<Workers::iterator> exited;  // workers that returned, to be joined
  std::jthread watchdog;
  std::size_t placed = 0;   // reads that hold a place
  std::size_t stalled = 0;  // reads in the stalled lane
  std::size_t idle = 0;     // workers waiting for a read
  bool stopping = false;
  std::uint64_t next_id = 1;
  std::uint64_t next_stamp = 1;
  std::atomic<std::uint64_t> generation{0};

  Slot* find(std::uint64_t id) {
    for (Slot& s : slots) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }

  bool place_free() const { return placed < max_in_flight && !queue.empty(); }
  bool stall_room() const { return stalled < max_stalled && !stall_queue.empty(); }
  // Reads that could begin now.
  std::size_t startable() const {
    return std::min(queue.size(), max_in_flight - placed) + std::min(stall_queue.size(), max_stalled - stalled);
  }

  // With the lock held: joins the workers that returned, and starts workers until every
  // read that can begin now has one waiting for it.
  void dispatch() {
    for (const Workers::iterator& w : exited) {
      w->join();
      workers.erase(w);
    }
    exited.clear();
    if (stopping) return;
    for (std::size_t want = startable(); idle < want;) {
      ++idle;
      workers.emplace_back();
      const Workers::iterator self = std::prev(workers.end());
      // The worker waits for the lock, held here, before it looks at `self`.
      *self = std::jthread([this, self](std::stop_token) { work(self); });
    }
    const std::size_t wake = std::min(startable(), idle) + (idle > max_in_flight ? 1 : 0);
    for (std::size_t i = 0; i < wake; ++i) work_ready.notify_one();
    changed.notify_all();
  }

  void work(Workers::iterator self) {
    threading::lower_this_thread_priority();
    std::unique_lock lock(mutex);
    for (;;) {
      work_ready.wait(lock, [&] { return stopping || place_free() || stall_room() || idle > max_in_flight; });
      if (stopping) return;  // stop() joins every worker
      if (!place_free() && !stall_room()) {
        if (idle <= max_in_flight) continue;
        // More workers wait than places: one that served a stalled read leaves.
        --idle;
        exited.push_back(self);
        return;
      }
      --idle;
      Running run;
      if (stall_room()) {
        run.id = stall_queue.front();
        stall_queue.pop_front();
        run.stalled = true;
        ++stalled;
      } else {
        run.id = queue.front();
        queue.pop_front();
        ++placed;
      }
      Slot* slot = find(run.id);
      if (slot) {
        run.session = std::make_shared<om::HttpSession>();
        run.session->limit_reply_bytes(NetworkReader::reply_limit);
        run.started = Clock::now();
        const auto mine = running.insert(running.end(), run);
        watchdog_wake.notify_all();
        const DeviceEntry entry = slot->reading.entry;
        lock.unlock();
        DeviceReading fresh;
        try {
          fresh = read_device(entry, *run.session, port);
        } catch (const std::exception& e) {
          fresh.entry = entry;
          fresh.state = DeviceState::no_answer;
          fresh.problem = e.what();
        }
        lock.lock();
        run.stalled = mine->stalled;  // the watchdog may have moved it
        running.erase(mine);
        slot = stopping ? nullptr : find(run.id);
        // The device left the list, or the reader stops: the reading is dropped.
        if (slot) keep(*slot, std::move(fresh));
      }
      --(run.stalled ? stalled : placed);
      ++idle;
      dispatch();
    }
  }

  void keep(Slot& slot, DeviceReading fresh) {
    DeviceReading& kept = slot.reading;
    if (fresh.state == DeviceState::no_answer) {
      // What the device said when it last answered stays, marked by its age.
      // (What this read got before the silence is newer and stays.)
      if (fresh.model.empty()) {
        fresh.model = kept.model;
        fresh.type = kept.type;
      }
      if (fresh.host_name.empty()) fresh.host_name = kept.host_name;
      if (fresh.packet_time.empty()) fresh.packet_time = kept.packet_time;
      if (fresh.senders.empty()) fresh.senders = std::move(kept.senders);
      if (!fresh.last_answer) fresh.last_answer = kept.last_answer;
    }
    fresh.entry = kept.entry;
    fresh.reading = false;
    if (same_but_age(fresh, kept)) {
      // Nothing changed but when it last answered: the copies made by update() stay.
      kept.last_answer = fresh.last_answer;
      kept.reading = false;
    } else {
      kept = std::move(fresh);
      slot.stamp = next_stamp++;
    }
    ++generation;
  }

  // Whether two readings of a device say the same, apart from when it last answered and
  // whether it is being read.
  static bool same_but_age(const DeviceReading& a, const DeviceReading& b) {
    auto same_streams = [](const std::vector<StreamRecord>& x, const std::vector<StreamRecord>& y) {
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const StreamRecord& p, const StreamRecord& q) {
        return p.uuid == q.uuid && p.record == q.record;
      });
    };
    return a.entry == b.entry && a.state == b.state && a.error_status == b.error_status && a.problem == b.problem &&
           a.model == b.model && a.type == b.type && a.host_name == b.host_name && a.clock == b.clock &&
           a.master == b.master && a.domain == b.domain && a.packet_time == b.packet_time && a.ssm == b.ssm &&
           a.ptp_status == b.ptp_status && a.failure == b.failure && a.last_answer.has_value() == b.last_answer.has_value() &&
           same_streams(a.senders, b.senders) && same_streams(a.receivers, b.receivers) &&
           a.output_ports == b.output_ports;
  }

  // Ends reads that have run longer than the read limit in all, and moves a read whose
  // device has sent nothing for stall_after out of its place into the stalled lane.
  void watch(std::stop_token stop) {
    std::unique_lock lock(mutex);
    while (!stopping && !stop.stop_requested()) {
      if (running.empty()) {
        watchdog_wake.wait(lock, [&] { return stopping || !running.empty(); });
        continue;
      }
      watchdog_wake.wait_for(lock, NetworkReader::stall_after / 5, [&] { return stopping; });
      const auto now = Clock::now();
      bool moved = false;
      for (Running& r : running) {
        if (now - r.started > NetworkReader::read_limit) {
          r.session->abort();
        } else if (!r.stalled && stalled < max_stalled && now - r.session->last_progress() > NetworkReader::stall_after) {
          r.stalled = true;
          --placed;
          ++stalled;
          moved = true;
        }
      }
      if (moved) dispatch();
    }
  }
};

NetworkReader::NetworkReader(std::size_t max_in_flight, int port, std::size_t max_stalled)
    : state_(std::make_shared<State>()) {
  state_->max_in_flight = std::max<std::size_t>(1, max_in_flight);
  state_->max_stalled = max_stalled;
  state_->port = port;
}

NetworkReader::~NetworkReader() { stop(); }

void NetworkReader::set_devices(const DeviceList& list) {
  State& st = *state_;
  std::lock_guard lock(st.mutex);
  std::vector<State::Slot> old = std::move(st.slots);
  std::vector<bool> used(old.size(), false);
  st.slots.clear();
  st.slots.reserve(list.size());
  for (const DeviceEntry& entry : list) {
    bool found = false;
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (!used[i] && old[i].reading.entry == entry) {
        used[i] = true;
        st.slots.push_back(std::move(old[i]));
        found = true;
        break;
      }
    }
    if (!found) {
      State::Slot slot;
      slot.id = st.next_id++;
      slot.stamp = st.next_stamp++;
      slot.reading.entry = entry;
      st.slots.push_back(std::move(slot));
    }
  }
  // A removed device's read ends now; its worker finds no slot and drops the result.
  for (State::Running& r : st.running) {
    if (!st.find(r.id)) r.session->abort();
  }
  ++st.generation;
  st.changed.notify_all();
}

void NetworkReader::read_all() {
  State& st = *state_;
  std::lock_guard lock(st.mutex);
  if (st.stopping) return;
  for (State::Slot& s : st.slots) {
    if (s.reading.reading) continue;  // still being read, or waiting for a worker
    s.reading.reading = true;
    // A device that did not answer last time is expected to be silent again: it waits
    // in the stalled lane from the start, never in an answering device's place.
    (s.reading.state == DeviceState::no_answer ? st.stall_queue : st.queue).push_back(s.id);
  }
  if (!st.watchdog.joinable()) st.watchdog = std::jthread([&st](std::stop_token stop) { st.watch(stop); });
  ++st.generation;
  st.dispatch();
}

std::vector<DeviceReading> NetworkReader::snapshot() const {
  std::lock_guard lock(state_->mutex);
  std::vector<DeviceReading> out;
  out.reserve(state_->slots.size());
  for (const State::Slot& s : state_->slots) out.push_back(s.reading);
  return out;
}

std::size_t NetworkReader::update(std::vector<DeviceReading>& readings, std::vector<std::uint64_t>& stamps) const {
  std::lock_guard lock(state_->mutex);
  const std::vector<State::Slot>& slots = state_->slots;
  if (stamps.size() != readings.size()) stamps.assign(readings.size(), 0);
  readings.resize(slots.size());
  stamps.resize(slots.size(), 0);
  std::size_t copied = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Stamps are unique across slots, so a device that moved in the list is copied too.
    if (stamps[i] != slots[i].stamp) {
      readings[i] = slots[i].reading;
      stamps[i] = slots[i].stamp;
      ++copied;
    } else {
      readings[i].reading = slots[i].reading.reading;
      readings[i].last_answer = slots[i].reading.last_answer;
    }
  }
  return copied;
}

std::vector<DeviceReading> read_once(const DeviceList& list, int port) {
  NetworkReader reader(16, port);
  reader.set_devices(list);
  reader.read_all();
  reader.wait_idle(std::chrono::seconds(NetworkReader::read_limit) + std::chrono::seconds(5));
  std::vector<DeviceReading> rows = reader.snapshot();
  reader.stop();
  return rows;
}

NetworkReader::Lanes NetworkReader::lanes() const {
  std::lock_guard lock(state_->mutex);
  return {state_->queue.size(), state_->placed, state_->stall_queue.size(), state_->stalled};
}

std::uint64_t NetworkReader::generation() const { return state_->generation.load(); }

bool NetworkReader::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] {
    if (state_->stopping) return true;
    return std::none_of(state_->slots.begin(), state_->slots.end(),
                        [](const State::Slot& s) { return s.reading.reading; });
  });
}

void NetworkReader::stop() {
  State& st = *state_;
  State::Workers threads;
  std::jthread watchdog;
  {
    std::lock_guard lock(st.mutex);
    st.stopping = true;
    st.queue.clear();
    st.stall_queue.clear();
    for (State::Running& r : st.running) r.session->abort();
    threads = std::move(st.workers);
    st.workers.clear();
    st.exited.clear();
    watchdog = std::move(st.watchdog);
    st.changed.notify_all();
    st.work_ready.notify_all();
    st.watchdog_wake.notify_all();
  }
  for (std::jthread& t : threads) t.join();
  if (watchdog.joinable()) watchdog.join();
  std::lock_guard lock(st.mutex);
  for (State::Slot& s : st.slots) s.reading.reading = false;
}

}  // namespace network
