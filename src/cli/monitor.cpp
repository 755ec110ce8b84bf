// `orvo monitor`: receives a stream's RTP on both its paths for some seconds, prints a
// line per second and path, and at the end the totals and every channel's level. The
// exit status says whether both paths received everything.
#include "cli/monitor.h"

#include <CLI/CLI.hpp>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "cli/stream_reception.h"
#include "client/monitor_text.h"
#include "media/stream_diagnosis.h"
#include "media/stream_monitor.h"

namespace orvo_cli {
namespace {

struct MonitorOptions {
  std::string device;
  std::string label;
  std::string sdp_file;
  double seconds = 5;
  std::string interface;
};

using monitor_text::fixed;
using monitor_text::level_text;
using monitor_text::us_text;

// Both infinities map to JSON null, since JSON has no number for them; finite levels are rounded
// to hundredths, so -12.3456 becomes round(-1234.56) / 100 = -12.35.
Value level_value(double dbfs) { return std::isinf(dbfs) ? Value(nullptr) : Value(std::round(dbfs * 100) / 100); }

// Index 0 is the primary path and any other index is the secondary one.
const char* path_word(std::size_t i) { return i == 0 ? "primary" : "secondary"; }

// Every loop over paths stops at this count, so paths[1] is never read for a single-path stream.
std::size_t path_count(const media::MonitorSnapshot& s) { return s.single_path ? 1 : 2; }

// Why a path fails the run, "primary: 93 packets lost; ..."; empty when it received
// packets, lost none, and everything that arrived was this stream.
std::string path_failure(const media::MonitorSnapshot& s, std::size_t i) {
  // Reasons are gathered in a fixed order and joined with ", " after the path's name, e.g.
  // "primary: 93 packets lost, 2 datagrams not RTP".
  const media::PathSnapshot& p = s.paths[i];
  const media::PathFigures& x = p.figures;
  std::vector<std::string> why;
  // No datagram at all and datagrams with none of this stream are two separate reasons; only one
  // of them can apply.
  if (x.datagrams == 0) why.push_back("nothing received");
  else if (x.received == 0) why.push_back("no packet of this stream received");
  if (x.lost > 0) why.push_back(std::to_string(x.lost) + (x.lost == 1 ? " packet lost" : " packets lost"));
  // Malformed datagrams only count as a reason when some packets of the stream did arrive;
  // otherwise the "no packet" reason already covers them.
  if (x.malformed > 0 && x.received > 0) {
    why.push_back(std::to_string(x.malformed) + (x.malformed == 1 ? " datagram" : " datagrams") + " not RTP");
  }
  if (x.wrong_payload_type > 0) {
    why.push_back(std::to_string(x.wrong_payload_type) + " of payload type " + std::to_string(x.payload_type) +
                  ", not " + std::to_string(x.expected_payload_type));
  }
  // The expected size is the RTP header plus the expected payload, so a 12-byte header and a
  // 288-byte payload give "not 300".
  if (x.wrong_size > 0) {
    why.push_back(std::to_string(x.wrong_size) + " of " + std::to_string(x.wrong_size_bytes) + " bytes, not " +
                  std::to_string(x.wrong_size_header + x.expected_payload_bytes));
  }
  // An empty result is how callers tell that the path passed.
  if (why.empty()) return {};
  std::string out = std::string(path_word(i)) + ": ";
  for (std::size_t k = 0; k < why.size(); ++k) out += (k ? ", " : "") + why[k];
  return out;
}

// Every path's failure, "; " between them; empty when the run succeeded.
std::string run_failure(const media::MonitorSnapshot& s) {
  std::string out;
  // Failing paths are joined with "; ", e.g. "primary: nothing received; secondary: 3 packets
  // lost", and paths that passed add nothing.
  for (std::size_t i = 0; i < path_count(s); ++i) {
    const std::string why = path_failure(s, i);
    if (!why.empty()) out += (out.empty() ? "" : "; ") + why;
  }
  return out;
}

// `device` and `uuid` are set when the sender was named on a device (not by an SDP file).
Value document(const media::StreamSource& source, const media::MonitorInterface& interface,
               const media::MonitorSnapshot& s, const std::optional<Device>& device, const std::string& uuid,
               const std::string& failure) {
  // The --json result; "ok" is true exactly when `failure` is empty, and "error" is present only
  // when it is not.
  Value doc = Value::object();
  doc["ok"] = failure.empty();
  if (!failure.empty()) doc["error"] = failure;
  if (device) doc["device"] = device->json();
  // An empty uuid (a stream taken from an SDP file) becomes null, not an empty string.
  doc["uuid"] = uuid.empty() ? Value(nullptr) : Value(uuid);
  doc["label"] = source.label;
  doc["interface"] = Value{{"name", interface.name}, {"address", interface.address}, {"origin", interface.origin}};
  // Rounded to milliseconds, so 5.00049 s is written as 5.0.
  doc["seconds"] = std::round(s.running_s * 1000) / 1000;
  const media::StreamFormat& f = source.format;
  // A negative payload type in the format means none is known, and it is written as null.
  doc["format"] = Value{{"codec", media::codec_text(f.codec)},
                        {"channels", f.channels},
                        {"sample_rate", f.sample_rate},
                        {"packet_time_us", f.packet_time_us},
                        {"payload_type", f.payload_type >= 0 ? Value(f.payload_type) : Value(nullptr)}};
  Value paths = Value::array();
  for (std::size_t i = 0; i < path_count(s); ++i) {
    const media::PathSnapshot& p = s.paths[i];
    const media::PathFigures& x = p.figures;
    // Values without meaning are written as null: an empty source, no SSRC seen yet, a negative
    // payload type, or a packet time that is not positive. Jitter is rounded to hundredths of a
    // microsecond and packet time to thousandths.
    paths.push_back(Value{{"path", path_word(i)},
                          {"group", p.path.address},
                          {"port", p.path.port},
                          {"source", p.source.empty() ? Value(nullptr) : Value(p.source)},
                          {"received", x.received},
                          {"lost", x.lost},
                          {"out_of_order", x.out_of_order},
                          {"duplicates", x.duplicates},
                          {"malformed", x.malformed},
                          {"wrong_size", x.wrong_size},
                          {"largest_datagram", x.largest_datagram},
                          {"jitter_us", std::round(x.jitter_us * 100) / 100},
                          {"ssrc", x.has_ssrc ? Value(x.ssrc) : Value(nullptr)},
                          {"ssrc_changes", x.ssrc_changes},
                          {"payload_type", x.payload_type >= 0 ? Value(x.payload_type) : Value(nullptr)},
                          {"wrong_payload_type", x.wrong_payload_type},
                          {"packet_time_us", x.packet_time_us > 0 ? Value(std::round(x.packet_time_us * 1000) / 1000)
                                                                  : Value(nullptr)}});
  }
  doc["paths"] = paths;
  // A single-path stream still has the key, set to null, so readers can rely on its presence.
  if (s.single_path) {
    doc["both_paths"] = nullptr;
  } else {
    const media::DualPathFigures& d = s.dual;
    // Without any pair seen on both paths the offsets mean nothing, so each one is null then;
    // otherwise it is rounded to hundredths.
    auto us = [&](double v) { return d.pairs ? Value(std::round(v * 100) / 100) : Value(nullptr); };
    doc["both_paths"] = Value{{"pairs", d.pairs},
                              {"offset_min_us", us(d.offset_min_us)},
                              {"offset_mean_us", us(d.offset_mean_us)},
                              {"offset_max_us", us(d.offset_max_us)},
                              {"only_primary", d.only_on[0]},
                              {"only_secondary", d.only_on[1]}};
  }
  Value channels = Value::array();
  for (std::size_t c = 0; c < s.channels.size(); ++c) {
    const media::ChannelLevel& l = s.channels[c];
    // Channels are numbered from 1 in the output, the vector index plus one.
    channels.push_back(Value{{"channel", c + 1},
                             {"peak_dbfs", level_value(l.run_peak_dbfs)},
                             {"rms_dbfs", level_value(l.run_rms_dbfs)},
                             {"full_scale", l.run_full_scale}});
  }
  doc["channels"] = channels;
  return doc;
}

// The totals of a path at the last line, for the figures of the second since.
struct LineTotals {
  // One instance per path, kept across the loop by run_monitor and updated by second_line at each
  // line.
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
};

// "3s primary 239.1.1.1:5004  per s: received 1000, lost 0 | total: received 3000, lost 0
// | jitter 2.1 us  offset 3.0 us": what came in the last second, then since the start.
std::string second_line(const media::MonitorSnapshot& s, std::size_t i, LineTotals& before) {
  const media::PathSnapshot& p = s.paths[i];
  const media::PathFigures& x = p.figures;
  // A reset or a new start counts from zero again.
  if (x.received < before.received || x.lost < before.lost) before = {};
  // Per-second figures are the difference to the previous line: totals of 3000 now and 2000 before
  // give "received 1000".
  std::string line = fixed(s.running_s, 0) + "s " + path_word(i) + " " + p.path.address + ":" +
                     std::to_string(p.path.port) + "  per s: received " + std::to_string(x.received - before.received) +
                     ", lost " + std::to_string(x.lost - before.lost) + " | total: received " +
                     std::to_string(x.received) + ", lost " + std::to_string(x.lost) + " | jitter " +
                     us_text(x.jitter_us) + " us";
  // Stored only after the line is built, so the next call measures from this line's totals.
  before = {x.received, x.lost};
  if (!s.single_path) {
    line += "  offset ";
    // Before any pair has been seen on both paths, the offset is shown as "-".
    line += s.dual.pairs ? us_text(s.dual.offset_mean_us) + " us" : "-";
  }
  return line;
}

// The text-mode summary at the end: one line per path, then the both-paths line for dual streams,
// then one line per channel.
std::string totals_text(const media::MonitorSnapshot& s) {
  std::string out = "Totals after " + fixed(s.running_s, 1) + " s:\n";
  for (std::size_t i = 0; i < path_count(s); ++i) {
    const media::PathSnapshot& p = s.paths[i];
    const media::PathFigures& x = p.figures;
    out += std::string("  ") + path_word(i) + " " + p.path.address + ":" + std::to_string(p.path.port) +
           (p.source.empty() ? "" : " from " + p.source) + ": received " + std::to_string(x.received) + ", lost " +
           std::to_string(x.lost) + ", out of order " + std::to_string(x.out_of_order) + ", duplicates " +
           std::to_string(x.duplicates) + ", malformed " + std::to_string(x.malformed) + ", jitter " +
           us_text(x.jitter_us) + " us";
    // The SSRC-change, payload-type and size notes are appended only when their counts are
    // non-zero.
    if (x.ssrc_changes) out += ", SSRC changes " + std::to_string(x.ssrc_changes);
    if (x.wrong_payload_type) {
      out += ", payload type " + std::to_string(x.payload_type) + " (expected " +
             std::to_string(x.expected_payload_type) + ") in " + std::to_string(x.wrong_payload_type) + " packets";
    }
    if (x.wrong_size) {
      out += ", " + std::to_string(x.wrong_size_bytes) + " bytes (expected " +
             std::to_string(x.wrong_size_header + x.expected_payload_bytes) + ") in " + std::to_string(x.wrong_size) +
             " packets";
    }
    out += "\n";
  }
  if (!s.single_path) {
    const media::DualPathFigures& d = s.dual;
    out += "  both paths: " + std::to_string(d.pairs) + " packets on both";
    if (d.pairs) {
      out += ", offset min " + us_text(d.offset_min_us) + " / mean " + us_text(d.offset_mean_us) + " / max " +
             us_text(d.offset_max_us) + " us";
    }
    out += ", on the primary only " + std::to_string(d.only_on[0]) + ", on the secondary only " +
           std::to_string(d.only_on[1]) + "\n";
  }
  for (std::size_t c = 0; c < s.channels.size(); ++c) {
    const media::ChannelLevel& l = s.channels[c];
    out += "  channel " + std::to_string(c + 1) + ": peak " + level_text(l.run_peak_dbfs) + ", RMS " +
           level_text(l.run_rms_dbfs) + (l.run_full_scale ? ", full scale reached" : "") + "\n";
  }
  return out;
}

// The order matters: validate the options, choose the interface, resolve the stream, start
// receiving, then print a line each second until the end or an interrupt, and finally print the
// totals or the JSON document.
int run_monitor(const Globals& g, const MonitorOptions& o) {
  // Exactly one way of naming the stream must be used: DEVICE with LABEL, or --sdp.
  if (!o.sdp_file.empty() && !o.device.empty()) throw UsageError("give either DEVICE and LABEL or --sdp FILE");
  if (o.sdp_file.empty() && (o.device.empty() || o.label.empty())) throw UsageError("give DEVICE and LABEL, or --sdp FILE");
  // Written as a negation so that NaN is rejected as well, because every comparison with NaN is
  // false.
  if (!(o.seconds > 0)) throw UsageError("--seconds must be more than 0");
  media::MonitorInterface interface;
  std::string problem;
  // False means the choice failed and the run stops; true with a problem set is only a warning,
  // printed before receiving starts.
  if (!media::choose_monitor_interface(o.interface, interface, problem)) throw UsageError(problem);
  if (!problem.empty()) print_error(problem);
  StreamToReceive wanted = stream_to_receive(g, o.device, o.label, o.sdp_file, "monitor");
  media::StreamSource& source = wanted.source;
  const std::optional<Device>& device = wanted.device;
  const std::string& uuid = wanted.uuid;
  // When no interface was asked for, the one chosen is the one that suits the primary path's group
  // address.
  if (interface.origin == "system") interface = media::system_interface_for(source.paths[0].address);

  media::StreamMonitor monitor(source, interface);
  std::string error;
  if (!monitor.start(error)) throw Failure("cannot receive the stream: " + error);
  // The suffix names where the interface choice came from, and it is left out for the system's own
  // choice.
  const std::string origin = interface.origin == "system" ? "" : " (from " + interface.origin + ")";
  // The header goes out in text mode only, so that --json prints nothing on stdout but the final
  // document.
  if (!g.json) {
    std::string head = "Monitoring \"" + source.label + "\": primary " + source.paths[0].address + ":" +
                       std::to_string(source.paths[0].port);
    if (!source.single_path()) {
      head += ", secondary " + source.paths[1].address + ":" + std::to_string(source.paths[1].port);
    }
    head += ", " + std::string(media::codec_text(source.format.codec)) + " " + std::to_string(source.format.channels) +
            " ch " + std::to_string(source.format.sample_rate) + " Hz, on interface " + interface.text() + origin;
    print_text(head);
  }

  InterruptScope interrupt_scope;
  const auto start = std::chrono::steady_clock::now();
  // A fractional --seconds is kept exact: 2.5 becomes 2.5 s of steady_clock duration instead of
  // being truncated to whole seconds.
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(o.seconds));
  // The first line comes one second after the start; adding to next_line, rather than to now,
  // keeps later lines on whole seconds from the start even when a poll wakes up late.
  auto next_line = start + std::chrono::seconds(1);
  std::array<bool, 2> told_quiet{false, false};
  std::array<std::string, 2> told_diagnosis;
  std::array<LineTotals, 2> line_totals{};
  bool told_fragments = false;
  // Each message once, as it first appears (and a diagnosis again when it changes its kind).
  auto tell = [&](const media::MonitorSnapshot& s) {
    for (std::size_t i = 0; i < path_count(s); ++i) {
      if (s.paths[i].quiet && !told_quiet[i]) {
        told_quiet[i] = true;
        print_error(s.paths[i].quiet_message);
      }
      const std::string& d = s.paths[i].diagnosis;
      // The counts in it grow every second: told again only when its first words change.
      const std::string kind = d.substr(0, d.find(" ("));
      // An empty diagnosis is never printed, and it does not clear the remembered kind, so the
      // same kind coming back later is not told again.
      if (!d.empty() && kind != told_diagnosis[i]) {
        told_diagnosis[i] = kind;
        print_error(d);
      }
    }
    if (!s.fragment_note.empty() && !told_fragments) {
      told_fragments = true;
      print_error(s.fragment_note);
    }
  };
  while (!interrupted() && std::chrono::steady_clock::now() < end) {
    // Polling every 20 ms bounds how late an interrupt or the end time is noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto now = std::chrono::steady_clock::now();
    if (now < next_line) continue;
    next_line += std::chrono::seconds(1);
    media::MonitorSnapshot s = monitor.snapshot();
    tell(s);
    for (std::size_t i = 0; i < path_count(s); ++i) {
      // The notes from tell go to stderr in both modes, while the per-second lines are for text
      // mode only.
      if (!g.json) print_text(second_line(s, i, line_totals[i]));
    }
  }
  // The last figures: wait for one more snapshot so that the end is current.
  const std::uint64_t seen = monitor.snapshot().generation;
  // This waits at most 20 × 10 ms, about 0.2 s, for a newer generation; if none comes, the
  // snapshot that is there is used.
  for (int i = 0; i < 20 && monitor.snapshot().generation == seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  media::MonitorSnapshot last = monitor.snapshot();
  // Receiving stops before the final report, so nothing changes while it is printed.
  monitor.stop();
  tell(last);
  const std::string failure = run_failure(last);
  if (interrupted() && !g.json) print_text("Interrupted.");
  if (g.json) {
    print_json(document(source, interface, last, device, uuid, failure));
  } else {
    print_raw(totals_text(last));
  }
  if (!failure.empty()) print_error(failure);
  // The reason has already gone to stderr as the last line, and the exit status follows from the
  // same text.
  return failure.empty() ? exit_ok : exit_failed;
}

}  // namespace

// The options live in a shared_ptr that the parser writes into and the callbacks capture, so they
// outlive this function. The callback only stores the work in `run`, and the caller runs it after
// parsing.
void add_monitor_commands(CLI::App& app, Globals& g, Command& run) {
  auto o = std::make_shared<MonitorOptions>();
  CLI::App* m = add_command(
      app, "monitor",
      "Receive a sender's RTP on both its networks for some seconds: one line per second and path (packets/s, "
      "lost, jitter, offset between the paths), then the totals and each channel's peak and RMS level. The "
      "interface is --interface, else ORVO_MONITOR_INTERFACE, else ORVO_SAP_INTERFACE, else the system's choice. "
      "Exit status 1 when a path received nothing, lost packets, or received datagrams that are not this stream "
      "(another payload type or packet size, or no RTP); the reason is the last line on stderr.");
  m->add_option("DEVICE", o->device, "The sending device");
  m->add_option("LABEL", o->label, "The sender's label or UUID");
  m->add_option("--sdp", o->sdp_file, "Monitor the stream that this SDP file describes (- for stdin)")
      ->type_name("FILE");
  // capture_default_str makes the help show the default of 5 seconds.
  m->add_option("--seconds", o->seconds, "How long to receive")->capture_default_str();
  m->add_option("--interface", o->interface, "The interface to receive on: its name or IPv4 address")
      ->type_name("IF");
  // The closure captures the shared options, not a copy, so it sees the values that were parsed.
  m->callback([&g, &run, o] { run = [&g, o] { return run_monitor(g, *o); }; });
}

}  // namespace orvo_cli
