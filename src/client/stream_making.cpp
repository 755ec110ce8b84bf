/*
 * Turns a wanted sender or receiver into one creation call on the device. create_sender and
 * create_receiver first read the direction's existing streams to refuse a taken label. They then
 * fill in the defaults the device type needs (port lists, NIC pairs, packet time, link offset) and
 * run the same value checks that check_new_sender and check_new_receiver offer on their own, all
 * before the record is sent. A refusal before sending is a UsageError. The creation call's own
 * failures become a CreateOutcome through outcome_of or not_created, except where a catch clause
 * rethrows.
 */
#include "client/stream_making.h"

#include "api/sdp_reading.h"
#include "api/settings_text.h"
#include "api/stream_layout.h"

namespace device_ops {
namespace {

// A type that takes a NIC choice accepts both options; for any other type, either one is a usage
// error. Callers pass false for an option that a preset's recorded values override, so presets are
// not refused here.
void check_choice_options(const std::optional<std::string>& type, bool nic_given, bool ptime_given) {
  if (om::takes_nic_choice(type)) return;
  if (nic_given) throw UsageError("--nics applies only to a Zephon Core or a Plexo I/O");
  if (ptime_given) throw UsageError("--packet-time applies only to a Zephon Core or a Plexo I/O");
}

// The chosen pair, or new_stream::nic_choice when none was given, must be one of those
// om::nic_choices lists for the type; an unset type reads as "device of no type" in the message.
std::string nic_choice_for(const std::optional<std::string>& type, const std::optional<std::string>& choice) {
  const std::string c = choice.value_or(std::string(new_stream::nic_choice));
  for (const std::string& offered : om::nic_choices(type)) {
    if (offered == c) return c;
  }
  throw UsageError("the NIC pair " + c + " is not offered on a " + type.value_or("device of no type"));
}

// A preset's ports win outright. Otherwise a type whose sender ports are numbered needs a starting
// port, and every other type gets om::sender_port_list with 0 as the start.
std::vector<long long> sender_ports(const NewSender& wanted, const std::optional<std::string>& type) {
  if (wanted.ports) return *wanted.ports;
  if (om::sender_ports_numbered(type) && !wanted.start_port) {
    throw UsageError("a " + type.value_or("device of no type") + " needs --start-port");
  }
  return om::sender_port_list(type, wanted.width, wanted.start_port.value_or(0));
}

// Same rule as sender_ports, but each entry is itself a list of ports, as receivers take them.
std::vector<std::vector<long long>> receiver_ports(const NewReceiver& wanted, const std::optional<std::string>& type) {
  if (wanted.ports) return *wanted.ports;
  if (om::receiver_ports_numbered(type) && !wanted.start_port) {
    throw UsageError("a " + type.value_or("device of no type") + " needs --start-port");
  }
  return om::receiver_port_list(type, wanted.width, wanted.start_port.value_or(0));
}

// An outcome with nothing sent to point at: created stays false, and path, status and uuid stay
// empty.
CreateOutcome not_created(const std::string& message) {
  CreateOutcome o;
  o.message = message;
  return o;
}

// A collection that could not be read (nullopt) counts as no label taken.
bool label_taken(const std::optional<om::LabelMap>& map, const std::string& label) {
  return map && map->count(label) != 0;
}

// The outcome of a creation call: created, or refused with the PUT's path and status.
CreateOutcome outcome_of(const std::string& message, const std::string& created_head, const om::CreationTrace& t) {
  CreateOutcome o;
  // Created only when the message begins with created_head; rfind from position 0 is a prefix
  // test.
  o.created = message.rfind(created_head, 0) == 0;
  o.message = message;
  o.path = t.path;
  o.status = t.status;
  // The text after the last '/' of the PUT's path. A path with no '/' gives the whole path (npos +
  // 1 wraps to 0), and an empty path gives an empty uuid.
  o.uuid = t.path.substr(t.path.rfind('/') + 1);
  // A refusal that has a PUT path is reworded to name it. Path /x/abc with status 409 gives "the
  // device refused the record: PUT /x/abc answered with status 409: " followed by the message;
  // status 0 gives " got no answer" instead.
  if (!o.created && !t.path.empty()) {
    o.message = "the device refused the record: PUT " + t.path +
                (t.status != 0 ? " answered with status " + std::to_string(t.status) : std::string(" got no answer")) +
                ": " + message;
  }
  return o;
}

}  // namespace

// Each check stops at the first value outside its rule, so the order decides which complaint the
// user sees.
void check_new_sender(const NewSender& wanted, const DeviceFacts& facts, const std::string& what) {
  const std::optional<std::string>& type = facts.type;
  check_label_text(wanted.label, what + " label");
  check_address(wanted.transport_ip, what + " primary transport IP");
  check_address(wanted.sec_transport_ip, what + " secondary transport IP");
  check_udp_port(wanted.udp_port, what + " primary UDP port");
  check_udp_port(wanted.sec_udp_port, what + " secondary UDP port");
  check_codec(wanted.codec, facts, what + " codec");
  // The width is checked only without preset ports, because a preset's list fixes the channel
  // count itself.
  if (!wanted.ports) check_width(wanted.width, facts, what + " channel width");
  // The checks of every new stream: label, width and ports (one a channel).
  value_checks::NewStream stream{"senders", wanted.label, std::nullopt, {}, std::nullopt};
  if (!wanted.ports) stream.width = wanted.width;
  // Each sender port becomes its own one-port entry, so the entry count that new_stream compares
  // with the channel limit is the channel count. sender_ports also refuses a missing starting port
  // here.
  for (long long p : sender_ports(wanted, type)) stream.ports.push_back({p});
  ensure(value_checks::new_stream(stream, facts, what));
  check_dscp(wanted.dscp, what + " DSCP");
  check_ttl(wanted.ttl, what + " TTL");
  check_payload_type(wanted.payload_type, what + " payload type");
  // A preset's 0 stands for the device's own packet time and goes out as recorded.
  if (wanted.packet_time && om::takes_nic_choice(type) && !(wanted.ports && *wanted.packet_time == 0)) {
    // Checked only when a packet time was given and the type chooses one; a preset's 0 is skipped.
    check_packet_time(*wanted.packet_time, facts, what + " packet time");
  }
}

// Receivers pass their link offset to new_stream, so an unset offset skips that check;
// create_receiver fills it in before calling here.
void check_new_receiver(const NewReceiver& wanted, const DeviceFacts& facts, const std::string& what) {
  check_label_text(wanted.label, what + " label");
  if (!wanted.ports) check_width(wanted.width, facts, what + " channel width");
  // The checks of every new stream: label, width, ports and link offset.
  value_checks::NewStream stream{"receivers", wanted.label, std::nullopt, receiver_ports(wanted, facts.type),
                                 wanted.link_offset};
  if (!wanted.ports) stream.width = wanted.width;
  ensure(value_checks::new_stream(stream, facts, what));
  if (wanted.source == ReceiverSource::manual) {
    const ManualSender& m = wanted.manual;
    // Every empty field of the manual sender is collected, so one error lists them all. For
    // example, an empty addr2 and width give "the manual sender lacks --sender-ip2,
    // --sender-width".
    std::string missing;
    for (const auto& [value, option] : {std::pair{&m.addr1, "--sender-ip1"}, std::pair{&m.addr2, "--sender-ip2"},
                                        std::pair{&m.udp1, "--sender-udp1"}, std::pair{&m.udp2, "--sender-udp2"},
                                        std::pair{&m.width, "--sender-width"}}) {
      if (value->empty()) missing += std::string(missing.empty() ? "" : ", ") + option;
    }
    if (!missing.empty()) throw UsageError(what + ": the manual sender lacks " + missing);
    check_address(m.addr1, what + " sender transport IP 1");
    check_address(m.addr2, what + " sender transport IP 2");
    // Ports run 1 to 65535, width 1 to 1024 and sample rate 1 to 1000000. An empty packet time is
    // left unchecked, and the manual codec is not checked here.
    whole_in_range(m.udp1, 1, 65535, what + " sender UDP port 1");
    whole_in_range(m.udp2, 1, 65535, what + " sender UDP port 2");
    whole_in_range(m.width, 1, 1024, what + " sender channel width");
    if (!m.ptime.empty()) whole_in_range(m.ptime, 1, 1000000, what + " sender packet time");
    whole_in_range(m.samplerate, 1, 1000000, what + " sender sample rate");
  }
  if (wanted.source == ReceiverSource::sdp) {
    try {
      // The SDP is parsed only to refuse an unreadable one before anything is sent; the parse
      // result is dropped and the text goes out as given.
      om::read_sdp(wanted.sdp);
    } catch (const om::SdpUnreadable& e) {
      throw UsageError(what + ": " + e.what());
    }
  }
}

// The label is checked against the device's existing senders before the value checks, so a taken
// label is reported even when other values are wrong too. Both come before the creation call.
CreateOutcome create_sender(const Device& d, om::HttpSession& s, const NewSender& wanted, const DeviceFacts& facts,
                            int port, const std::optional<std::string>& keep_uuid) {
  const std::optional<std::string>& type = facts.type;
  // A NIC choice counts only without preset NICs, and a packet time only without preset ports.
  check_choice_options(type, wanted.nic_choice.has_value() && !wanted.nics, wanted.packet_time.has_value() && !wanted.ports);

  // Existing sender labels; a collection that cannot be read as a label map leaves nullopt, and
  // then no label counts as taken.
  std::optional<om::LabelMap> senders = om::label_map_from_collection(get_document(d, s, "/morvek/senders", port));
  if (auto refusal = om::sender_label_refusal(wanted.label, label_taken(senders, wanted.label))) {
    throw UsageError(*refusal + " on " + d.shown());
  }
  check_new_sender(wanted, facts, "the sender's");

  om::SourceParams params;
  params.label = wanted.label;
  params.transport_ip = wanted.transport_ip;
  params.sec_transport_ip = wanted.sec_transport_ip;
  params.udp_port = wanted.udp_port;
  params.sec_udp_port = wanted.sec_udp_port;
  params.codec = wanted.codec;
  params.channels = wanted.channels;
  params.ports = sender_ports(wanted, type);
  // Preset NICs go as recorded. Otherwise om::sender_nics derives them from the type and the
  // chosen pair, or from an empty choice for types that have none.
  params.nics = wanted.nics ? *wanted.nics
                          : om::sender_nics(type, om::takes_nic_choice(type) ? nic_choice_for(type, wanted.nic_choice)
                                                                              : std::string());
  params.dscp = wanted.dscp;
  params.ttl = wanted.ttl;
  params.ptype = wanted.payload_type;
  // Only the types that choose a packet time per sender pass one; the others send the
  // device's own (or 0 on the models whose records carry a packet time of their own).
  if (om::takes_nic_choice(type) || wanted.ports) params.ptime = wanted.packet_time.value_or(new_stream::packet_time);

  // trace carries keep_uuid in and the PUT's path and status out. outcome_of reads them even when
  // an exception ends the call.
  om::CreationTrace trace;
  trace.stream_uuid = keep_uuid;
  try {
    return outcome_of(om::orvo_create_source(d.address, s, params, port, &trace), "Source stream created: ", trace);
  } catch (const om::TransportError& e) {
    // Transport failures of kind other propagate; every other kind becomes an outcome with nothing
    // created.
    if (e.kind() == om::TransportError::Kind::other) throw;
    return not_created("Error creating sender! (" + std::string(e.what()) + ")");
  } catch (const om::ReplyShapeError& e) {
    // A reply of the wrong shape with no status recorded propagates. With a status it becomes a
    // refusal naming the PUT, since "Error (" never matches the created head.
    if (trace.status == 0) throw;
    return outcome_of("Error (" + std::string(e.what()) + ")", "Source stream created: ", trace);
  }
}

// Order: the same-device check, the label check, the port and NIC lists, defaults for the link
// offset and the manual packet time, the value checks on the filled copy, then either the SDP
// creation call or the general one, whose sender fields depend on the source.
CreateOutcome create_receiver(const Device& d, om::HttpSession& s, const NewReceiver& wanted, const DeviceFacts& facts,
                              int port) {
  const std::optional<std::string>& type = facts.type;
  // Receivers have no packet-time option, so only the NIC choice is vetted.
  check_choice_options(type, wanted.nic_choice.has_value() && !wanted.nics, false);

  // Only a reference read live can point back at this device; a preset's recorded reference is
  // taken as given.
  if (wanted.source == ReceiverSource::reference && !wanted.recorded_reference &&
      wanted.sending_address == d.address) {
    throw UsageError("Cannot use a source from the same device! (" + d.shown() + ")");
  }
  std::optional<om::LabelMap> receivers =
      om::label_map_from_collection(get_document(d, s, "/morvek/receivers", port));
  if (label_taken(receivers, wanted.label)) {
    throw UsageError("The receiver '" + wanted.label + "' already exists on " + d.shown());
  }

  std::vector<std::vector<long long>> ports = receiver_ports(wanted, type);
  std::vector<long long> nics =
      wanted.nics ? *wanted.nics
                : om::receiver_nics(type, om::takes_nic_choice(type) ? nic_choice_for(type, wanted.nic_choice)
                                                                      : std::string());

  // The link offset the form holds after a connection: 2000 on a Zephon Core, else the
  // default for the device's packet time.
  NewReceiver checked = wanted;
  // The hardware record is read only when a default needs it. The text of its first setting stands
  // as the device's packet time.
  std::string packet_time;
  if (!wanted.link_offset || (wanted.source == ReceiverSource::manual && wanted.manual.ptime.empty())) {
    packet_time = om::setting_text(om::hardware_settings_list(get_document(d, s, "/morvek/hardware", port)), 0,
                                   "hardware settings");
  }
  if (!checked.link_offset) {
    // An unset type never equals "Zephon Core", so it takes the default derived from the packet
    // time.
    checked.link_offset = type == "Zephon Core" ? 2000 : om::parse_whole_number(om::default_link_offset(packet_time));
  }
  if (checked.source == ReceiverSource::manual && checked.manual.ptime.empty()) {
    // A manual sender with no packet time gets new_stream::packet_time on types that choose one,
    // and otherwise the device's own.
    checked.manual.ptime = om::takes_nic_choice(type) ? std::to_string(new_stream::packet_time) : packet_time;
  }
  // The checks run on the filled copy, so defaulted values meet the same rules as given ones. The
  // creation below still reads wanted for everything except the link offset and the manual sender.
  check_new_receiver(checked, facts, "the receiver's");
  const long long linkoffset = *checked.link_offset;

  om::CreationTrace trace;
  // The SDP branch always returns or throws here. Only a reply-shape error with a recorded status
  // is turned into an outcome; other exceptions propagate.
  if (wanted.source == ReceiverSource::sdp) {
    om::DestinationSdpParams p;
    p.label = wanted.label;
    p.ports = ports;
    p.nics = nics;
    p.src_sdp = wanted.sdp;
    p.linkoffset = linkoffset;
    p.ssm = wanted.ssm;
    if (wanted.samplerate) p.samplerate = *wanted.samplerate;
    try {
      return outcome_of(om::orvo_create_destination_sdp(d.address, s, p, port, &trace),
                        "Destination stream created: ", trace);
    } catch (const om::ReplyShapeError& e) {
      if (trace.status == 0) throw;
      return outcome_of("Error (" + std::string(e.what()) + ")", "Destination stream created: ", trace);
    }
  }

  om::DestinationParams p;
  p.label = wanted.label;
  p.ports = ports;
  p.nics = nics;
  p.linkoffset = linkoffset;
  p.ssm = wanted.ssm;
  if (wanted.samplerate) p.samplerate = *wanted.samplerate;
  const std::string receiver_failed = "Error creating receiver, please check sender info is correct";
  switch (wanted.source) {
    case ReceiverSource::reference:
      p.orvo_source = true;
      if (wanted.recorded_reference) {
        p.protocol = wanted.protocol;
        p.sender_hostname = wanted.recorded_hostname;
        p.sender_uid = wanted.sender_uid;
      } else {
        p.protocol = "morvek_hca";
        try {
          // The sending device's host name is read with the same session and port as this device.
          p.sender_hostname = om::get_hostname(wanted.sending_address, s, port);
        } catch (const om::TransportError& e) {
          if (e.kind() == om::TransportError::Kind::other) throw;
          // Any kind other than other means the sending device was not reached, and nothing is
          // created on this device.
          return not_created("Could not connect to sending device " + wanted.sending_address);
        }
        p.sender_uid = wanted.sender_uid;
      }
      break;
    case ReceiverSource::manual: {
      p.orvo_source = false;
      const ManualSender& m = checked.manual;
      p.sender_transportip1 = m.addr1;
      p.sender_transportip2 = m.addr2;
      // These texts come from the checked copy and passed its range checks above; ptime is the
      // filled-in value.
      p.sender_udp1 = om::parse_whole_number(m.udp1);
      p.sender_udp2 = om::parse_whole_number(m.udp2);
      p.sender_width = om::parse_whole_number(m.width);
      p.sender_codec = m.codec;
      p.sender_ptime = om::parse_whole_number(m.ptime);
      p.sender_samplerate = om::parse_whole_number(m.samplerate);
      break;
    }
    case ReceiverSource::none:
    // sdp never reaches this switch, because its branch above always returns or throws.
    case ReceiverSource::sdp:
      p.protocol = "morvek_hca";
      p.no_sender = true;
      break;
  }
  try {
    return outcome_of(om::orvo_create_destination(d.address, s, p, port, &trace), "Destination stream created: ",
                      trace);
  } catch (const om::NotJsonError&) {
    // A non-JSON answer whose status accepted rejects is reported as the device's refusal, with
    // the PUT path and status. With no status or an accepted one, only the general message comes
    // back, without path or status.
    if (trace.status != 0 && !accepted(trace.status)) {
      return outcome_of(receiver_failed + " (an answer that is not JSON)", "Destination stream created: ", trace);
    }
    return not_created(receiver_failed);
  } catch (const om::ReplyShapeError& e) {
    if (trace.status == 0) throw;
    return outcome_of("Error (" + std::string(e.what()) + ")", "Destination stream created: ", trace);
  }
}

}  // namespace device_ops
