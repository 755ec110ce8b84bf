// SSH login settings file, terminal line ends, and the simulated shell's commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/diag_log.h"
#include "client/ssh_access.h"
#include "ssh_shell.h"

namespace {
namespace fs = std::filesystem;

// Fixture giving each test a fresh temporary directory, with file naming a settings file inside it
// that does not exist yet.
class SshSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing X characters in place, so it needs a writable buffer; on
    // failure it returns null and the assertion stops the test.
    std::string pattern = (fs::temp_directory_path() / "orvo-ssh-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    file = dir / "ssh_settings.json";
  }
  void TearDown() override {
    // The error_code overload reports failure instead of throwing, so cleanup cannot fail the
    // test.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  void write(const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir, file;
};

TEST_F(SshSettingsFile, MissingFileGivesTheDefaults) {
  auto s = ssh_access::load_ssh_settings(file);
  EXPECT_EQ(s.ssh_username, "root");
  EXPECT_EQ(s.ssh_port, 22);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SshSettingsFile, SavedSettingsComeBack) {
  ssh_access::save_ssh_settings({"engineer", 2222}, file);
  auto s = ssh_access::load_ssh_settings(file);
  EXPECT_EQ(s.ssh_username, "engineer");
  EXPECT_EQ(s.ssh_port, 2222);
  // The saved form is compact JSON, username before port, with one final newline.
  EXPECT_EQ(read(file), "{\"ssh_username\":\"engineer\",\"ssh_port\":2222}\n");
}

TEST_F(SshSettingsFile, BrokenContentGivesDefaultsAndALogLine) {
  const fs::path log = dir / "diag.log";
  diag::open(log);
  struct Case {
    const char* text;
    const char* username;
    int port;
  };
  // Each field is judged on its own: a wrong type, an out-of-range port or an empty value falls
  // back to its default while a valid neighbour is kept (2222 beside the numeric username); any
  // content that is not a JSON object gives both defaults.
  const Case cases[] = {
      {"", "root", 22},
      {"{\"ssh_username\": \"ops\"", "root", 22},
      {"[\"ops\", 2222]", "root", 22},
      {"\"ops\"", "root", 22},
      {"{\"ssh_username\": 5, \"ssh_port\": 2222}", "root", 2222},
      {"{\"ssh_username\": \"ops\", \"ssh_port\": \"2222\"}", "ops", 22},
      {"{\"ssh_username\": \"ops\", \"ssh_port\": 70000}", "ops", 22},
      {"{\"ssh_username\": \"\", \"ssh_port\": 0}", "root", 22},
      {"\xff\xfe{}", "root", 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    // Measured per case, so every broken file must add its own diagnostic line rather than one
    // line serving for all.
    const size_t log_before = read(log).size();
    auto s = ssh_access::load_ssh_settings(file);
    EXPECT_EQ(s.ssh_username, c.username);
    EXPECT_EQ(s.ssh_port, c.port);
    // Flushed first so the file size includes the line from this load.
    diag::flush();
    EXPECT_GT(read(log).size(), log_before) << "no diagnostic line";
  }
  // A file with only one of the settings is not broken: the other keeps its default.
  write("{\"ssh_port\": 2200}");
  auto s = ssh_access::load_ssh_settings(file);
  EXPECT_EQ(s.ssh_username, "root");
  EXPECT_EQ(s.ssh_port, 2200);
}

TEST(SshTerminalText, CarriageReturnsBeforeLineEndsAreRemoved) {
  EXPECT_EQ(ssh_access::strip_terminal_line_ends("a\r\nb\r\n"), "a\nb\n");
  EXPECT_EQ(ssh_access::strip_terminal_line_ends("no end\r"), "no end\r");
  // Only a carriage return right before a newline goes, one per line end: "\r\r\n" keeps its
  // first, and mid-line or trailing ones stay.
  EXPECT_EQ(ssh_access::strip_terminal_line_ends("mid\rline\r\r\n"), "mid\rline\r\n");
  EXPECT_EQ(ssh_access::strip_terminal_line_ends(""), "");
}

TEST(SimulatedShell, TailAndItsComplaints) {
  morvek_sim::SshShellOptions options;
  options.files = std::map<std::string, std::string>{
      {"/f", "one\ntwo\nthree\n"}, {"/no-end", "x\ny"}, {"/empty", ""}};
  int reboots = 0;
  options.on_reboot = [&] { ++reboots; };
  morvek_sim::SshShell shell(options);
  struct Case {
    const char* command;
    const char* out;
    const char* err;
    int status;
  };
  // tail -N gives the last N lines, or the whole file when N exceeds its line count; it adds no
  // newline after a last line lacking one, and gives nothing for -0 or an empty file; a missing
  // path gives status 1 and an unknown command 127.
  const Case cases[] = {
      {"tail -2 /f", "two\nthree\n", "", 0},
      {"tail -9 /f", "one\ntwo\nthree\n", "", 0},
      {"tail -1 /no-end", "y", "", 0},
      {"tail -0 /f", "", "", 0},
      {"tail -5 /empty", "", "", 0},
      {"tail -6 /etc/morvek_build", "",
       "tail: cannot open '/etc/morvek_build' for reading: No such file or directory\n", 1},
      {"cat /f", "", "-sh: cat: not found\n", 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = shell.execute(c.command);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  // Reboot returns 0 and calls the on_reboot hook once.
  EXPECT_EQ(shell.execute("reboot").status, 0);
  EXPECT_EQ(reboots, 1);
}

TEST(SimulatedShell, DefaultFilesHoldTheLogAndOneBuildFile) {
  auto files = morvek_sim::SshShell::default_files();
  const std::string& log = files.at(morvek_sim::SshShell::kLogPath);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 20000);
  // Only the hyphenated build file exists by default, not the underscore spelling used in the tail
  // case.
  EXPECT_EQ(files.count("/etc/morvek-build"), 1u);
  EXPECT_EQ(files.count("/etc/morvek_build"), 0u);
  EXPECT_EQ(files.count("/etc/build-details"), 0u);
}

}  // namespace
