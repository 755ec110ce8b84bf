/*
 * Reads and writes the device list file as JSON and checks new entries. On the way out,
 * device_list_to_json escapes every string itself, so the output holds only ASCII.
 * save_device_list then writes those bytes to a temporary file and renames it over the target. On
 * the way in, load_device_list recreates a missing or empty file and reads the text with
 * parse_device_list through nlohmann::json. A file that fails to parse is renamed to a free
 * .invalid name and replaced by an empty list, and the reason is returned.
 */
#include "client/device_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/ipv4.h"

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point, or U+FFFD for a bad byte.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  int extra = 0;
  char32_t cp = 0;
  // An ASCII byte is one byte, returned as it is.
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= extra; ++k) {
    // A short or broken sequence consumes only the lead byte, so the bytes after it are decoded
    // afresh. For example, E2 41 gives U+FFFD, then 'A'.
    if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += extra + 1;
  // Values above U+10FFFF and UTF-16 surrogate halves are refused only after the whole sequence
  // has been consumed.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

void append_u_escape(std::string& out, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", value);
  out += buf;
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0xFFFF)) {
          append_u_escape(out, cp);
        } else if (cp > 0xFFFF) {
          // Beyond U+FFFF the code point is split into a UTF-16 surrogate pair. For U+1F600,
          // v=0xF600, so the high half is 0xD800+0x3D=0xD83D and the low half is
          // 0xDC00+0x200=0xDE00.
          char32_t v = cp - 0x10000;
          append_u_escape(out, 0xD800 + (v >> 10));
          append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
          out += static_cast<char>(cp);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string device_list_to_json(const DeviceList& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += '[';
    append_json_string(out, list[i].name);
    out += ", ";
    append_json_string(out, list[i].address);
    out += ']';
  }
  out += ']';
  return out;
}

DeviceList parse_device_list(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw DeviceListError(std::string("it is not JSON (") + e.what() + ")");
  }
  if (!doc.is_array()) throw DeviceListError("it does not hold a list of devices");
  DeviceList list;
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& entry = doc[i];
    // Each entry must be exactly a two-element array of strings. The message counts entries from
    // 1.
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string()) {
      throw DeviceListError("entry " + std::to_string(i + 1) + " is not a pair of a name and an address");
    }
    list.push_back({entry[0].get<std::string>(), entry[1].get<std::string>()});
  }
  return list;
}

bool is_valid_ipv4(std::string_view text) { return ipv4::is_ipv4(text); }

std::optional<std::string> check_new_device(const DeviceList& list, const std::string& name,
                                            const std::string& address) {
  if (!is_valid_ipv4(address)) return "ERROR: Please enter a valid IPv4 address";
  for (const auto& e : list) {
    // An entry is a duplicate when either field is already present. A new name at a listed address
    // is refused, and so is a listed name at a new address.
    if (e.address == address || e.name == name) return "ERROR: That device is already in the list";
  }
  return std::nullopt;
}

namespace {

std::filesystem::path free_aside_name(const std::filesystem::path& path) {
  std::filesystem::path aside = path;
  aside += ".invalid";
  // Tries X.invalid, then X.invalid.1, X.invalid.2 and so on, until it finds a name that does not
  // exist.
  for (int n = 1; std::filesystem::exists(aside); ++n) {
    aside = path;
    aside += ".invalid." + std::to_string(n);
  }
  return aside;
}

}  // namespace

LoadedDeviceList load_device_list(const std::filesystem::path& path) {
  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
  // A missing or zero-length file is rewritten as "[]", and an empty list with no problem is
  // returned.
  if (!exists || std::filesystem::file_size(path, ec) == 0) {
    save_device_list(path, {});
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream buf;
  buf << in.rdbuf();
  // Closed before the rename below, so the file is no longer held open when it is moved aside.
  in.close();
  try {
    return {parse_device_list(buf.str()), std::nullopt};
  } catch (const DeviceListError& e) {
    std::filesystem::path aside = free_aside_name(path);
    std::filesystem::rename(path, aside);
    save_device_list(path, {});
    return {{}, "The device list " + path.string() + " could not be read: " + e.what() +
                    ". It was moved to " + aside.string() + "; starting with an empty list."};
  }
}

void save_device_list(const std::filesystem::path& path, const DeviceList& list,
                      const std::function<void()>& before_rename) {
  // The bytes are built before any file is created, so a failure here leaves nothing behind.
  std::string bytes = device_list_to_json(list);
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file is created in the target's folder, so the final rename stays within one
  // file system. mkstemp replaces XXXXXX in tmpl with a unique suffix.
  std::string tmpl = (dir / ".devices.json.XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  size_t written = 0;
  // write may store fewer bytes than asked, so it loops. EINTR retries, and any other error
  // removes the temporary file before throwing.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(err));
    }
    written += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);
  // fsync puts the data on disk before the rename makes it the list. A failed fsync or close
  // removes the temporary file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  }
  if (before_rename) {
    try {
      // If the hook throws, the temporary file is removed and the exception passes on. The
      // existing list file is left as it was.
      before_rename();
    } catch (...) {
      ::unlink(tmpl.c_str());
      throw;
    }
  }
  // rename replaces the target in one step, so readers see either the old list or the new one.
  if (std::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(err));
  }
}
