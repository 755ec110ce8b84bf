// morvek-sim as a program: help, bad options, default devices, bind failures and
// state files.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <string>

#include "api/orvo_module.h"
#include "sim_process.h"

using orvo_test::SimProcess;

namespace {

// `status` is the exit code, or -1 if the process did not exit normally. `output` holds stdout and
// stderr together.
struct SimRun {
  int status;
  std::string output;
};

// Runs the simulator binary through the shell with `2>&1`, so stderr lands in `output` too. It
// reads until end of file, then decodes the pclose status. `args` is pasted into the command line
// as given, so callers must quote anything with shell meaning, as the address-in-use test does.
SimRun run_sim(const std::string& args) {
  std::string command = std::string(MORVEK_SIM_PATH) + " " + args + " 2>&1";
  std::FILE* p = ::popen(command.c_str(), "r");
  SimRun r{-1, {}};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int raw = ::pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

TEST(SimCli, HelpAndBadOptions) {
  SimRun help = run_sim("--help");
  EXPECT_EQ(help.status, 0);
  // The help text must mention each option, device option, endpoint and word listed here.
  for (const char* word : {"--device", "--port", "--request-log", "hang", "drop", "html", "/sim/stats", "ready"}) {
    EXPECT_NE(help.output.find(word), std::string::npos) << word;
  }
  struct Case {
    const char* args;
    const char* says;
  } cases[] = {
      {"--bogus", "unknown option \"--bogus\""},
      {"--port", "needs a value"},
      {"--port 70000", "not a port number"},
      {"--device KM7140", "expected MODEL@ADDRESS"},
      {"--device KM7140@1.2.3", "is not an IPv4 address"},
      {"--device KM7140@127.0.0.2,frobnicate", "unknown device option \"frobnicate\""},
      {"--device KM7140@127.0.0.2,delay=soon", "must be a whole number"},
      {"--device KM7140@127.0.0.2,state=/nonexistent/state.json --port 0", "cannot read the state file"},
  };
  // Every bad invocation exits with status 2, and its output contains the message naming the
  // option or value at fault.
  for (const Case& c : cases) {
    SimRun r = run_sim(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << " -> " << r.output;
  }
  SimRun models = run_sim("--list-models");
  EXPECT_EQ(models.status, 0);
  // --list-models prints one model per line: the model code, a tab, then its name.
  EXPECT_NE(models.output.find("KM7150\tSolid Grid I/O\n"), std::string::npos);
}

TEST(SimCli, AddressInUseIsReportedWithItsOwnStatus) {
  SimProcess first("KM7140");
  // The address and port of a simulator that is already running, in the MODEL@ADDRESS:PORT form,
  // quoted in the next line for the shell.
  std::string device_arg = "KM7130@" + first.address() + ":" + std::to_string(first.port());
  SimRun second = run_sim("--device '" + device_arg + "'");
  // A bind failure exits with 3, which is distinct from status 2 for bad usage.
  EXPECT_EQ(second.status, 3);
  EXPECT_NE(second.output.find("cannot listen on " + first.address() + ":" + std::to_string(first.port())),
            std::string::npos)
      << second.output;
  EXPECT_NE(second.output.find("in use"), std::string::npos) << second.output;
}

TEST(SimCli, DefaultDevicesAreOfDifferentTypes) {
  // Port 0 keeps this away from anything listening on the default port.
  SimProcess::Options options;
  options.port = 0;
  // With no device specs the simulator starts its own default set.
  SimProcess sim(std::vector<orvo_test::SimDeviceSpec>{}, options);
  ASSERT_GE(sim.device_count(), 4u);
  orvo_module::HttpSession session;
  std::set<std::string> types;
  for (std::size_t i = 0; i < sim.device_count(); ++i) {
    EXPECT_EQ(sim.address(i), "127.0.0." + std::to_string(2 + i));
    types.insert(orvo_module::get_type(sim.address(i), session, sim.port(i)).value_or(""));
  }
  // Equal sizes mean no two defaults share a type. A device with no type adds "", which would
  // count only once.
  EXPECT_EQ(types.size(), sim.device_count());
}

TEST(SimCli, StateFileReplacesTheDevice) {
  orvo_test::TempDir dir;
  std::string state = R"({"morvek": {"hardware": {"model": "Custom 1", "limits": {"supportssourcespecificmulticast": true}},
                          "senders": null}})";
  // An empty model with a state= option takes the whole device from the file. The model name, the
  // SSM flag and a null senders table all come from it.
  SimProcess sim({{"", {"state=" + dir.write("state.json", state)}, ""}});
  orvo_module::HttpSession session;
  EXPECT_EQ(orvo_module::get_type(sim.address(), session, sim.port()), "Custom 1");
  EXPECT_EQ(orvo_module::get_ssm_capability(sim.address(), session, sim.port()), true);
  // A null senders member reads as std::nullopt, not as an empty list.
  EXPECT_EQ(orvo_module::get_sender_uuids(sim.address(), session, sim.port()), std::nullopt);
}

}  // namespace
