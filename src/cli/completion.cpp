// `orvo complete`: the words that the shell completion offers, worked out by orvo itself
// from its own lists of commands and options, the device list and a device's streams.
// Hidden from the help; packaging/orvo.bash-completion calls it.
#include <CLI/CLI.hpp>

#include <memory>

#include "cli/common.h"

namespace orvo_cli {
namespace {

std::string candidates_of(CLI::App& app, const std::string& kind, const std::vector<std::string>& words,
                          const Globals& g) {
  std::string out;
  if (kind == "commands") {
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App* a) { return !a->get_group().empty(); })) {
      out += sub->get_name() + "\n";
    }
  } else if (kind == "options") {
    CLI::App* command = nullptr;
    if (!words.empty()) {
      try {
        command = app.get_subcommand(words[0]);
      } catch (const CLI::OptionNotFound&) {
      }
    }
    for (CLI::App* a : {command, &app}) {
      if (a == nullptr) continue;
      for (const CLI::Option* o : a->get_options()) {
        for (const std::string& n : o->get_lnames()) {
          if (n != "help" || a == &app) out += "--" + n + "\n";
        }
      }
    }
  } else if (kind == "devices") {
    for (const DeviceEntry& e : read_devices(g)) out += e.name + "\n";
  } else if (kind == "streams" && !words.empty()) {
    // A short wait: completion must not hold the shell for a device that is away.
    Device d = resolve_device(g, words[0]);
    om::HttpSession s(om::RequestTimeout{std::chrono::milliseconds(2000), std::chrono::seconds(2)});
    for (const char* direction : {"senders", "receivers"}) {
      for (const auto& [label, uuid] : list_streams(d, s, direction, g.port)) out += label + "\n";
    }
  } else {
    throw UsageError("complete: commands, options [COMMAND], devices or streams DEVICE");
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
