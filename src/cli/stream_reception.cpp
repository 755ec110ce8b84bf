/*
 * Finds the stream a receiving command works on, either from an SDP file or from a named sender's
 * record on a device. It also lets SIGINT and SIGTERM end a reception by setting a flag that
 * interrupted() reads, rather than ending the program. An InterruptScope installs the handler and
 * restores the earlier ones when it ends.
 */
#include "cli/stream_reception.h"

#include <atomic>

#include "api/orvo_module.h"

namespace orvo_cli {
namespace {

// Written only by the handler and cleared by each InterruptScope.
std::atomic<bool> interrupt_seen{false};

void on_interrupt(int) { interrupt_seen = true; }

}  // namespace

// The inner catch turns an unusable SDP into a UsageError. The outer catch turns an unusable
// device record into a Failure, with a message such as "cannot record this stream: …".
StreamToReceive stream_to_receive(const Globals& g, const std::string& device, const std::string& label,
                                  const std::string& sdp_file, const std::string& verb) {
  StreamToReceive out;
  const std::string cannot = "cannot " + verb + " this stream: ";
  try {
    if (!sdp_file.empty()) {
      try {
        out.source = media::stream_source_from_sdp(read_input(sdp_file), sdp_file);
      } catch (const media::StreamSourceUnusable& e) {
        throw UsageError(cannot + e.what());
      }
    } else {
      Device d = resolve_device(g, device);
      DeviceSession s;
      StreamRef ref = find_stream(d, s, label, std::string("senders"), g.port);
      Value record = get_document(d, s, "/morvek/senders/" + om::path_segment(ref.uuid), g.port);
      // A sender at packet time 0 sends at its device's: the hardware record says which.
      long long device_us = 0;
      if (media::sends_at_device_packet_time(record)) {
        device_us = media::device_packet_time_us(get_document(d, s, "/morvek/hardware", g.port));
      }
      out.source = media::stream_source_from_record(record, device_us);
      if (out.source.label.empty()) out.source.label = ref.label;
      // Only the device path sets device and uuid; an SDP source leaves them empty.
      out.device = d;
      out.uuid = ref.uuid;
    }
  } catch (const media::StreamSourceUnusable& e) {
    throw Failure(cannot + e.what());
  }
  return out;
}

// Clearing the flag first keeps an interrupt from an earlier scope from ending this one. sa_flags
// stays zero, so SA_RESTART is not set.
InterruptScope::InterruptScope() {
  interrupt_seen = false;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &previous_int_);
  ::sigaction(SIGTERM, &action, &previous_term_);
}

// Restores the saved actions, so a later signal gets its earlier disposition again.
InterruptScope::~InterruptScope() {
  ::sigaction(SIGINT, &previous_int_, nullptr);
  ::sigaction(SIGTERM, &previous_term_, nullptr);
}

bool interrupted() { return interrupt_seen; }

}  // namespace orvo_cli
