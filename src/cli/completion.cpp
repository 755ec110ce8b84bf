// `orvo complete`: the words that the shell completion offers, worked out by orvo itself
// from its own lists of commands and options, the device list and a device's streams.
// Hidden from the help; packaging/orvo.bash-completion calls it.
#include <CLI/CLI.hpp>

#include <chrono>
#include <memory>

#include "cli/common.h"
#include "client/network_events.h"

namespace orvo_cli {
namespace {

// The labels of a device's streams in the given directions, read with a short wait:
// completion must not hold the shell for a device that is away. About a second at most
// in all; a device that is silent, unknown or answers something else offers nothing.
std::string labels_of(const Globals& g, const std::string& device, const std::vector<std::string>& directions,
                      const std::string& prefix = "") {
  std::string out;
  try {
    const Device d = resolve_device(g, device);
    om::HttpSession s(om::RequestTimeout{std::chrono::milliseconds(700), std::chrono::seconds(1), std::chrono::seconds(1)});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (const std::string& direction : directions) {
      if (std::chrono::steady_clock::now() >= until) break;
      for (const auto& [label, uuid] : list_streams(d, s, direction, g.port)) out += prefix + label + "\n";
    }
  } catch (const std::exception&) {
    // What was read stays offered; the rest is left out.
  }
  return out;
}

// For SENDING_DEVICE:LABEL: every listed device as "NAME:" until the typed word names a
// device before a colon, then that device's senders as "DEVICE:LABEL".
std::string sources_of(const Globals& g, const std::string& typed) {
  DeviceList list;
  try {
    list = read_devices(g);
  } catch (const std::exception&) {
  }
  for (std::size_t colon = typed.find(':'); colon != std::string::npos; colon = typed.find(':', colon + 1)) {
    const std::string device = typed.substr(0, colon);
    bool known = is_valid_ipv4(device);
    for (const DeviceEntry& e : list) known = known || e.name == device;
    if (known) return labels_of(g, device, {"senders"}, device + ":");
  }
  std::string out;
  for (const DeviceEntry& e : list) out += e.name + ":\n";
  return out;
}

std::string candidates_of(CLI::App& app, const std::string& kind, const std::vector<std::string>& words,
                          const Globals& g) {
  std::string out;
  // The command the line names first, if it is one.
  const auto command_of = [](CLI::App& top, const std::vector<std::string>& line) -> CLI::App* {
    if (line.empty()) return nullptr;
    CLI::App* found = nullptr;
    try {
      found = top.get_subcommand(line[0]);
    } catch (const CLI::OptionNotFound&) {
      return nullptr;
    }
    // A command of commands (snapshot save): the one the next word names, when it does.
    if (line.size() > 1 && !found->get_subcommands([](const CLI::App*) { return true; }).empty()) {
      try {
        found = found->get_subcommand(line[1]);
      } catch (const CLI::OptionNotFound&) {
      }
    }
    return found;
  };
  if (kind == "commands") {
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App* a) { return !a->get_group().empty(); })) {
      out += sub->get_name() + "\n";
    }
  } else if (kind == "options") {
    CLI::App* const command = command_of(app, words);
    for (CLI::App* a : {command, &app}) {
      if (a == nullptr) continue;
      for (const CLI::Option* o : a->get_options()) {
        for (const std::string& n : o->get_lnames()) {
          if (n != "help" || a == &app) out += "--" + n + "\n";
        }
      }
    }
  } else if (kind == "flags") {
    // The options that take no value (before and after the command), short names too,
    // so that the shell can tell the positional words of a line from option values.
    CLI::App* const command = command_of(app, words);
    for (CLI::App* a : {command, &app}) {
      if (a == nullptr) continue;
      for (const CLI::Option* o : a->get_options()) {
        if (!o->nonpositional() || o->get_expected_max() != 0) continue;
        for (const std::string& n : o->get_lnames()) out += "--" + n + "\n";
        for (const std::string& n : o->get_snames()) out += "-" + n + "\n";
      }
    }
  } else if (kind == "devices") {
    for (const DeviceEntry& e : read_devices(g)) out += e.name + "\n";
  } else if (kind == "streams" && !words.empty()) {
    out = labels_of(g, words[0], {"senders", "receivers"});
  } else if ((kind == "senders" || kind == "receivers") && !words.empty()) {
    out = labels_of(g, words[0], {kind});
  } else if (kind == "kinds") {
    for (const std::string& k : network::event_kinds()) out += k + "\n";
  } else if (kind == "sources") {
    out = sources_of(g, words.empty() ? std::string() : words[0]);
  } else {
    throw UsageError("complete: commands, options|flags [COMMAND], devices, streams|senders|receivers DEVICE, kinds, or "
                     "sources [TYPED]");
  }
  return out;
}

}  // namespace

void add_completion_command(CLI::App& app, Globals& g, Command& run) {
  auto kind = std::make_shared<std::string>();
  auto words = std::make_shared<std::vector<std::string>>();
  CLI::App* c = app.add_subcommand("complete", "Words for shell completion, one per line");
  c->group("");  // not shown in the help, nor offered as a command
  c->add_option("KIND", *kind)->required();
  c->add_option("WORDS", *words);
  c->callback([&app, &g, &run, kind, words] {
    run = [&app, &g, kind, words] {
      print_raw(candidates_of(app, *kind, *words, g));
      return exit_ok;
    };
  });
}

}  // namespace orvo_cli
