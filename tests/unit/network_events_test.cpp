// Change detection between two rounds of the network, event times, and the JSON form of
// an event: small readings made by hand, no device.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/network_events.h"

using network::DeviceReading;
using network::DeviceState;
using network::Event;
using network::Json;
using network::NetworkRound;
using network::Route;
using network::RouteState;

namespace {

// A fixed instant with a nonzero millisecond part; `at_text` is the exact text that `event_time`
// must produce for it, and every event below is stamped with it.
const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797523503123LL));
const std::string at_text = "2026-12-17T16:05:03.123Z";

// The reading is online with a locked clock and a known master but no streams, so tests add
// streams or change state from this start.
DeviceReading online(const std::string& name, const std::string& address) {
  DeviceReading d;
  d.entry = {name, address};
  d.state = DeviceState::online;
  d.clock = "Locked / Slave";
  d.master = "00-1d-c1-ff-fe-00-00-01";
  return d;
}

// Returns a copy with the state and error status replaced; a status of 0 stands where no error
// number matters.
DeviceReading with_state(DeviceReading d, DeviceState state, long status = 0) {
  d.state = state;
  d.error_status = status;
  return d;
}

// The stream's label comes from "username" in its JSON, which is where the events' "label" is
// taken from.
network::StreamRecord stream(const std::string& uuid, const std::string& label) {
  return {uuid, Json{{"username", label}}};
}

// `receiving` indexes the round's device list; with devices {A, B}, index 1 makes events name
// device "B".
Route route(std::size_t receiving, const std::string& uuid, RouteState state) {
  Route r;
  r.receiving_device = receiving;
  r.receiver_uuid = uuid;
  r.receiver_label = "In " + uuid;
  r.source = "A: Mix";
  r.state = state;
  return r;
}

// An event reduced to what the cases compare: kind, device name, was, is.
struct Seen {
  std::string kind;
  std::string device;
  Json was;
  Json is;
  // A defaulted equality lets whole vectors of reduced events be compared in one EXPECT_EQ.
  bool operator==(const Seen&) const = default;
};

// Lets gtest print a mismatching event readably instead of as bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.kind << " " << s.device << " " << s.was.dump() << " -> " << s.is.dump();
}

// Keeps only kind, device name, was and is, dropping the time and subject that the tests check
// separately.
std::vector<Seen> reduced(const std::vector<Event>& events) {
  std::vector<Seen> out;
  for (const Event& e : events) out.push_back({e.kind, e.device.name, e.was, e.is});
  return out;
}

const Json null = nullptr;

// With no previous round (nullptr), each device that was read gets one "seen" event and the
// not-read device D gets none. The sender_gone route on index 1 counts toward B's "broken_routes"
// rather than producing its own event.
TEST(NetworkEvents, FirstRoundIsOneSeenPerDevice) {
  DeviceReading a = online("A", "127.0.0.2");
  a.senders = {stream("s1", "Mix"), stream("s2", "Talk")};
  DeviceReading b = online("B", "127.0.0.3");
  b.receivers = {stream("r1", "Mix in")};
  DeviceReading c = with_state(online("C", "127.0.0.4"), DeviceState::no_answer);
  DeviceReading d = with_state(online("D", "127.0.0.5"), DeviceState::not_read);
  const NetworkRound round{{a, b, c, d}, {route(1, "r1", RouteState::sender_gone)}};
  const std::vector<Event> events = network::find_events(nullptr, round, at);
  ASSERT_EQ(events.size(), 3u) << "one per device that was read; no route events, no changes";
  for (const Event& e : events) {
    EXPECT_EQ(e.kind, "seen");
    EXPECT_EQ(e.time, at_text);
    EXPECT_TRUE(e.was.is_null());
  }
  EXPECT_EQ(events[0].device, a.entry);
  EXPECT_EQ(events[0].is, (Json{{"state", "online"}, {"clock", "Locked / Slave"},
                                {"master", "00-1d-c1-ff-fe-00-00-01"}, {"senders", 2}, {"receivers", 0},
                                {"broken_routes", 0}}));
  EXPECT_EQ(events[1].is["broken_routes"], 1);
  EXPECT_EQ(events[1].is["receivers"], 1);
  // A device that did not answer is seen with its state alone; its clock, master and stream counts
  // are omitted.
  EXPECT_EQ(events[2].is, (Json{{"state", "no answer"}}));
}

