/*
 * Builds and sends the requests that make a new sender or receiver on a device from the options a
 * command gathered. Each path first reads the device type. The type decides whether the NIC-pair
 * and packet-time options are allowed, and which port and NIC lists are derived when none are
 * given explicitly. A sender is refused when its label is taken. A receiver takes its sender from
 * a reference, a manual description, an SDP text or nothing. A device reply counts as success only
 * when it begins with the expected "created" text.
 */
#include "cli/stream_making.h"

#include "api/settings_text.h"
#include "api/stream_layout.h"

namespace orvo_cli {
namespace {

// Types that take a NIC choice accept both options; for any other type, giving either one is a
// usage error.
void check_choice_options(const std::optional<std::string>& type, bool nic_given, bool ptime_given) {
  if (om::takes_nic_choice(type)) return;
  if (nic_given) throw UsageError("--nics applies only to a Zephon Core or a Plexo I/O");
  if (ptime_given) throw UsageError("--packet-time applies only to a Zephon Core or a Plexo I/O");
}

// With no choice the pair "0/1" is used. It must match, as exact text, a pair that om::nic_choices
// lists for the type.
std::string nic_choice_for(const std::optional<std::string>& type, const std::optional<std::string>& choice) {
  const std::string c = choice.value_or("0/1");
  for (const std::string& offered : om::nic_choices(type)) {
    if (offered == c) return c;
  }
  throw UsageError("the NIC pair " + c + " is not offered on a " + type.value_or("device of no type"));
}

}  // namespace

CreateOutcome create_sender(const Device& d, om::HttpSession& s, const NewSender& wanted, int port) {
  const std::optional<std::string> type = read_type(d, s, port);
  // Each flag counts as given only when no explicit list overrides it, so an explicit NIC list or
  // port list silences the check.
  check_choice_options(type, wanted.nic_choice.has_value() && !wanted.nics, wanted.packet_time.has_value() && !wanted.ports);

  std::optional<om::LabelMap> senders = om::get_sender_uuids(d.address, s, port);
  // A sender list that cannot be read counts as having no such label. A refusal returns a failed
  // outcome before any creation request is made.
  if (auto refusal = om::sender_label_refusal(wanted.label, senders && senders->count(wanted.label) != 0)) {
    return {false, *refusal};
  }

  om::SourceParams params;
  params.label = wanted.label;
  params.transport_ip = wanted.transport_ip;
  params.sec_transport_ip = wanted.sec_transport_ip;
  params.udp_port = wanted.udp_port;
  params.sec_udp_port = wanted.sec_udp_port;
  params.codec = wanted.codec;
  params.channels = wanted.channels;
  if (wanted.ports) {
    params.ports = *wanted.ports;
  } else {
    // Only types with numbered ports need a start port; for the others, the 0 from value_or is
    // what sender_port_list receives.
    if (om::sender_ports_numbered(type) && !wanted.start_port) {
      throw UsageError("a " + type.value_or("device of no type") + " needs --start-port");
    }
    params.ports = om::sender_port_list(type, wanted.width, wanted.start_port.value_or(0));
  }
  // An explicit NIC list is sent as given. Otherwise the type's NICs are derived, from the chosen
  // pair on NIC-choice types and from an empty pair text elsewhere.
  params.nics = wanted.nics ? *wanted.nics
                          : om::sender_nics(type, om::takes_nic_choice(type) ? nic_choice_for(type, wanted.nic_choice)
                                                                              : std::string());
  params.dscp = wanted.dscp;
  params.ttl = wanted.ttl;
  params.ptype = wanted.payload_type;
  // Only the types that choose a packet time per sender pass one; the others send the
  // device's own (or 0 on the models whose records carry a packet time of their own).
  if (om::takes_nic_choice(type) || wanted.ports) params.ptime = wanted.packet_time.value_or(125);

  // rfind at position 0 is a prefix test. A transport error of kind other is rethrown; any other
  // kind becomes a failed outcome carrying its text.
  try {
    std::string message = om::orvo_create_source(d.address, s, params, port);
    return {message.rfind("Source stream created: ", 0) == 0, message};
  } catch (const om::TransportError& e) {
    if (e.kind() == om::TransportError::Kind::other) throw;
    return {false, "Error creating sender! (" + std::string(e.what()) + ")"};
  }
}

CreateOutcome create_receiver(const Device& d, om::HttpSession& s, const NewReceiver& wanted, int port) {
  const std::optional<std::string> type = read_type(d, s, port);
  check_choice_options(type, wanted.nic_choice.has_value() && !wanted.nics, false);

  std::vector<std::vector<long long>> ports;
  if (wanted.ports) {
    ports = *wanted.ports;
  } else {
    if (om::receiver_ports_numbered(type) && !wanted.start_port) {
      throw UsageError("a " + type.value_or("device of no type") + " needs --start-port");
    }
    ports = om::receiver_port_list(type, wanted.width, wanted.start_port.value_or(0));
  }
  std::vector<long long> nics =
      wanted.nics ? *wanted.nics
                : om::receiver_nics(type, om::takes_nic_choice(type) ? nic_choice_for(type, wanted.nic_choice)
                                                                      : std::string());

  // The link offset the form holds after a connection: 2000 on a Zephon Core, else the
  // default for the device's packet time.
  long long linkoffset = 0;
  std::string packet_time;
  // The hardware text is fetched only when it is used: to derive a default link offset, or as the
  // manual sender's packet time when none was typed.
  if (!wanted.link_offset || (wanted.source == ReceiverSource::manual && wanted.manual.ptime.empty())) {
    packet_time = om::get_hardware_setting_text(d.address, s, 0, port);
  }
  if (wanted.link_offset) {
    linkoffset = *wanted.link_offset;
  } else {
    linkoffset = type == "Zephon Core" ? 2000 : om::parse_whole_number(om::default_link_offset(packet_time));
  }

  // Only a live reference is compared; a recorded one carries its own hostname.
  if (wanted.source == ReceiverSource::reference && !wanted.recorded_reference) {
    if (wanted.sending_address == d.address) return {false, "Cannot use a source from the same device!"};
  }

  // An SDP source uses its own endpoint and parameter type and returns here, so the switch below
  // never meets it.
  if (wanted.source == ReceiverSource::sdp) {
    om::DestinationSdpParams p;
    p.label = wanted.label;
    p.ports = ports;
    p.nics = nics;
    p.src_sdp = wanted.sdp;
    p.linkoffset = linkoffset;
    p.ssm = wanted.ssm;
    if (wanted.samplerate) p.samplerate = *wanted.samplerate;
    std::string message = om::orvo_create_destination_sdp(d.address, s, p, port);
    return {message.rfind("Destination stream created: ", 0) == 0, message};
  }

  om::DestinationParams p;
  p.label = wanted.label;
  p.ports = ports;
  p.nics = nics;
  p.linkoffset = linkoffset;
  p.ssm = wanted.ssm;
  if (wanted.samplerate) p.samplerate = *wanted.samplerate;
  // Shared by a manual field that fails to parse and a reply that is not JSON.
  const std::string receiver_failed = "Error creating receiver, please check sender info is correct";
  switch (wanted.source) {
    case ReceiverSource::reference:
      p.orvo_source = true;
      if (wanted.recorded_reference) {
        p.protocol = wanted.protocol;
        p.sender_hostname = wanted.recorded_hostname;
        p.sender_uid = wanted.sender_uid;
      } else {
        // A live reference asks the sending device for its hostname; being unable to reach it
        // becomes a failed outcome naming the address.
        p.protocol = "morvek_hca";
        try {
          p.sender_hostname = om::get_hostname(wanted.sending_address, s, port);
        } catch (const om::TransportError& e) {
          if (e.kind() == om::TransportError::Kind::other) throw;
          return {false, "Could not connect to sending device " + wanted.sending_address};
        }
        p.sender_uid = wanted.sender_uid;
      }
      break;
    case ReceiverSource::manual:
      p.orvo_source = false;
      // Any parse failure, such as a UDP port typed as "abc", yields the generic receiver failure.
      try {
        const ManualSender& m = wanted.manual;
        p.sender_transportip1 = m.addr1;
        p.sender_transportip2 = m.addr2;
        p.sender_udp1 = om::parse_whole_number(m.udp1);
        p.sender_udp2 = om::parse_whole_number(m.udp2);
        p.sender_width = om::parse_whole_number(m.width);
        p.sender_codec = m.codec;
        std::string ptime = m.ptime;
        // This fallback relies on the hardware text fetched above, whose condition covers exactly
        // this case.
        if (ptime.empty()) ptime = om::takes_nic_choice(type) ? "125" : packet_time;
        p.sender_ptime = om::parse_whole_number(ptime);
        p.sender_samplerate = om::parse_whole_number(m.samplerate);
      } catch (const std::exception&) {
        return {false, receiver_failed};
      }
      break;
    case ReceiverSource::none:
    // Listed so that every enumerator is handled; only none reaches this point.
    case ReceiverSource::sdp:
      p.protocol = "morvek_hca";
      p.no_sender = true;
      break;
  }
  try {
    std::string message = om::orvo_create_destination(d.address, s, p, port);
    return {message.rfind("Destination stream created: ", 0) == 0, message};
  } catch (const om::NotJsonError&) {
    return {false, receiver_failed};
  }
}

}  // namespace orvo_cli
