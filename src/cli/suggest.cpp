/*
 * Builds a "did you mean" hint by walking the command line against the parser's own subcommands
 * and options. did_you_mean reads tokens left to right and enters a subcommand once its name
 * appears. It looks each option up in that command and its parents with find_option. The first
 * unknown long option or top-level word is compared, by nearest, with option_names or the visible
 * subcommands; nearest ranks candidates by edit_distance.
 */
#include "cli/suggest.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <vector>

namespace orvo_cli {
namespace {

// Levenshtein distance kept in a single row; `diagonal` saves the previous row's value at j-1
// before it is overwritten.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The candidate nearest to `word`: within a third of its length in edits (at least 2), or
// one it begins (three letters or more). Ties go to the first in the parser's order.
std::string nearest(const std::string& word, const std::vector<std::string>& candidates) {
  std::string best;
  // Accepts distances up to max(2, size/3): for "--stauts" (8 letters) best_distance starts at 3,
  // so only d ≤ 2 wins.
  std::size_t best_distance = std::max<std::size_t>(2, word.size() / 3) + 1;
  for (const std::string& c : candidates) {
    std::size_t d = edit_distance(word, c);
    // A prefix counts as distance 1, so "--verb" finds "--verbose" despite 3 edits; strict < below
    // keeps the first tie.
    if (word.size() >= 3 && c.rfind(word, 0) == 0) d = std::min<std::size_t>(d, 1);
    if (d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

std::vector<std::string> option_names(CLI::App* app) {
  std::vector<std::string> out;
  // Parents are included to match find_option, which also searches them.
  for (CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    for (const CLI::Option* o : a->get_options()) {
      for (const std::string& n : o->get_lnames()) out.push_back("--" + n);
    }
  }
  return out;
}

CLI::Option* find_option(CLI::App* app, const std::string& name) {
  for (CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    for (CLI::Option* o : a->get_options()) {
      if (o->check_name(name)) return o;
    }
  }
  return nullptr;
}

}  // namespace

std::string did_you_mean(CLI::App& app, int argc, char** argv) {
  CLI::App* context = &app;
  for (int i = 1; i < argc; ++i) {
    const std::string token = argv[i];
    if (token == "--") break;
    if (token.size() > 1 && token[0] == '-') {
      const std::string name = token.substr(0, token.find('='));
      CLI::Option* o = find_option(context, name);
      if (o == nullptr) {
        // Unknown short options end the scan with no hint.
        if (name.rfind("--", 0) != 0) return {};
        const std::string hint = nearest(name, option_names(context));
        return hint.empty() ? std::string() : "; " + name + " is no option here: did you mean " + hint + "?";
      }
      // Without "=", the value is the next token, skipped so it is not taken for a command.
      if (o->get_expected_min() > 0 && token.find('=') == std::string::npos) ++i;  // its value
      continue;
    }
    // Only words before a subcommand are checked; later plain words are ignored. Subcommands with
    // an empty group are entered by exact name but never offered.
    if (context == &app) {
      std::vector<std::string> commands;
      for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_name() == token) {
          context = app.get_subcommand(token);
          break;
        }
        if (!sub->get_group().empty()) commands.push_back(sub->get_name());  // not the hidden ones
      }
      if (context != &app) continue;
      const std::string hint = nearest(token, commands);
      return hint.empty() ? std::string() : "; '" + token + "' is no command: did you mean " + hint + "?";
    }
  }
  return {};
}

}  // namespace orvo_cli
