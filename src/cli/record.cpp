// `orvo record`: receives a stream on both its paths and writes it to a broadcast WAV
// file until Ctrl-C, --seconds, or the stream's end. The file is complete whichever way
// the recording ends; the exit status tells whether its audio is whole.
#include "cli/record.h"

#include <CLI/CLI.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "cli/stream_reception.h"
#include "media/stream_monitor.h"
#include "media/stream_recorder.h"

namespace orvo_cli {
namespace {

// seconds of 0 means no length limit.
struct RecordOptions {
  std::string device;
  std::string label;
  std::string sdp_file;
  std::string output;
  double seconds = 0;
  std::string channels;
  std::string interface;
};

// Decimal units. For example, 1 500 000 bytes gives "1.5 MB", and 999 bytes gives "1.0 kB".
std::string size_text(std::uint64_t bytes) {
  char text[32];
  if (bytes >= 1'000'000'000) std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
  else if (bytes >= 1'000'000) std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  else std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
  return text;
}

// The folder of `path` must exist and take a new file; the file, when it exists, must
// be writable. Empty when so, else why not.
std::string unwritable(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p(path);
  // An existing folder at the path is refused before anything else is checked.
  if (fs::is_directory(p, ec)) return "\"" + path + "\" is a folder";
  // A bare file name is checked against the current folder.
  const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, ec)) return "the folder \"" + folder.string() + "\" does not exist";
  // An existing file needs write permission. A new file needs write and search permission on its
  // folder. errno comes from the access call that failed.
  if (fs::exists(p, ec) ? ::access(path.c_str(), W_OK) != 0 : ::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "cannot write \"" + path + "\": " + std::strerror(errno);
  }
  return {};
}

// Checks every option and the output path, resolves the stream, and opens the recorder. It then
// starts a monitor feeding it through a tap, polls every 20 ms until an end condition holds,
// stops, and reports. Problems found before reception are usage errors. Loss or a recorder error
// found afterwards gives exit_failed.
int run_record(const Globals& g, const RecordOptions& o) {
  if (!o.sdp_file.empty() && !o.device.empty()) throw UsageError("give either DEVICE and LABEL or --sdp FILE");
  if (o.sdp_file.empty() && (o.device.empty() || o.label.empty())) throw UsageError("give DEVICE and LABEL, or --sdp FILE");
  if (o.output.empty()) throw UsageError("give the file to write with -o FILE");
  // Zero is accepted and means no limit. Negative values and NaN are refused.
  if (o.seconds < 0 || std::isnan(o.seconds)) throw UsageError("--seconds must be more than 0");
  std::vector<int> channels;
  std::string problem;
  // With a channel count of 0, this first parse checks only the list's syntax, before the stream
  // is looked up. The list is parsed again once the stream's channel count is known.
  if (!o.channels.empty() && !media::parse_channel_list(o.channels, 0, channels, problem)) {
    throw UsageError("--channels: " + problem);
  }
  if (std::string why = unwritable(o.output); !why.empty()) throw UsageError(why);
  media::MonitorInterface interface;
  if (!media::choose_monitor_interface(o.interface, interface, problem)) throw UsageError(problem);
  // A usable choice may still come with a problem text, which is printed as a warning.
  if (!problem.empty()) print_error(problem);

  StreamToReceive wanted = stream_to_receive(g, o.device, o.label, o.sdp_file, "record");
  media::StreamSource& source = wanted.source;
  const std::optional<Device>& device = wanted.device;
  const std::string& uuid = wanted.uuid;
  // The list against the stream's channels, before anything is received.
  if (!o.channels.empty() && !media::parse_channel_list(o.channels, source.format.channels, channels, problem)) {
    throw UsageError("--channels: " + problem);
  }
  // An interface chosen by the system is chosen again for the primary path's group address.
  if (interface.origin == "system") interface = media::system_interface_for(source.paths[0].address);

  media::RecorderOptions options;
  options.path = o.output;
  options.channels = channels;
  options.description = media::recording_description(source, device ? device->shown() : std::string());
  if (o.seconds > 0) {
    // For example, 2.5 seconds at 48 000 Hz gives a limit of 120 000 frames.
    options.max_frames = static_cast<std::uint64_t>(std::llround(o.seconds * source.format.sample_rate));
  }
  auto recorder = std::make_shared<media::StreamRecorder>(source.format, options);
  std::string error;
  // The file is opened before reception starts, so an unopenable file stops the command before any
  // packet arrives.
  if (!recorder->open(error)) throw UsageError(error);

  media::StreamMonitor monitor(source, interface);
  auto tap = std::make_shared<media::RecorderTap>(recorder);
  monitor.add_tap(tap);
  if (!monitor.start(error)) {
    // Finishing closes the already opened file properly even though reception never started.
    recorder->finish();
    throw Failure("cannot receive the stream: " + error);
  }
  const int file_channels = recorder->file_channels();
  if (!g.json) {
    print_text("Recording \"" + source.label + "\" (" + media::groups_text(source) + ", " +
               media::codec_text(source.format.codec) + " " + std::to_string(source.format.channels) + " ch " +
               std::to_string(source.format.sample_rate) + " Hz, on interface " + interface.text() + ") to " +
               o.output + ": " + std::to_string(file_channels) + (file_channels == 1 ? " channel" : " channels"));
  }

  InterruptScope interrupt_scope;
  const std::int64_t started = media::monitor_clock_ns();
  std::string ended_by;
  std::int64_t complete_since = -1;
  // Each pass tests, in order: interrupt, recorder error, frame limit reached, no packet since the
  // start, then quiet after the last packet.
  while (ended_by.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const media::RecorderFigures f = recorder->figures();
    const std::int64_t now = media::monitor_clock_ns();
    if (interrupted()) ended_by = "interrupted";
    else if (f.ended) ended_by = "error";
    else if (f.complete) {
      // The last packets may still come from the other path: wait as long as the window.
      if (complete_since < 0) complete_since = now;
      // For example, with a window of 100 ms, the loop ends once complete has held for more than
      // 150 ms.
      if (now - complete_since > (options.window_ms + 50) * 1'000'000LL) ended_by = "seconds";
    } else if (f.last_arrival_ns < 0 && now - started >= media::StreamMonitor::kQuietNs) {
      ended_by = "no packets";
    } else if (f.last_arrival_ns >= 0 && now - f.last_arrival_ns >= media::StreamMonitor::kQuietNs) {
      ended_by = "stream ended";
    }
  }
  // The tap is removed before the snapshot and stop, and the recorder is finished last.
  monitor.remove_tap(tap);
  const media::MonitorSnapshot last = monitor.snapshot();
  monitor.stop();
  recorder->finish();

  const media::RecorderFigures f = recorder->figures();
  const media::GapList gaps = recorder->gaps();
  const int rate = source.format.sample_rate;
  std::string failure = recorder->end_message();
  // A recorder that reports no error but saw no packet still fails the command.
  if (failure.empty() && f.packets == 0) {
    failure = "no packet of the stream arrived on " + media::groups_text(source) + " (interface " + interface.text() + ")";
  }
  const std::string lost = media::gaps_text(gaps, rate);
  const media::GapList jumps = recorder->jumps();
  const std::string jumped = media::jumps_text(jumps, rate);
  // Loss on both paths is appended to any recorder failure and makes the exit status a failure.
  if (!lost.empty()) failure += (failure.empty() ? "" : "; ") + lost;
  if (ended_by == "stream ended" && !g.json) print_text("The stream ended: no packet for 2 s.");
  if (interrupted() && !g.json) print_text("Interrupted.");

  if (g.json) {
    Value doc = Value::object();
    doc["ok"] = failure.empty();
    if (!failure.empty()) doc["error"] = failure;
    if (device) doc["device"] = device->json();
    // null when no UUID is known for the stream.
    doc["uuid"] = uuid.empty() ? Value(nullptr) : Value(uuid);
    doc["label"] = source.label;
    doc["file"] = o.output;
    doc["ended_by"] = ended_by;
    const media::StreamFormat& fm = source.format;
    doc["format"] = Value{{"codec", media::codec_text(fm.codec)},
                          {"channels", fm.channels},
                          {"sample_rate", fm.sample_rate},
                          {"packet_time_us", fm.packet_time_us},
                          {"payload_type", fm.payload_type >= 0 ? Value(fm.payload_type) : Value(nullptr)}};
    Value recorded = Value::array();
    // Channels are reported from 1. An empty selection means every channel of the stream.
    if (channels.empty()) {
      for (int c = 0; c < fm.channels; ++c) recorded.push_back(c + 1);
    } else {
      for (int c : channels) recorded.push_back(c + 1);
    }
    doc["channels"] = recorded;
    // 16 bits for L16 and 24 for every other codec.
    doc["bits"] = fm.codec == media::AudioCodec::L16 ? 16 : 24;
    doc["samples"] = f.frames;
    // Rounded to milliseconds. For example, 48 123 frames at 48 000 Hz gives 1.003.
    doc["seconds"] = std::round(static_cast<double>(f.frames) * 1000.0 / rate) / 1000;
    doc["bytes"] = f.bytes;
    doc["packets"] = f.packets;
    Value at = Value::array();
    for (const media::RecordingGap& gap : gaps.listed) {
      at.push_back(Value{{"position", media::position_text(gap.at_frame, rate)},
                         {"sample", gap.at_frame},
                         {"samples", gap.samples},
                         {"packets", gap.packets}});
    }
    doc["lost_on_both_paths"] =
        Value{{"packets", f.lost_packets}, {"samples", f.lost_samples}, {"gap_count", gaps.count}, {"gaps", at}};
    Value jumped_at = Value::array();
    for (const media::RecordingGap& jump : jumps.listed) {
      jumped_at.push_back(Value{{"position", media::position_text(jump.at_frame, rate)},
                                {"sample", jump.at_frame},
                                {"samples", jump.samples}});
    }
    doc["sender_jumps"] = Value{{"samples", f.jumped_samples}, {"gap_count", jumps.count}, {"gaps", jumped_at}};
    Value paths = Value::array();
    // A single-path stream reports only the primary path.
    for (std::size_t i = 0; i < (last.single_path ? 1u : 2u); ++i) {
      const media::PathSnapshot& p = last.paths[i];
      paths.push_back(Value{{"path", i == 0 ? "primary" : "secondary"},
                            {"group", p.path.address},
                            {"port", p.path.port},
                            {"received", p.figures.received},
                            {"lost", p.figures.lost}});
    }
    doc["paths"] = paths;
    print_json(doc);
  } else {
    print_text("Recorded " + media::position_text(f.frames, rate) + " (" + std::to_string(f.frames) + " samples, " +
               std::to_string(file_channels) + (file_channels == 1 ? " channel" : " channels") + ", " +
               size_text(f.bytes) + ") to " + o.output + (lost.empty() ? "; nothing lost on both paths." : "."));
  }
  // Silence the sender made by skipping time: told, but not a loss of this recording.
  if (!jumped.empty()) print_error("note: " + jumped);
  if (!failure.empty()) print_error(failure);
  // Sender jumps alone never change the exit status. Only a failure text does.
  return failure.empty() ? exit_ok : exit_failed;
}

}  // namespace

