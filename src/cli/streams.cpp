// Stream commands: list, show, SDP, create, update and remove senders and receivers.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>

#include "api/settings_text.h"
#include "api/stream_layout.h"
#include "cli/checks.h"
#include "cli/common.h"
#include "cli/stream_making.h"
#include "media/stream_diagnosis.h"
#include "media/stream_format.h"

namespace orvo_cli {
namespace {

// In JSON an empty array is printed when the collection yields no label map. In text, a missing
// map prints the "No … configured" line, while an empty map prints nothing.
int run_list(const Globals& g, const std::string& name, const std::string& direction) {
  Device d = resolve_device(g, name);
  DeviceSession s;
  Value collection = get_document(d, s, "/morvek/" + direction, g.port);
  std::optional<om::LabelMap> map = om::label_map_from_collection(collection);
  if (g.json) {
    Value list = Value::array();
    if (map) {
      for (const auto& [label, uuid] : *map) list.push_back(Value{{"label", label}, {"uuid", uuid}});
    }
    Value doc = Value::object();
    doc["ok"] = true;
    doc["device"] = d.json();
    doc[direction] = list;
    print_json(doc);
    return exit_ok;
  }
  if (!map) {
    print_text(direction == "senders" ? "No sources configured" : "No destinations configured");
    return exit_ok;
  }
  std::string text;
  for (const auto& [label, uuid] : *map) text += label + ": " + uuid + "\n";
  if (!text.empty()) print_raw(text);
  return exit_ok;
}

// Without a direction, find_stream may match either kind. The direction it reports decides which
// record path is read and which line formatter is used.
int run_show(const Globals& g, const std::string& name, const std::string& stream,
             const std::optional<std::string>& direction) {
  Device d = resolve_device(g, name);
  DeviceSession s;
  StreamRef ref = find_stream(d, s, stream, direction, g.port);
  Value record = get_document(d, s, "/morvek/" + ref.direction + "/" + om::path_segment(ref.uuid), g.port);
  std::vector<std::string> lines = ref.direction == "senders" ? om::sender_stream_lines(ref.uuid, record)
                                                              : om::receiver_stream_lines(ref.uuid, record);
  if (g.json) {
    Value doc = Value::object();
    doc["ok"] = true;
    doc["device"] = d.json();
    doc["direction"] = ref.direction;
    doc["uuid"] = ref.uuid;
    doc["label"] = ref.label;
    doc["lines"] = lines;
    doc["record"] = record;
    print_json(doc);
    return exit_ok;
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  print_text(text);
  return exit_ok;
}

int run_sdp(const Globals& g, const std::string& name, const std::string& stream) {
  Device d = resolve_device(g, name);
  DeviceSession s;
  StreamRef ref = find_stream(d, s, stream, std::string("senders"), g.port);
  // The device's SDP resource is the pair [SDP text, type]; anything else (an error
  // document, say) is no SDP and is not passed on as one.
  Value reply = get_document(d, s, "/morvek/senders/" + om::path_segment(ref.uuid) + "/sdps", g.port);
  // The check comes before sdp_from_reply, so a reply of any other shape is reported as an error
  // naming the sender rather than printed.
  if (!reply.is_array() || reply.size() != 2 || !reply[0].is_string() || !reply[1].is_string()) {
    throw om::ReplyShapeError("the SDP of sender " + ref.uuid + " is not an SDP text but " +
                              om::describe_for_error(reply));
  }
  const std::string sdp = om::sdp_from_reply(reply);
  if (g.json) {
    Value doc = Value::object();
    doc["ok"] = true;
    doc["device"] = d.json();
    doc["uuid"] = ref.uuid;
    doc["label"] = ref.label;
    doc["sdp"] = sdp;
    print_json(doc);
  } else {
    print_raw(sdp);  // as is, for a file
  }
  return exit_ok;
}

// In JSON mode the document is printed even on failure, and the message then also goes to stderr.
// uuid is null when empty. status appears only when it is nonzero.
int report_created(const Globals& g, const Device& d, const std::string& direction, const CreateOutcome& outcome) {
  if (g.json) {
    Value doc = Value::object();
    doc["ok"] = outcome.created;
    doc["device"] = d.json();
    doc["direction"] = direction;
    doc["created"] = outcome.created;
    doc["uuid"] = outcome.uuid.empty() ? Value(nullptr) : Value(outcome.uuid);
    doc["message"] = outcome.message;
    if (outcome.status != 0) doc["status"] = outcome.status;
    print_json(doc);
  }
  if (!outcome.created) {
    print_error(outcome.message);
    return exit_failed;
  }
  // On success the text message is printed only outside JSON mode, since the document above
  // already holds it.
  if (!g.json) print_text(outcome.message);
  return exit_ok;
}

struct SenderOptions {
  std::string device;
  NewSender form;
};

// from, sdp, manual and no_sender are the four sender sources; run_create_receiver requires
// exactly one and sets form.source from it.
struct ReceiverOptions {
  std::string device;
  NewReceiver form;
  std::string from;
  std::string sdp;
  bool manual = false;
  bool no_sender = false;
};

// The MTU a sender's packets are measured against: that of an Ethernet link, as the
// device's own interface is not known here.
constexpr int kSenderLinkMtu = 1500;

// A warning on stderr when the new sender's packets (as its record describes them: its
// channels, codec, sample rate and packet time) do not fit in one Ethernet frame.
void warn_of_fragments(const Device& d, DeviceSession& s, const std::string& label, const std::string& uuid, int port) {
  // Re-reads the new sender's record so the warning reflects what the device stored. Any
  // exception, including a record the formats cannot use, drops the warning silently.
  std::string note;
  try {
    const Value record = get_document(d, s, "/morvek/senders/" + om::path_segment(uuid), port);
    long long device_us = 0;
    if (media::sends_at_device_packet_time(record)) {
      device_us = media::device_packet_time_us(get_document(d, s, "/morvek/hardware", port));
    }
    const media::StreamSource made = media::stream_source_from_record(record, device_us);
    // fragment_note gives an empty note when one datagram fits the MTU, and then nothing is
    // printed.
    note = media::fragment_note(media::stream_datagram_bytes(made.format), kSenderLinkMtu, "an Ethernet link");
  } catch (const std::exception&) {
    return;  // the sender was made; only the warning cannot be worked out
  }
  if (!note.empty()) print_error("warning: sender \"" + label + "\": " + note);
}

// The fragment warning comes only after a creation that returned a UUID. It goes to stderr before
// the outcome is reported.
int run_create_sender(const Globals& g, const SenderOptions& o) {
  Device d = resolve_device(g, o.device);
  DeviceSession s;
  const DeviceFacts facts = read_facts(d, s, g.port, true);
  const CreateOutcome outcome = create_sender(d, s, o.form, facts, g.port);
  if (outcome.created && !outcome.uuid.empty()) warn_of_fragments(d, s, o.form.label, outcome.uuid, g.port);
  return report_created(g, d, "senders", outcome);
}

// o is taken by value because the source fields of its form are filled in here.
int run_create_receiver(const Globals& g, ReceiverOptions o) {
  Device d = resolve_device(g, o.device);
  // Each given source counts 1. For example, --from together with --manual gives 2, and no source
  // gives 0; both are refused before any request.
  const int kinds = (o.from.empty() ? 0 : 1) + (o.sdp.empty() ? 0 : 1) + (o.manual ? 1 : 0) + (o.no_sender ? 1 : 0);
  if (kinds != 1) throw UsageError("give exactly one of --from, --sdp, --manual and --no-sender");
  DeviceSession s;
  if (!o.from.empty()) {
    std::size_t colon = o.from.find(':');
    // The split is at the first colon, so "dev:a:b" names the label "a:b". The texts "dev", ":x"
    // and "dev:" are refused.
    if (colon == std::string::npos || colon == 0 || colon + 1 == o.from.size()) {
      throw UsageError("--from takes DEVICE:LABEL");
    }
    Device sending = resolve_device(g, o.from.substr(0, colon));
    const std::string label = o.from.substr(colon + 1);
    o.form.source = ReceiverSource::reference;
    o.form.sending_address = sending.address;
    // Compared by resolved address, so two names for one device are caught here before the sender
    // is looked up.
    if (sending.address == d.address) {
      throw UsageError("Cannot use a source from the same device! (--from names " + d.shown() + " itself)");
    }
    // The sender is named by its label (or UUID) on the sending device.
    StreamRef ref = find_stream(sending, s, label, std::string("senders"), g.port);
    // The form carries the resolved UUID, not the text that was typed.
    o.form.sender_uid = ref.uuid;
  } else if (!o.sdp.empty()) {
    o.form.source = ReceiverSource::sdp;
    o.form.sdp = read_input(o.sdp);
  } else if (o.manual) {
    o.form.source = ReceiverSource::manual;
  } else {
    o.form.source = ReceiverSource::none;
  }
  // Facts are read only after the source is settled, so a usage error above costs no extra
  // request.
  const DeviceFacts facts = read_facts(d, s, g.port, true);
  return report_created(g, d, "receivers", create_receiver(d, s, o.form, facts, g.port));
}

// The parameters of `update` by direction, in lower case as they are matched.
const std::vector<std::string> sender_parameters = {"label", "primary transport ip", "secondary transport ip",
                                                    "transport ips", "primary udp port", "secondary udp port",
                                                    "codec", "packet time", "dscp", "ttl"};
// "label" is in both lists, which leaves its direction open when the stream is looked up.
const std::vector<std::string> receiver_parameters = {"label", "link offset"};

std::string lower_text(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value that goes to the device for a parameter, once it passed the parameter's rule:
// numbers as plain digits, texts as typed.
std::string checked_update_value(const Device& d, om::HttpSession& s, const StreamRef& ref, const std::string& p,
                                 const std::string& value, int port) {
  const std::string what = "the value of \"" + p + "\"";
  // A label must pass the text rules and be unused by any other stream of the same direction.
  // Re-sending a stream's own label is allowed, because its UUID matches.
  if (p == "label") {
    check_label_text(value, what);
    for (const auto& [label, uuid] : list_streams(d, s, ref.direction, port)) {
      if (label == value && uuid != ref.uuid) {
        throw UsageError(what + ": " + d.shown() + " has a " + singular(ref.direction) + " labelled '" + value +
                         "' already (" + uuid + ")");
      }
    }
    return value;
  }
  // The substring matches "primary transport ip", "secondary transport ip" and "transport ips".
  if (p.find("transport ip") != std::string::npos) {
    check_address(value, what);
    return value;
  }
  // Numbers come back through std::to_string of the parsed value, so the device gets plain digits.
  // For example, a TTL of 255 passes and 256 is refused.
  if (p.find("udp port") != std::string::npos) return std::to_string(whole_in_range(value, 1, 65535, what));
  if (p == "dscp") return std::to_string(whole_in_range(value, 0, 63, what));
  if (p == "ttl") return std::to_string(whole_in_range(value, 1, 255, what));
  // Device facts are read only for the parameters that need them, after the cheaper checks have
  // returned.
  const DeviceFacts facts = read_facts(d, s, port, false);
  if (p == "codec") {
    check_codec(value, facts, what);
    return value;
  }
  // Parsed over the full long long range; the packet-time and link-offset checks apply the real
  // limits. For "label", "transport", "udp" and "dscp"/"ttl" this point is never reached.
  const long long number = whole_in_range(value, std::numeric_limits<long long>::min(),
                                          std::numeric_limits<long long>::max(), what);
  if (p == "packet time") check_packet_time(number, facts, what);
  if (p == "link offset") check_link_offset(number, facts, what);
  return std::to_string(number);
}

int run_update(const Globals& g, const std::string& name, const std::string& stream, const std::string& parameter,
               const std::string& value, const std::optional<std::string>& direction) {
  Device d = resolve_device(g, name);
  // Matching is case-insensitive, but the parameter as typed is what goes to the device and into
  // the JSON output.
  const std::string p = lower_text(parameter);
  auto known = [&p](const std::vector<std::string>& list) { return std::find(list.begin(), list.end(), p) != list.end(); };
  if (!known(sender_parameters) && !known(receiver_parameters)) {
    throw UsageError("unknown parameter '" + parameter +
                     "'; parameters: Label, Primary Transport IP, Secondary Transport IP, Transport IPs, Primary "
                     "UDP Port, Secondary UDP Port, Codec, Packet Time, DSCP, TTL (senders); Label, Link Offset "
                     "(receivers)");
  }
  auto not_a_parameter_of = [&parameter](const std::string& dir) {
    return UsageError("a " + singular(dir) + " has no parameter '" + parameter + "'; " + singular(dir) +
                      " parameters: " +
                      (dir == "senders" ? std::string("Label, Primary Transport IP, Secondary Transport IP, "
                                                      "Transport IPs, Primary UDP Port, Secondary UDP Port, Codec, "
                                                      "Packet Time, DSCP, TTL")
                                        : std::string("Label, Link Offset")));
  };
  // A parameter of one direction only looks the stream up there.
  std::optional<std::string> where = direction;
  // A parameter known to only one direction fixes where the stream is looked up. "label" sets
  // neither, so find_stream searches both directions.
  if (!where && !known(receiver_parameters)) where = "senders";
  if (!where && !known(sender_parameters)) where = "receivers";
  // An explicit direction that lacks the parameter is refused before any lookup. For example,
  // --direction receivers with "codec" is refused.
  if (where && !known(*where == "senders" ? sender_parameters : receiver_parameters)) throw not_a_parameter_of(*where);
  DeviceSession s;
  StreamRef ref;
  try {
    ref = find_stream(d, s, stream, where, g.port);
  } catch (const UsageError&) {
    // Not found where the parameter belongs: a stream of the other direction is named as
    // the one that lacks the parameter.
    if (direction || !where) throw;
    const std::string other = *where == "senders" ? "receivers" : "senders";
    for (const auto& [label, uuid] : list_streams(d, s, other, g.port)) {
      if (label == stream || uuid == stream) throw not_a_parameter_of(other);
    }
    throw;
  }
  // The value is checked, and normalised, before the update request is sent.
  const std::string sent = checked_update_value(d, s, ref, p, value, g.port);
  try {
    om::orvo_update(d.address, s, ref.uuid, ref.direction, parameter, sent, g.port);
  } catch (const om::HttpStatusError& e) {
    throw Failure("Unable to update stream. Ensure the UUID and parameter value are correct (" +
                  std::string(e.what()) + ")");
  }
  if (g.json) {
    print_json(Value{{"ok", true}, {"device", d.json()}, {"direction", ref.direction}, {"uuid", ref.uuid},
                     {"label", ref.label}, {"parameter", parameter}, {"value", sent}, {"updated", true}});
  } else {
    print_text("Stream updated: " + ref.uuid);
  }
  return exit_ok;
}

int run_remove(const Globals& g, const std::string& name, const std::vector<std::string>& streams,
               const std::optional<std::string>& direction) {
  Device d = resolve_device(g, name);
  DeviceSession s;
  std::vector<StreamRef> refs;
  // Every name is resolved before anything is removed, so one unknown name aborts the whole
  // command with nothing removed.
  for (const std::string& text : streams) refs.push_back(find_stream(d, s, text, direction, g.port));
  std::vector<std::string> failures(refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    try {
      // An ApiError is recorded for its stream and the loop goes on with the rest.
      om::orvo_remove(d.address, s, refs[i].uuid, refs[i].direction, g.port);
    } catch (const om::ApiError& e) {
      failures[i] = e.what();
    }
  }
  // The device is given the window's half second before the lists are read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::map<std::string, std::optional<om::LabelMap>> after;
  for (const char* dir : {"senders", "receivers"}) {
    // Both lists are re-read, whatever directions the removed streams had.
    after[dir] = om::label_map_from_collection(get_document(d, s, std::string("/morvek/") + dir, g.port));
  }
  Value results = Value::array();
  std::string text;
  std::vector<std::string> errors;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const StreamRef& r = refs[i];
    bool still = false;
    // A stream counts as removed when its UUID is absent from its direction's list after the wait,
    // including when that list cannot be read.
    if (const auto& map = after[r.direction]) {
      for (const auto& entry : *map) still = still || entry.second == r.uuid;
    }
    const bool removed = !still;
    // A stream whose record is gone may still have port records that bear its label:
    // the removal then failed in part, and says so.
    if (removed) text += capital_singular(r.direction) + " removed: " + r.uuid + "\n";
    // A stream still present is an error whether or not its request failed. A stream that is gone
    // but whose request failed is reported as a partial removal.
    if (!removed) {
      errors.push_back(capital_singular(r.direction) + " not removed: " + r.uuid +
                       (failures[i].empty() ? "" : " (" + failures[i] + ")"));
    } else if (!failures[i].empty()) {
      errors.push_back(capital_singular(r.direction) + " record removed, but not all its port records: " + r.uuid +
                       " (" + failures[i] + ")");
    }
    Value result{{"direction", r.direction}, {"uuid", r.uuid}, {"label", r.label}, {"removed", removed}};
    if (!failures[i].empty()) result["error"] = failures[i];
    results.push_back(result);
  }
  // JSON ok is false when any error was recorded. The errors still go to stderr after the output,
  // and the exit code reports failure.
  if (g.json) {
    print_json(Value{{"ok", errors.empty()}, {"device", d.json()}, {"streams", results}});
  } else if (!text.empty()) {
    print_text(text);
  }
  for (const std::string& e : errors) print_error(e);
  return errors.empty() ? exit_ok : exit_failed;
}

int run_remove_all(const Globals& g, const std::string& name, const std::string& direction, bool yes) {
  Device d = resolve_device(g, name);
  // Confirmation comes before any session or request, so a refusal touches nothing on the device.
  confirm_or_refuse(yes,
                    "This action will remove all " + direction + " of " + d.shown() +
                        ", and cannot be undone. Are you sure you wish to proceed?",
                    "remove-all");
  DeviceSession s;
  std::optional<om::LabelMap> before =
      om::label_map_from_collection(get_document(d, s, "/morvek/" + direction, g.port));
  std::string failure;
  // The removal request and its one-second wait are skipped when the list is empty or cannot be
  // read.
  if (before && !before->empty()) {
    try {
      om::remove_all_sessions(d.address, s, direction, g.port);
    } catch (const om::ApiError& e) {
      failure = e.what();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::optional<om::LabelMap> left =
      om::label_map_from_collection(get_document(d, s, "/morvek/" + direction, g.port));
  // A list that cannot be read afterwards is taken as empty.
  const bool none_left = !left || left->empty();
  // What was there before and is gone now, in the device's order.
  Value removed = Value::array();
  std::string removed_text;
  // Removed streams are those of the earlier list whose UUIDs are absent from the later one,
  // compared by UUID, not by label.
  if (before) {
    for (const auto& [label, uuid] : *before) {
      bool still = false;
      if (left) {
        for (const auto& entry : *left) still = still || entry.second == uuid;
      }
      if (still) continue;
      removed.push_back(Value{{"label", label}, {"uuid", uuid}});
      removed_text += capital_singular(direction) + " removed: " + label + " (" + uuid + ")\n";
    }
  }
  if (g.json) {
    Value doc{{"ok", none_left && failure.empty()}, {"device", d.json()}, {"direction", direction},
              {"all_removed", none_left}, {"removed", removed}, {"left", left ? left->size() : 0}};
    if (!failure.empty()) doc["error"] = failure;
    print_json(doc);
  } else if (!removed_text.empty()) {
    print_text(removed_text);
  }
  // Streams left over are a failure, whatever the request returned.
  if (!none_left) {
    print_error("Not all " + direction + " were removed, please check the log" +
                (failure.empty() ? std::string() : " (" + failure + ")"));
    return exit_failed;
  }
  if (!g.json) print_text("All " + direction + " removed!");
  // Reached only when no stream is left, so a failure here concerns the port records alone.
  if (!failure.empty()) {
    // Every stream record is gone, but a port record that bears a label was not removed.
    print_error("the " + direction + " were removed, but not all their port records (" + failure + ")");
    return exit_failed;
  }
  return exit_ok;
}

// The value lands in a shared optional that stays unset unless --direction is given. IsMember
// limits it to "senders" or "receivers".
CLI::Option* direction_option(CLI::App* sub, std::shared_ptr<std::optional<std::string>> direction) {
  return sub
      ->add_option_function<std::string>(
          "--direction", [direction](const std::string& v) { *direction = v; },
          "Look the stream up among senders or receivers only")
      ->check(CLI::IsMember({"senders", "receivers"}));
}

}  // namespace

// Each callback only stores a closure in run, and the command does its work when the caller later
// invokes run. The shared pointers keep each command's option storage alive after this function
// returns. g and run are captured by reference, so both must outlive the parse and that call.
void add_stream_commands(CLI::App& app, Globals& g, Command& run) {
  // Makes two list commands named after the directions. Each has its own device storage, and its
  // dir is copied into a std::string for capture.
  for (const char* direction : {"senders", "receivers"}) {
    auto device = std::make_shared<std::string>();
    std::string dir = direction;
    CLI::App* list = add_command(app, dir, "The device's " + dir + ": label and stream UUID, sorted by label.");
    list->add_option("DEVICE", *device, "The device")->required();
    list->callback([&g, &run, device, dir] { run = [&g, device, dir] { return run_list(g, *device, dir); }; });
  }

  {
    auto device = std::make_shared<std::string>();
    auto stream = std::make_shared<std::string>();
    auto direction = std::make_shared<std::optional<std::string>>();
    CLI::App* show = add_command(app, "show", "The details of one sender or receiver.");
    show->add_option("DEVICE", *device, "The device")->required();
    show->add_option("STREAM", *stream, "The stream's UUID or label")->required();
    // The direction is optional here because find_stream can search both kinds.
    direction_option(show, direction);
    show->callback([&g, &run, device, stream, direction] {
      run = [&g, device, stream, direction] { return run_show(g, *device, *stream, *direction); };
    });
  }
  {
    auto device = std::make_shared<std::string>();
    auto stream = std::make_shared<std::string>();
    CLI::App* sdp = add_command(app, "sdp", "A sender's SDP text, exactly as the device gives it.");
    sdp->add_option("DEVICE", *device, "The device")->required();
    sdp->add_option("STREAM", *stream, "The sender's UUID or label")->required();
    // Looks up senders only; receivers have no SDP resource.
    sdp->callback([&g, &run, device, stream] { run = [&g, device, stream] { return run_sdp(g, *device, *stream); }; });
  }
  {
    // The options bind to fields of o, which the closure later passes whole to run_create_sender.
    auto o = std::make_shared<SenderOptions>();
    CLI::App* c = add_command(app, 
        "create-sender",
        "Create a sender, as the \"Add Senders\" form does. The label is refused when the device has it already or "
        "when it holds one of ~!*()\\/'\"[]|; the ports and NICs follow the device type.");
    c->add_option("DEVICE", o->device, "The device")->required();
    c->add_option("--label", o->form.label, "Label of the new sender")->required();
    c->add_option("--transport-ip", o->form.transport_ip, "Primary transport (multicast) address")->required();
    c->add_option("--transport-ip2", o->form.sec_transport_ip, "Secondary transport address")->required();
    c->add_option("--udp-port", o->form.udp_port, "Primary UDP port")->required();
    c->add_option("--udp-port2", o->form.sec_udp_port, "Secondary UDP port")->required();
    c->add_option("--codec", o->form.codec, "Codec")
        ->check(CLI::IsMember(std::vector<std::string>(new_stream::codecs.begin(), new_stream::codecs.end())))->capture_default_str();
    c->add_option("--width", o->form.width, "Channel width")->check(CLI::Range(1, 1024))->capture_default_str();
    c->add_option("--start-port", o->form.start_port,
                  "First input port (needed by all types but Tolva-X Core, Zephon Core and Selka2 IP Gateway)");
    c->add_option("--dscp", o->form.dscp, "DSCP")->capture_default_str();
    c->add_option("--ttl", o->form.ttl, "TTL")->capture_default_str();
    c->add_option("--payload-type", o->form.payload_type, "RTP payload type")->capture_default_str();
    // Accepted only from new_stream::packet_times. Whether the device type allows it is checked in
    // create_sender.
    c->add_option("--packet-time", o->form.packet_time, "Packet time in microseconds (Zephon Core and Plexo I/O)")
        ->check(CLI::IsMember(std::vector<long long>(new_stream::packet_times.begin(), new_stream::packet_times.end())));
    // Binds the pair choice, not the explicit NIC list, so its type check applies.
    c->add_option("--nics", o->form.nic_choice, "NIC pair, such as 2/3 (Zephon Core and Plexo I/O)")
        ->check(CLI::IsMember(std::vector<std::string>(new_stream::nic_choices.begin(), new_stream::nic_choices.end())));
    c->callback([&g, &run, o] { run = [&g, o] { return run_create_sender(g, *o); }; });
  }
  {
    auto o = std::make_shared<ReceiverOptions>();
    CLI::App* c = add_command(app, 
        "create-receiver",
        "Create a receiver, as the \"Add Receivers\" form does. Its sender is given by exactly one of --from, --sdp, "
        "--manual (with the --sender-* options) or --no-sender.");
    c->add_option("DEVICE", o->device, "The device")->required();
    c->add_option("--label", o->form.label, "Label of the new receiver")->required();
    // The sending device and sender are resolved only in run_create_receiver.
    c->add_option("--from", o->from, "A sender of another device: DEVICE:LABEL (or DEVICE:UUID)");
    c->add_option("--sdp", o->sdp, "Read the sender from an SDP file, or from stdin with -")->type_name("FILE|-");
    c->add_flag("--manual", o->manual, "Describe the sender with the --sender-* options");
    c->add_flag("--no-sender", o->no_sender, "Create the receiver without a sender");
    c->add_option("--width", o->form.width, "Channel width")->check(CLI::Range(1, 1024))->capture_default_str();
    c->add_option("--start-port", o->form.start_port,
                  "First output port (needed by all types but Tolva-X Core, Zephon Core, Selka2 IP Gateway and "
                  "Voxa Panel)");
    c->add_option("--link-offset", o->form.link_offset,
                  "Link offset (default: from the device's packet time, 2000 on a Zephon Core)");
    c->add_option("--nics", o->form.nic_choice, "NIC pair, such as 2/3 (Zephon Core and Plexo I/O)")
        ->check(CLI::IsMember(std::vector<std::string>(new_stream::nic_choices.begin(), new_stream::nic_choices.end())));
    c->add_flag("--ssm", o->form.ssm, "Source-specific multicast (sent only to devices that support it)");
    c->add_option("--sender-ip1", o->form.manual.addr1, "Manual sender: transport address 1");
    c->add_option("--sender-ip2", o->form.manual.addr2, "Manual sender: transport address 2");
    c->add_option("--sender-udp1", o->form.manual.udp1, "Manual sender: UDP port 1");
    c->add_option("--sender-udp2", o->form.manual.udp2, "Manual sender: UDP port 2");
    c->add_option("--sender-width", o->form.manual.width, "Manual sender: channel width");
    c->add_option("--sender-codec", o->form.manual.codec, "Manual sender: codec")
        ->check(CLI::IsMember({"L16", "L24", "Morvek32"}))
        ->capture_default_str();
    // Left empty when not given; the receiver code then picks 125 or the device's packet time.
    c->add_option("--sender-ptime", o->form.manual.ptime,
                  "Manual sender: packet time (default 125 on Zephon Core and Plexo I/O, else the device's)")
        ->check(CLI::IsMember({"125", "250", "1000"}));
    c->add_option("--sender-samplerate", o->form.manual.samplerate, "Manual sender: sample rate")
        ->check(CLI::IsMember({"44100", "48000", "88200", "96000"}))
        ->capture_default_str();
    c->callback([&g, &run, o] { run = [&g, o] { return run_create_receiver(g, *o); }; });
  }
  {
    auto device = std::make_shared<std::string>();
    auto stream = std::make_shared<std::string>();
    auto parameter = std::make_shared<std::string>();
    auto value = std::make_shared<std::string>();
    auto direction = std::make_shared<std::optional<std::string>>();
    CLI::App* u = add_command(app, 
        "update",
        "Change one parameter of a stream. Senders: Label, Primary Transport IP, Secondary Transport IP, Transport "
        "IPs (both), Primary UDP Port, Secondary UDP Port, Codec, Packet Time, DSCP, TTL. Receivers: Label, Link "
        "Offset. Names are matched regardless of letter case.");
    u->add_option("DEVICE", *device, "The device")->required();
    u->add_option("STREAM", *stream, "The stream's UUID or label")->required();
    u->add_option("PARAMETER", *parameter, "The parameter")->required();
    u->add_option("VALUE", *value, "The new value")->required();
    direction_option(u, direction);
    // run_update receives the parameter exactly as typed and lower-cases its own copy for
    // matching.
    u->callback([&g, &run, device, stream, parameter, value, direction] {
      run = [&g, device, stream, parameter, value, direction] {
        return run_update(g, *device, *stream, *parameter, *value, *direction);
      };
    });
  }
  {
    auto device = std::make_shared<std::string>();
    auto streams = std::make_shared<std::vector<std::string>>();
    auto direction = std::make_shared<std::optional<std::string>>();
    CLI::App* r = add_command(app, "remove", "Remove streams, with the port records that bear their labels.");
    r->add_option("DEVICE", *device, "The device")->required();
    // Takes one or more names, all resolved before any removal.
    r->add_option("STREAM", *streams, "UUIDs or labels of the streams")->required();
    direction_option(r, direction);
    r->callback([&g, &run, device, streams, direction] {
      run = [&g, device, streams, direction] { return run_remove(g, *device, *streams, *direction); };
    });
  }
  {
    auto device = std::make_shared<std::string>();
    auto direction = std::make_shared<std::string>();
    auto yes = std::make_shared<bool>(false);
    CLI::App* r = add_command(app, 
        "remove-all",
        "Remove every sender or every receiver of a device. Asks for confirmation on a terminal; elsewhere it "
        "needs --yes.");
    r->add_option("DEVICE", *device, "The device")->required();
    // A required positional restricted to the two collections. It is spliced into the device paths
    // read before and after removal.
    r->add_option("DIRECTION", *direction, "senders or receivers")
        ->required()
        ->check(CLI::IsMember({"senders", "receivers"}));
    // Without --yes, confirm_or_refuse decides whether to ask or refuse.
    r->add_flag("--yes,-y", *yes, "Do not ask for confirmation");
    r->callback([&g, &run, device, direction, yes] {
      run = [&g, device, direction, yes] { return run_remove_all(g, *device, *direction, *yes); };
    });
  }
}

}  // namespace orvo_cli