// Each case: the previous and the current reading of one device "A" (with a second device
// "B" online and unchanged in both), and the events expected.
TEST(NetworkEvents, ChangesOfOneDevice) {
  const DeviceReading base = [] {
    DeviceReading d = online("A", "127.0.0.2");
    d.senders = {stream("s1", "Mix"), stream("s2", "Talk")};
    d.receivers = {stream("r1", "Mix in")};
    return d;
  }();
  // Copies `base` and applies one edit, so each case differs from the base in exactly one respect.
  auto changed = [&](auto&& change) {
    DeviceReading d = base;
    change(d);
    return d;
  };
  // A stream event describes the stream by direction, UUID and label.
  const Json mix = {{"direction", "sender"}, {"uuid", "s1"}, {"label", "Mix"}};
  const struct Case {
    const char* name;
    DeviceReading before;
    DeviceReading after;
    std::vector<Seen> expected;
  } cases[] = {
      {"nothing changed", base, base, {}},
      {"stops answering", base, with_state(base, DeviceState::no_answer),
       {{"device-not-answering", "A", "online", "no answer"}}},
      {"answers again", with_state(base, DeviceState::no_answer), base,
       {{"device-answering", "A", "no answer", "online"}}},
      {"answers again with an error", with_state(base, DeviceState::no_answer),
       with_state(base, DeviceState::error, 503), {{"device-answering", "A", "no answer", "error 503"}}},
      {"an error", base, with_state(base, DeviceState::error, 500), {{"device-state", "A", "online", "error 500"}}},
      {"another error", with_state(base, DeviceState::error, 500), with_state(base, DeviceState::error, 503),
       {{"device-state", "A", "error 500", "error 503"}}},
      {"the same error", with_state(base, DeviceState::error, 500), with_state(base, DeviceState::error, 500), {}},
      {"no Morvek device", base, with_state(base, DeviceState::not_morvek),
       {{"device-state", "A", "online", "not a Morvek device"}}},
      {"silent stays silent", with_state(base, DeviceState::no_answer), with_state(base, DeviceState::no_answer), {}},
      {"clock", base, changed([](DeviceReading& d) { d.clock = "Unlocked / Listening"; }),
       {{"clock-state", "A", "Locked / Slave", "Unlocked / Listening"}}},
      {"master", base, changed([](DeviceReading& d) { d.master = "00-1d-c1-ff-fe-00-00-02"; }),
       {{"master-changed", "A", "00-1d-c1-ff-fe-00-00-01", "00-1d-c1-ff-fe-00-00-02"}}},
      {"master lost", base, changed([](DeviceReading& d) { d.master.clear(); }),
       {{"master-changed", "A", "00-1d-c1-ff-fe-00-00-01", null}}},
      {"clock and master", base, changed([](DeviceReading& d) {
         d.clock = "Unlocked / Master";
         d.master = "00-1d-c1-ff-fe-00-00-09";
       }),
       {{"clock-state", "A", "Locked / Slave", "Unlocked / Master"},
        {"master-changed", "A", "00-1d-c1-ff-fe-00-00-01", "00-1d-c1-ff-fe-00-00-09"}}},
      {"sender removed", base, changed([](DeviceReading& d) { d.senders.erase(d.senders.begin()); }),
       {{"stream-removed", "A", mix, null}}},
      {"sender made again under a new UUID", base,
       changed([](DeviceReading& d) { d.senders[0] = stream("s9", "Mix"); }),
       {{"stream-removed", "A", mix, null},
        {"stream-added", "A", null, {{"direction", "sender"}, {"uuid", "s9"}, {"label", "Mix"}}}}},
      {"receiver added", base, changed([](DeviceReading& d) { d.receivers.push_back(stream("r2", "Talk in")); }),
       {{"stream-added", "A", null, {{"direction", "receiver"}, {"uuid", "r2"}, {"label", "Talk in"}}}}},
      {"a relabelled stream is the same stream", base,
       changed([](DeviceReading& d) { d.senders[1] = stream("s2", "Talkback"); }), {}},
      // Streams and clock of a device that does not answer are not known: no events for them.
      {"silent, streams unknown", base, changed([](DeviceReading& d) {
         d.state = DeviceState::no_answer;
         d.receivers.clear();
         d.clock.clear();
         d.master.clear();
       }),
       {{"device-not-answering", "A", "online", "no answer"}}},
      {"a read not finished is passed over", base, with_state(base, DeviceState::not_read), {}},
      {"first read after not_read is its start", with_state(base, DeviceState::not_read), base,
       {{"seen", "A", null,
         {{"state", "online"}, {"clock", "Locked / Slave"}, {"master", "00-1d-c1-ff-fe-00-00-01"},
          {"senders", 2}, {"receivers", 1}, {"broken_routes", 0}}}}},
  };
  // B is the same in both rounds and must add no events, so any event in the result comes from A.
  const DeviceReading b = online("B", "127.0.0.3");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NetworkRound before{{c.before, b}, {}};
    const NetworkRound after{{c.after, b}, {}};
    const std::vector<Event> events = network::find_events(&before, after, at);
    EXPECT_EQ(reduced(events), c.expected);
    for (const Event& e : events) {
      EXPECT_EQ(e.time, at_text);
      // The device named in an event is the current reading's entry.
      EXPECT_EQ(e.device, c.after.entry);
    }
  }
}

