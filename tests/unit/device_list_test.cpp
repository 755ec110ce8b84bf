/*
 * Checks the device list's file: the exact JSON text a list is saved as, how loading treats a
 * missing, empty or unreadable file, that a save interrupted before its rename leaves the old file
 * whole, and the rules for an IPv4 address and a new entry. Each file case runs in its own fresh
 * directory from testsupport::enter_fresh_directory, and read_file and write_file move raw bytes
 * in binary mode so the file text can be compared exactly.
 */
#include "client/device_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "gui_fixture.h"

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

TEST(DeviceListFile, BytesOfTwoDevicesWithNonAsciiName) {
  // The names hold a non-ASCII letter, quotes, a backslash and a character outside the Basic
  // Multilingual Plane, to exercise every escape.
  DeviceList list{{"Studio Ü-Core", "192.168.1.20"}, {"Truck \"B\" \\ 2 \U0001F3A4", "10.0.0.1"}};
  std::string bytes = device_list_to_json(list);
  EXPECT_EQ(bytes,
            "[[\"Studio \\u00dc-Core\", \"192.168.1.20\"], "
            "[\"Truck \\\"B\\\" \\\\ 2 \\ud83c\\udfa4\", \"10.0.0.1\"]]");
  // Parsing the saved bytes must give back an equal list, so the escapes round-trip.
  EXPECT_EQ(parse_device_list(bytes), list);
  EXPECT_EQ(device_list_to_json({}), "[]");
}

TEST(DeviceListFile, CreatedWhenMissingOrEmpty) {
  auto dir = testsupport::enter_fresh_directory("devlist-create");
  auto path = dir / "devices.json";
  // A missing file loads as an empty list with no problem, and is created holding "[]".
  auto loaded = load_device_list(path);
  EXPECT_TRUE(loaded.list.empty());
  EXPECT_FALSE(loaded.problem);
  EXPECT_EQ(read_file(path), "[]");

  // An existing empty file is treated like a missing one and rewritten as "[]".
  write_file(path, "");
  loaded = load_device_list(path);
  EXPECT_TRUE(loaded.list.empty());
  EXPECT_FALSE(loaded.problem);
  EXPECT_EQ(read_file(path), "[]");
}

TEST(DeviceListFile, UnreadableFileIsMovedAsideNeverOverwritten) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each case is valid or invalid JSON that is not a list of two-text pairs: a top-level object, a
  // third element, a number where a text belongs, a bare text as an entry.
  const Case cases[] = {
      {"not JSON", "[[\"Core\", \"10.0.0.1\""},
      {"an object", "{\"Core\": \"10.0.0.1\"}"},
      {"three elements", "[[\"Core\", \"10.0.0.1\", \"extra\"]]"},
      {"a number in a pair", "[[\"Core\", 10]]"},
      {"a text entry", "[\"Core\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dir = testsupport::enter_fresh_directory("devlist-bad");
    auto path = dir / "devices.json";
    write_file(path, c.bytes);
    // An older ".invalid" copy already exists, so the bad file must go to ".invalid.1" and the
    // older copy stay untouched.
    write_file(dir / "devices.json.invalid", "an older copy");
    auto loaded = load_device_list(path);
    EXPECT_TRUE(loaded.list.empty());
    ASSERT_TRUE(loaded.problem);
    // The older copy is kept; the file goes to the next free name.
    EXPECT_EQ(read_file(dir / "devices.json.invalid"), "an older copy");
    EXPECT_EQ(read_file(dir / "devices.json.invalid.1"), c.bytes);
    // The problem text names the path the file was moved to, and a fresh "[]" takes the list's
    // place.
    EXPECT_NE(loaded.problem->find("devices.json.invalid.1"), std::string::npos) << *loaded.problem;
    EXPECT_EQ(read_file(path), "[]");
  }
}

TEST(DeviceListFile, SaveInterruptedBeforeRenameLeavesOldFile) {
  auto dir = testsupport::enter_fresh_directory("devlist-save");
  auto path = dir / "devices.json";
  save_device_list(path, {{"Core", "192.168.1.20"}});
  // The third argument is called during the save. Throwing from it stands for an interruption
  // before the rename, so the first saved list must still be the file's content.
  EXPECT_THROW(save_device_list(path, {{"Other", "10.0.0.9"}}, [] { throw std::runtime_error("power cut"); }),
               std::runtime_error);
  EXPECT_EQ(read_file(path), "[[\"Core\", \"192.168.1.20\"]]");
  // No temporary file is left behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
  // Exactly one entry, devices.json, means the temporary file was removed after the failure.
  EXPECT_EQ(files, 1);
}

// is_valid_ipv4 wants exactly four dot-separated decimal parts of 0 to 255, with no leading zero
// ("010"), no space, no suffix and no IPv6 form.
TEST(DeviceAddress, Ipv4Rule) {
  for (const char* good : {"192.168.1.20", "0.0.0.0", "255.255.255.255", "10.0.0.1"}) {
    EXPECT_TRUE(is_valid_ipv4(good)) << good;
  }
  for (const char* bad : {"256.1.1.1", "10.0.0", "10.0.0.1 ", " 10.0.0.1", "::1", "fe80::1", "10.0.0.1.5",
                          "010.0.0.1", "1..2.3", "", "a.b.c.d", "1.2.3.4/24", "1234.1.1.1"}) {
    EXPECT_FALSE(is_valid_ipv4(bad)) << bad;
  }
}

TEST(DeviceAddress, AddChecksAndTheirOrder) {
  DeviceList list{{"Core", "192.168.1.20"}, {"Rack 'A'", "192.168.1.21"}};
  const std::string invalid = "ERROR: Please enter a valid IPv4 address";
  const std::string twice = "ERROR: That device is already in the list";
  struct Case {
    std::string name, address;
    std::optional<std::string> expected;
  };
  // check_new_device returns std::nullopt when the entry may be added, otherwise the error text. A
  // duplicate is the same address, or a name equal byte for byte.
  const Case cases[] = {
      {"Other", "192.168.1.20", twice},      // same address
      {"Core", "192.168.1.30", twice},       // same name, same case
      {"core", "192.168.1.30", std::nullopt},  // other letter case is another name
      {"Rack 'A'", "192.168.1.31", twice},   // apostrophes compare like anything else
      {"Core", "256.1.1.1", invalid},        // the address is checked first
      {"", "192.168.1.40", std::nullopt},    // an empty name is a name
  };
  for (const auto& c : cases) {
    // The invalid-address error is reported even when the name is also taken, so the address is
    // checked before duplicates.
    EXPECT_EQ(check_new_device(list, c.name, c.address), c.expected) << c.name << " " << c.address;
  }
}

}  // namespace
