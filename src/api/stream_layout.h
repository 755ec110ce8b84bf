#pragma once
// What a device type decides for its streams and interfaces: which ports a new sender or
// receiver names, which NIC pair it uses, which interfaces carry addresses and in which
// write form they go, and the checks a new sender's label must pass. Shared by the window
// and the command-line tool; all pure functions.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo_module {

// Whether the device type is exactly one of `names` (an absent type is none of them).
bool type_is_one_of(const std::optional<std::string>& type, std::initializer_list<std::string_view> names);
// Whether the device type contains one of `parts` (an absent type contains none).
bool type_contains(const std::optional<std::string>& type, std::initializer_list<std::string_view> parts);

// --- labels -------------------------------------------------------------------------

// Characters a sender label may not hold, shown as they are in the refusal.
inline constexpr std::string_view illegal_chars = "~!*()\\/'\"[]|";

// Why a new sender's label is refused, or nothing: a label the device already has comes
// first ("The source '...' already exists"), then a forbidden character.
std::optional<std::string> sender_label_refusal(const std::string& label, bool taken);

// --- ports and NICs of a new stream -------------------------------------------------

// Types whose stream records take the NIC pair chosen per stream ("NICs (pri/sec)") and,
// for senders, a packet time of their own: "Zephon Core" and "Plexo I/O".
bool takes_nic_choice(const std::optional<std::string>& type);
// The NIC pair choices offered for a type: "0/1", "2/3", and for all but a "Plexo I/O"
// also "4/5", "6/7".
std::vector<std::string> nic_choices(const std::optional<std::string>& type);
// The NIC numbers of a choice such as "2/3": its first and third character read as
// numbers; std::invalid_argument for a text of another form.
std::vector<long long> nic_choice_numbers(const std::string& choice);

// Whether a new sender / receiver names its ports by number (from a starting port); the
// other types get -1 per channel (senders) or an empty list per channel (receivers).
bool sender_ports_numbered(const std::optional<std::string>& type);
bool receiver_ports_numbered(const std::optional<std::string>& type);
// The port list of a new stream of `width` channels; `start` is used only when numbered.
std::vector<long long> sender_port_list(const std::optional<std::string>& type, long long width, long long start);
std::vector<std::vector<long long>> receiver_port_list(const std::optional<std::string>& type, long long width,
                                                       long long start);

// The NICs of a new sender / receiver; `choice` ("2/3") is read only for the types that
// take a NIC choice.
std::vector<long long> sender_nics(const std::optional<std::string>& type, const std::string& choice);
std::vector<long long> receiver_nics(const std::optional<std::string>& type, const std::string& choice);

// --- interface addresses ------------------------------------------------------------

// The interfaces whose addresses a type shows and writes, in header order, and the
// set_nics form flags that write them. Empty `nics` for a "Zephon Core" (no interfaces)
// and for an absent type.
struct InterfaceLayout {
  std::vector<int> nics;
  bool plexo_io = false;
  bool sg_io = false;
  bool vp = false;
};
InterfaceLayout interface_layout(const std::optional<std::string>& type);

}  // namespace orvo_module