// Routes are matched by receiving device and receiver; each case gives the state of the
// route "r1" of device B before (nullopt: no such route) and now.
TEST(NetworkEvents, RouteChanges) {
  // From the cases, a route moving into ok or none from a broken state tells "route-whole" only
  // for ok. Moving from ok into none, appearing as ok, or disappearing tells nothing. A route
  // first listed in a broken state tells "route-broken" with a null "was".
  const struct Case {
    std::optional<RouteState> before;
    std::optional<RouteState> after;
    std::vector<Seen> expected;
  } cases[] = {
      {RouteState::ok, RouteState::ok, {}},
      {RouteState::ok, RouteState::sender_gone, {{"route-broken", "B", "ok", "sender gone"}}},
      {RouteState::sender_gone, RouteState::sender_gone, {}},
      {RouteState::sender_gone, RouteState::device_not_answering,
       {{"route-broken", "B", "sender gone", "device not answering"}}},
      {RouteState::device_not_answering, RouteState::ok, {{"route-whole", "B", "device not answering", "ok"}}},
      {RouteState::none, RouteState::source_changed, {{"route-broken", "B", "none", "source changed"}}},
      {RouteState::ok, RouteState::none, {}},
      {std::nullopt, RouteState::unlisted_source, {{"route-broken", "B", null, "unlisted source"}}},
      {std::nullopt, RouteState::ok, {}},
      {RouteState::sender_gone, std::nullopt, {}},
  };
  const DeviceReading a = online("A", "127.0.0.2");
  const DeviceReading b = online("B", "127.0.0.3");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.before ? network::route_state_text(*c.before) : "no route") << " -> "
                                      << (c.after ? network::route_state_text(*c.after) : "no route"));
    // Route r0 stays ok in both rounds; it must not produce events or disturb the matching of r1.
    NetworkRound before{{a, b}, {route(1, "r0", RouteState::ok)}};
    NetworkRound after = before;
    if (c.before) before.routes.push_back(route(1, "r1", *c.before));
    if (c.after) after.routes.push_back(route(1, "r1", *c.after));
    const std::vector<Event> events = network::find_events(&before, after, at);
    EXPECT_EQ(reduced(events), c.expected);
    for (const Event& e : events) {
      // The route's subject holds the receiver label, the UUID and the source, and the JSON form
      // carries it under "route".
      EXPECT_EQ(e.subject, (Json{{"receiver", "In r1"}, {"uuid", "r1"}, {"source", "A: Mix"}}));
      EXPECT_EQ(e.json()["route"], e.subject);
    }
  }
  // The source it took before is named where it reads otherwise now.
  {
    const NetworkRound before{{a, b}, {route(1, "r1", RouteState::ok)}};
    NetworkRound after = before;
    after.routes[0].state = RouteState::sender_gone;
    after.routes[0].source = "A: 11111111-1111-4111-8111-111111111111";
    const std::vector<Event> events = network::find_events(&before, after, at);
    ASSERT_EQ(events.size(), 1u);
    // When the source text differs from the previous round's, the subject adds "was_source"
    // holding the earlier one.
    EXPECT_EQ(events[0].subject, (Json{{"receiver", "In r1"},
                                       {"uuid", "r1"},
                                       {"source", "A: 11111111-1111-4111-8111-111111111111"},
                                       {"was_source", "A: Mix"}}));
  }
  // The same receiver UUID on another device is another route.
  const DeviceReading c = online("C", "127.0.0.4");
  // Routes are keyed by receiving device index together with receiver UUID, so r1 on B and r1 on C
  // change independently. Their events follow the order of the route list.
  const NetworkRound before{{a, b, c}, {route(1, "r1", RouteState::sender_gone), route(2, "r1", RouteState::ok)}};
  const NetworkRound after{{a, b, c}, {route(1, "r1", RouteState::ok), route(2, "r1", RouteState::sender_gone)}};
  EXPECT_EQ(reduced(network::find_events(&before, after, at)),
            (std::vector<Seen>{{"route-whole", "B", "sender gone", "ok"}, {"route-broken", "C", "ok", "sender gone"}}));
}

