#pragma once
// The device list and its file, devices.json: one line of compact JSON, an array of
// [name, address] string pairs, non-ASCII written as \u escapes.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct DeviceEntry {
  std::string name;
  std::string address;
  bool operator==(const DeviceEntry&) const = default;
};
using DeviceList = std::vector<DeviceEntry>;

// The file's text could not be read as a device list; what() says why.
class DeviceListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The exact bytes of devices.json for a list.
std::string device_list_to_json(const DeviceList& list);
// Reads the file's text; throws DeviceListError when it is not a list of name/address pairs.
DeviceList parse_device_list(std::string_view text);

// Four dotted decimal parts of one to three digits, each 0 to 255, nothing else.
// Parts with a leading zero ("010") are refused: some tools read them as octal.
bool is_valid_ipv4(std::string_view text);

// The add-device checks: the message for the error line, or nothing when the entry may
// be added.
std::optional<std::string> check_new_device(const DeviceList& list, const std::string& name,
                                            const std::string& address);

struct LoadedDeviceList {
  DeviceList list;
  // Set when the file was unreadable: what was wrong and where the old file now is.
  std::optional<std::string> problem;
};

// Loads devices.json: a missing or empty file is (re)written as an empty list; a file that
// is not a device list is moved aside (devices.json.invalid, or a free numbered name) and
// an empty list is returned with the reason.
LoadedDeviceList load_device_list(const std::filesystem::path& path);

// Writes the list atomically: a temporary file in the same folder, flushed to disk, then
// renamed over the file. Throws std::runtime_error when it cannot be written.
// `before_rename` lets tests interrupt a save between writing and renaming.
void save_device_list(const std::filesystem::path& path, const DeviceList& list,
                      const std::function<void()>& before_rename = {});
