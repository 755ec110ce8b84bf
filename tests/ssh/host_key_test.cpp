// Host keys: a first-seen device is recorded in the tool's store; a device whose key
// changed is refused before any password is sent, for all three shell actions.
#include "ssh_fixture.h"

using namespace ssh_test;
using ssh_access::FailureKind;

namespace {

class HostKeys : public SshFixture {
 protected:
  // Records the device under its first key, then brings it back with another one.
  morvek_sim::SshShell& device_with_changed_key() {
    start_shell("first_key");
    auto first = ssh_access::read_fw_ver("127.0.0.1", login(), 6, config);
    EXPECT_EQ(first.failure, FailureKind::none) << first.text;
    recorded = read_file(config.known_hosts_file);
    logins_asked.store(0);
    return start_shell("second_key");
  }

  std::string recorded;
};

TEST_F(HostKeys, FirstSeenHostIsRecordedInTheToolsStore) {
  auto& device = start_shell();
  ASSERT_FALSE(std::filesystem::exists(config.known_hosts_file));
  auto result = ssh_access::read_hca_log("127.0.0.1", login(), 10, config);
  ASSERT_EQ(result.failure, FailureKind::none) << result.text;

  std::string store = read_file(config.known_hosts_file);
  const std::string host = "[127.0.0.1]:" + std::to_string(port) + " ssh-ed25519 ";
  EXPECT_EQ(store.rfind(host, 0), 0u) << store;
  EXPECT_EQ(std::count(store.begin(), store.end(), '\n'), 1);

  // The next read finds it there and adds nothing.
  result = ssh_access::read_hca_log("127.0.0.1", login(), 10, config);
  EXPECT_EQ(result.failure, FailureKind::none);
  EXPECT_EQ(read_file(config.known_hosts_file), store);
  EXPECT_EQ(device.passwords_received(), 2);
}

TEST_F(HostKeys, ChangedKeyIsRefusedBeforeThePasswordForLogRead) {
  auto& device = device_with_changed_key();
  auto result = ssh_access::read_hca_log("127.0.0.1", login(), 10000, config);

  const std::string header = "SSH Connection error: \n";
  ASSERT_EQ(result.text.substr(0, header.size()), header);
  EXPECT_NE(result.text.find("Host key verification failed"), std::string::npos) << result.text;
  EXPECT_EQ(result.failure, FailureKind::host_key);
  EXPECT_EQ(count_events(device, "connection"), 5);
  EXPECT_EQ(device.passwords_received(), 0);
  EXPECT_EQ(device.commands_run(), 0);
  EXPECT_EQ(logins_asked.load(), 0);
  EXPECT_EQ(read_file(config.known_hosts_file), recorded);
}

TEST_F(HostKeys, ChangedKeyIsRefusedBeforeThePasswordForFirmwareRead) {
  auto& device = device_with_changed_key();
  auto result = ssh_access::read_fw_ver("127.0.0.1", login(), 6, config);

  EXPECT_EQ(result.text, "SSH connection failed, please try again");
  EXPECT_EQ(result.failure, FailureKind::host_key);
  EXPECT_EQ(device.passwords_received(), 0);
  EXPECT_EQ(logins_asked.load(), 0);
  EXPECT_EQ(read_file(config.known_hosts_file), recorded);
}

TEST_F(HostKeys, ChangedKeyIsRefusedBeforeThePasswordForReboot) {
  auto& device = device_with_changed_key();
  try {
    orvo_module::reboot("127.0.0.1", login(), config);
    FAIL() << "the reboot of a device with a changed key went through";
  } catch (const ssh_access::SshError& e) {
    EXPECT_EQ(e.kind(), FailureKind::host_key);
    EXPECT_NE(std::string(e.what()).find("Host key verification failed"), std::string::npos);
  }
  EXPECT_EQ(device.passwords_received(), 0);
  EXPECT_EQ(device.commands_run(), 0);
  EXPECT_EQ(reboots.load(), 0);
  EXPECT_EQ(logins_asked.load(), 0);
}

// The user's own known-hosts file is consulted by the firmware read and the reboot,
// before the tool's store, and never written.
TEST_F(HostKeys, UsersKnownHostsFileIsConsultedReadOnly) {
  // Learn the device's key in a store of its own, then hand it over as the user's file.
  start_shell("device_key");
  const std::filesystem::path user_file = *config.user_known_hosts;
  config.known_hosts_file = dir / "learn_store";
  ASSERT_EQ(ssh_access::read_fw_ver("127.0.0.1", login(), 6, config).failure, FailureKind::none);
  const std::string device_entry = read_file(dir / "learn_store");
  config.known_hosts_file = dir / "known_hosts";

  // Known in the user's file: accepted, nothing recorded in the tool's store.
  write_file(user_file, "# user's hosts\n" + device_entry);
  EXPECT_EQ(ssh_access::read_fw_ver("127.0.0.1", login(), 6, config).failure, FailureKind::none);
  orvo_module::reboot("127.0.0.1", login(), config);
  EXPECT_TRUE(wait_for([&] { return reboots.load() == 1; }));
  EXPECT_FALSE(std::filesystem::exists(config.known_hosts_file));
  EXPECT_EQ(read_file(user_file), "# user's hosts\n" + device_entry);

  // A different key in the user's file: refused before the password, file untouched.
  start_shell("another_key");
  const int passwords_before = shell->passwords_received();
  auto result = ssh_access::read_fw_ver("127.0.0.1", login(), 6, config);
  EXPECT_EQ(result.failure, FailureKind::host_key);
  EXPECT_THROW(orvo_module::reboot("127.0.0.1", login(), config), ssh_access::SshError);
  EXPECT_EQ(shell->passwords_received(), passwords_before);
  EXPECT_EQ(read_file(user_file), "# user's hosts\n" + device_entry);
  EXPECT_FALSE(std::filesystem::exists(config.known_hosts_file));
}

// A second store of the tool's own (the command-line tool's per-user store) is
// consulted beside the folder's: a first-seen host is recorded in both, a store that
// lacks a known host learns it, and a key that differs from either store is refused
// with a message that says the key changed and where the old one is recorded.
TEST_F(HostKeys, SecondStoreIsConsultedAndRecorded) {
  const std::filesystem::path second = dir / "config" / "orvo" / "known_hosts";
  config.second_store = second;
  start_shell("first_key");
  ASSERT_EQ(ssh_access::read_hca_log("127.0.0.1", login(), 5, config).failure, FailureKind::none);
  const std::string entry = read_file(config.known_hosts_file);
  ASSERT_FALSE(entry.empty());
  EXPECT_EQ(read_file(second), entry);

  // Another folder: its empty store learns the host from the first read there.
  config.known_hosts_file = dir / "other_folder_known_hosts";
  ASSERT_EQ(ssh_access::read_fw_ver("127.0.0.1", login(), 6, config).failure, FailureKind::none);
  EXPECT_EQ(read_file(config.known_hosts_file), entry);
  EXPECT_EQ(read_file(second), entry);

  // A third folder, and the device comes back with another key: the per-user store
  // refuses it although the folder's store has never seen the device.
  config.known_hosts_file = dir / "third_folder_known_hosts";
  auto& device = start_shell("second_key");
  struct Case {
    const char* name;
    std::function<std::string()> run;
  };
  const Case cases[] = {
      {"log", [&] { return ssh_access::read_hca_log("127.0.0.1", login(), 5, config).detail; }},
      {"firmware", [&] { return ssh_access::read_fw_ver("127.0.0.1", login(), 6, config).detail; }},
      {"reboot",
       [&] {
         try {
           orvo_module::reboot("127.0.0.1", login(), config);
         } catch (const ssh_access::SshError& e) {
           EXPECT_EQ(e.kind(), FailureKind::host_key);
           return std::string(e.what());
         }
         return std::string("no failure");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = c.run();
    EXPECT_NE(message.find("host key of 127.0.0.1:" + std::to_string(port) + " has changed"), std::string::npos)
        << message;
    EXPECT_NE(message.find(std::filesystem::absolute(second).string()), std::string::npos) << message;
  }
  EXPECT_EQ(device.passwords_received(), 0);
  EXPECT_EQ(reboots.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(config.known_hosts_file));
  EXPECT_EQ(read_file(second), entry);
}

// Two reads started side by side against a new device: both succeed, and the device
// is recorded once.
TEST_F(HostKeys, ConcurrentReadsOfANewHostRecordItOnce) {
  auto& device = start_shell();
  ssh_access::SshReadResult log, firmware;
  std::thread other([&] { log = ssh_access::read_hca_log("127.0.0.1", login(), 2000, config); });
  firmware = ssh_access::read_fw_ver("127.0.0.1", login(), 6, config);
  other.join();
  EXPECT_EQ(log.failure, FailureKind::none) << log.text;
  EXPECT_EQ(firmware.failure, FailureKind::none) << firmware.text;
  EXPECT_EQ(log.text, device.execute("tail -2000 " + ssh_access::kHcaLogPath).out);
  std::string store = read_file(config.known_hosts_file);
  EXPECT_EQ(std::count(store.begin(), store.end(), '\n'), 1) << store;
}

}  // namespace