// A device newly listed is "seen" with its start; one that left the list says nothing; the
// device order of the list does not matter.
TEST(NetworkEvents, TheListChanges) {
  const DeviceReading a = online("A", "127.0.0.2");
  const DeviceReading b = online("B", "127.0.0.3");
  DeviceReading new_c = online("C", "127.0.0.4");
  new_c.receivers = {stream("r1", "In")};
  const NetworkRound before{{a, b}, {}};
  // C's broken route is counted in its "seen" event, not told as a change.
  const NetworkRound after{{b, new_c}, {route(1, "r1", RouteState::sender_gone)}};
  // A, taken off the list, is told once with its last state, after the listed devices.
  const std::vector<Seen> events = reduced(network::find_events(&before, after, at));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "seen");
  EXPECT_EQ(events[0].device, "C");
  EXPECT_EQ(events[0].is["broken_routes"], 1);
  EXPECT_EQ(events[1].kind, "device-removed");
  EXPECT_EQ(events[1].device, "A");
  // The removed event keeps only the last state, not the clock or streams.
  EXPECT_EQ(events[1].was, (Json{{"state", "online"}}));
  EXPECT_EQ(events[1].is, null);
  // The same name at another address is another device: seen here, removed there.
  const NetworkRound moved{{online("A", "127.0.0.9"), b}, {}};
  const std::vector<Seen> moved_events = reduced(network::find_events(&before, moved, at));
  ASSERT_EQ(moved_events.size(), 2u);
  EXPECT_EQ(moved_events[0].kind, "seen");
  EXPECT_EQ(moved_events[1].kind, "device-removed");
  // A silent device taken off the list keeps its state in the event, and one never read
  // (its first read had not finished) was never seen and is not told.
  DeviceReading never_read = online("D", "127.0.0.5");
  never_read.state = DeviceState::not_read;
  const NetworkRound silent_before{{with_state(a, DeviceState::no_answer), never_read}, {}};
  // Against an empty round, only A is told as removed; D was never read, so it was never seen.
  const std::vector<Seen> gone = reduced(network::find_events(&silent_before, NetworkRound{{}, {}}, at));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].was, (Json{{"state", "no answer"}}));
  Event told;
  told.kind = "device-removed";
  told.device = a.entry;
  told.was = Json{{"state", "no answer"}};
  // The fourth cell renders the `was` object as key then value: "state no answer".
  EXPECT_EQ(told.cells()[3], "state no answer");
}