// The options sit in a shared pointer held by the callback. The callback only stores the run
// function, which the caller invokes after parsing.
void add_record_commands(CLI::App& app, Globals& g, Command& run) {
  auto o = std::make_shared<RecordOptions>();
  CLI::App* r = add_command(
      app, "record",
      "Record a sender's stream to a broadcast WAV file (24-bit for L24 and the 32-bit codec, 16-bit for L16; RF64 "
      "beyond 4 GiB). Both networks are merged: a packet lost on one is taken from the other; where both lost it, "
      "silence of its length is written and counted. Ends at Ctrl-C, after --seconds, or when no packet came for "
      "2 s; the file is complete in every case. Exit status 1 when audio was lost on both paths, no packet came, "
      "the stream's format changed or the file could not be written; 2 for an unwritable file or a bad channel "
      "list, refused before anything is received.");
  r->add_option("DEVICE", o->device, "The sending device");
  r->add_option("LABEL", o->label, "The sender's label or UUID");
  r->add_option("--sdp", o->sdp_file, "Record the stream that this SDP file describes (- for stdin)")->type_name("FILE");
  r->add_option("-o,--output", o->output, "The WAV file to write")->type_name("FILE");
  r->add_option("--seconds", o->seconds, "How long to record (the file's length); default: until Ctrl-C or the end")
      ->type_name("N");
  r->add_option("--channels", o->channels, "The channels to record, from 1: 1,2 or 1-4,7 (default: all)")
      ->type_name("LIST");
  r->add_option("--interface", o->interface, "The interface to receive on: its name or IPv4 address")
      ->type_name("IF");
  r->callback([&g, &run, o] { run = [&g, o] { return run_record(g, *o); }; });
}

}  // namespace orvo_cli
