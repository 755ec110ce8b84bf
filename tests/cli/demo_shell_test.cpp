// scripts/demo-shell: a shell on the running demo's devices, inside the demo's network
// namespace when it has one, with build/orvo on PATH and ORVO_DEVICES naming the demo's
// device list; a clear refusal when no demo runs. The script runs from a copy of the
// source tree's layout (scripts/, build/orvo, .demo/) in a scratch folder; the "demo" is a
// process that carries run-demo's name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvo_run.h"
#include "sim_process.h"

using orvo_cli_test::OrvoProcess;
using orvo_cli_test::RunOptions;
using orvo_cli_test::RunResult;
using orvo_test::TempDir;
namespace fs = std::filesystem;

namespace {

struct Tree {
  TempDir dir;
  fs::path demo = dir.path() / ".demo";
  Tree() {
    fs::create_directories(dir.path() / "scripts");
    fs::create_directories(dir.path() / "build");
    fs::create_directories(demo);
    fs::copy_file(fs::path(ORVO_SOURCE_DIR) / "scripts/demo-shell", dir.path() / "scripts/demo-shell");
    fs::create_symlink(ORVO_PATH, dir.path() / "build/orvo");
    std::ofstream(demo / "devices.json") << R"([["Core A", "127.0.0.2"]])";
  }
  void record(const std::string& file, pid_t pid) const { std::ofstream(demo / file) << pid << "\n"; }
  RunResult shell(const std::string& command) const {
    RunOptions o;
    o.cwd = dir.path();
    o.program = dir.path() / "scripts/demo-shell";
    o.env = {{"SHELL", "/bin/bash"}};
    return orvo_cli_test::run_orvo({"-c", command}, o);
  }
};

// A process that stands for a running run-demo: its command line begins with that name.
// `wrap` is what runs before (unshare for a namespace of its own).
std::unique_ptr<OrvoProcess> fake_demo(std::vector<std::string> wrap) {
  RunOptions o;
  o.program = wrap.empty() ? "/bin/bash" : wrap.front();
  std::vector<std::string> args(wrap.empty() ? wrap.begin() : wrap.begin() + 1, wrap.end());
  if (!wrap.empty()) args.push_back("/bin/bash");
  args.insert(args.end(), {"-c", "exec -a run-demo sleep 600"});
  auto p = std::make_unique<OrvoProcess>(args, o);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    const std::string cmdline = orvo_cli_test::read_file("/proc/" + std::to_string(p->pid()) + "/cmdline");
    if (cmdline.rfind("run-demo", 0) == 0) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the stand-in demo did not start";
  return p;
}

std::string net_namespace(const std::string& pid) { return fs::read_symlink("/proc/" + pid + "/ns/net").string(); }

const std::string report = "command -v orvo; printf '%s\\n' \"$ORVO_DEVICES\" \"$PWD\"; readlink /proc/self/ns/net";

}  // namespace

TEST(CliDemoShell, RefusesWhenNoDemoRuns) {
  Tree tree;
  RunResult none = tree.shell("echo reached");
  EXPECT_EQ(none.status, 1) << none.out << none.err;
  EXPECT_TRUE(none.err.find("no demo runs") != std::string::npos) << none.err;
  EXPECT_EQ(none.out, "");
  // A PID left behind by a demo that ended, and one of another program, are no demo.
  pid_t gone = 0;
  {
    auto p = fake_demo({});
    gone = p->pid();
  }
  tree.record("run-demo.pid", gone);
  EXPECT_EQ(tree.shell("echo reached").status, 1);
  tree.record("run-demo.pid", getpid());
  EXPECT_EQ(tree.shell("echo reached").status, 1);
}

TEST(CliDemoShell, OpensAShellOnTheDemosDevices) {
  Tree tree;
  const std::string expected = (tree.dir.path() / "build/orvo").string() + "\n" + (tree.demo / "devices.json").string() +
                               "\n" + tree.demo.string() + "\n";
  // A demo without a namespace of its own: this machine's network.
  {
    auto demo = fake_demo({});
    tree.record("run-demo.pid", demo->pid());
    RunResult r = tree.shell(report);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected + net_namespace("self") + "\n");
  }
  // A demo in a private network namespace: the shell runs in it.
  RunOptions probe;
  probe.program = "/usr/bin/unshare";
  if (orvo_cli_test::run_orvo({"-rn", "true"}, probe).status != 0) {
    GTEST_SKIP() << "no private network namespace can be made here";
  }
  auto demo = fake_demo({"/usr/bin/unshare", "-rn"});
  const std::string theirs = net_namespace(std::to_string(demo->pid()));
  EXPECT_NE(theirs, net_namespace("self"));
  tree.record("run-demo.pid", demo->pid());
  tree.record("netns.pid", demo->pid());
  RunResult r = tree.shell(report);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected + theirs + "\n");
}