// Round after round: what changed while a device did not answer is told when it answers
// again; a device that left the list and comes back is seen anew.
TEST(NetworkEvents, ChangeFinderRemembersTheLastOnlineReading) {
  // `silent` has no clock or master, and `back` drops sender s1 and gets a new master. When A
  // answers again, the finder compares it with the last online reading `a`, not with `silent`, so
  // the master change and the removed stream are told then, while the unchanged clock gives
  // nothing.
  DeviceReading a = online("A", "127.0.0.2");
  a.senders = {stream("s1", "Mix"), stream("s2", "Talk")};
  DeviceReading silent = with_state(a, DeviceState::no_answer);
  silent.clock.clear();
  silent.master.clear();
  DeviceReading back = a;
  back.senders = {stream("s2", "Talk")};
  back.master = "00-1d-c1-ff-fe-00-00-07";
  const DeviceReading b = online("B", "127.0.0.3");
  const Json mix = {{"direction", "sender"}, {"uuid", "s1"}, {"label", "Mix"}};
  const struct Round {
    std::vector<DeviceReading> readings;
    std::vector<Seen> expected;
  } rounds[] = {
      {{a, b}, {{"seen", "A", null, {{"state", "online"}, {"clock", "Locked / Slave"},
                                     {"master", "00-1d-c1-ff-fe-00-00-01"}, {"senders", 2}, {"receivers", 0},
                                     {"broken_routes", 0}}},
                {"seen", "B", null, {{"state", "online"}, {"clock", "Locked / Slave"},
                                     {"master", "00-1d-c1-ff-fe-00-00-01"}, {"senders", 0}, {"receivers", 0},
                                     {"broken_routes", 0}}}}},
      {{silent, b}, {{"device-not-answering", "A", "online", "no answer"}}},
      {{silent, b}, {}},
      {{back, b},
       {{"device-answering", "A", "no answer", "online"},
        {"master-changed", "A", "00-1d-c1-ff-fe-00-00-01", "00-1d-c1-ff-fe-00-00-07"},
        {"stream-removed", "A", mix, null}}},
      {{back, b}, {}},
      {{b}, {{"device-removed", "A", {{"state", "online"}}, null}}},  // A leaves the list
      {{back, b}, {{"seen", "A", null, {{"state", "online"}, {"clock", "Locked / Slave"},
                                        {"master", "00-1d-c1-ff-fe-00-00-07"}, {"senders", 1}, {"receivers", 0},
                                        {"broken_routes", 0}}}}},
  };
  // The same rounds through the finder that copies only the readings whose stamp changed,
  // the stamps given as a reader gives them: a new one for a reading that changed.
  network::ChangeFinder finder, stamped;
  // `last` and `stamps` hold the previous round's readings and stamps, to decide which readings
  // get a new stamp.
  std::vector<DeviceReading> last;
  std::vector<std::uint64_t> stamps;
  std::uint64_t next_stamp = 1;
  // A rough likeness that compares sender counts only; it is enough to tell these rounds apart.
  auto same = [](const DeviceReading& x, const DeviceReading& y) {
    return x.entry == y.entry && x.state == y.state && x.master == y.master && x.clock == y.clock &&
           x.senders.size() == y.senders.size();
  };
  int n = 0;
  for (const Round& r : rounds) {
    SCOPED_TRACE(++n);
    EXPECT_EQ(reduced(finder.next(NetworkRound{r.readings, {}}, at)), r.expected);
    std::vector<std::uint64_t> now(r.readings.size());
    for (std::size_t i = 0; i < r.readings.size(); ++i) {
      // A stamp is kept only when the list has the same length as before and the reading at that
      // position matches; any other reading takes a fresh stamp.
      const bool kept = i < last.size() && last.size() == r.readings.size() && same(last[i], r.readings[i]);
      now[i] = kept ? stamps[i] : next_stamp++;
    }
    last = r.readings;
    stamps = now;
    // Given the same rounds, the stamped finder must tell exactly what the plain finder tells.
    EXPECT_EQ(reduced(stamped.next(NetworkRound{r.readings, {}}, stamps, at)), r.expected) << "stamped";
  }
}

// The written form is UTC with milliseconds and a "Z". The parser accepts lower-case "t" and "z",
// a fraction of any length, offsets written with a colon, and a space-separated form with no zone
// that is read as UTC. A "T" form with no zone, a bad month, an empty fraction, an offset without
// a colon and free text are all refused.
TEST(NetworkEvents, TimesAndJson) {
  EXPECT_EQ(network::event_time(at), at_text);
  EXPECT_EQ(network::event_time(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  const struct {
    const char* text;
    std::optional<long long> millis;  // since the epoch
  } times[] = {
      {"2026-12-17T16:05:03.123Z", 1797523503123LL},
      {"2026-12-17T16:05:03Z", 1797523503000LL},
      {"2026-12-17t16:05:03.1z", 1797523503100LL},
      {"2026-12-17T17:05:03.123+01:00", 1797523503123LL},
      {"2026-12-17T15:05:03-01:00", 1797523503000LL},
      {"2026-12-17 16:05:03", 1797523503000LL},
      {"2026-12-17T16:05:03", std::nullopt},
      {"2026-12-17T16:05", std::nullopt},
      {"2026-13-17T16:05:03Z", std::nullopt},
      {"2026-12-17T16:05:03.Z", std::nullopt},
      {"2026-12-17T16:05:03+0100", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& t : times) {
    SCOPED_TRACE(t.text);
    const auto parsed = network::parse_event_time(t.text);
    ASSERT_EQ(parsed.has_value(), t.millis.has_value());
    if (parsed) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(parsed->time_since_epoch()).count(), *t.millis);
    }
  }

  Event e;
  e.time = at_text;
  e.kind = "route-broken";
  // The quotes in the name test JSON escaping, and the parse back below must restore them.
  e.device = {"Box \"B\"", "127.0.0.3"};
  e.was = "ok";
  e.is = "sender gone";
  e.subject = Json{{"receiver", "Mix in"}, {"uuid", "r1"}, {"source", "A: Mix"}};
  const Json j = e.json();
  // The key order must stay time, kind, device, was, is and then route, since the whole dump is
  // compared as one string.
  EXPECT_EQ(j.dump(), R"({"time":"2026-12-17T16:05:03.123Z","kind":"route-broken",)"
                      R"("device":{"name":"Box \"B\"","address":"127.0.0.3"},"was":"ok","is":"sender gone",)"
                      R"("route":{"receiver":"Mix in","uuid":"r1","source":"A: Mix"}})");
  const std::optional<Event> back = Event::from_json(j);
  ASSERT_TRUE(back);
  // Converting to JSON, parsing back and converting again must give identical JSON.
  EXPECT_EQ(back->json(), j);
  // The text form separates fields with two spaces, writes the device as "name (address)", and
  // describes the route subject ahead of "was -> is".
  EXPECT_EQ(e.text(), at_text + "  route-broken  Box \"B\" (127.0.0.3)  receiver 'Mix in' from A: Mix: ok -> sender gone");
  // Each input lacks a required field or has a wrong type: a non-object, a numeric time, a device
  // without address, and so on.
  for (const char* bad : {R"({"time":"x","kind":"seen"})", R"([1,2])", R"({"time":1,"kind":"seen","device":{}})",
                          R"({"time":"x","kind":"seen","device":{"name":"A"}})"}) {
    EXPECT_FALSE(Event::from_json(Json::parse(bad))) << bad;
  }
  // The list of kinds has 15 entries, so adding a kind changes this count.
  EXPECT_EQ(network::event_kinds().size(), 15u);
}

}  // namespace
