// The "Add Senders" workflow: one sender on the connected device from the form.
#include <initializer_list>
#include <stdexcept>

#include "api/orvo_module.h"
#include "app/action_support.h"
#include "app/orvo_gui.h"

namespace {

bool contains(const std::optional<std::string>& type, std::initializer_list<const char*> parts) {
  if (!type) return false;
  for (const char* part : parts) {
    if (type->find(part) != std::string::npos) return true;
  }
  return false;
}

// Types whose senders carry no port numbers: every channel goes as -1.
bool sender_ports_unnumbered(const std::optional<std::string>& type) {
  return is_one_of(type, {"Tolva-X Core", "Zephon Core", "Selka2 IP Gateway"});
}

}  // namespace

void OrvoGui::create_source(const std::string& label, const std::string& transport1, const std::string& transport2,
                            long long port1, long long port2, const std::string& codec) {
  const PageWidgets& p = pages;
  set_all_flags();
  flags.is_src_being_created = true;
  ui().run([&] { tcl().call({p.create_source_button, "configure", "-state", "disabled"}); });
  update_terminal("Attempting to create source, please wait...");

  const std::optional<std::string> address = ip.get();
  const std::shared_ptr<orvo_module::HttpSession> http = session.get();
  if (!address || !http) throw std::runtime_error("no device is connected");

  // A device without senders answers null: then no label is taken.
  const std::optional<orvo_module::LabelMap> senders = orvo_module::get_sender_uuids(*address, *http);

  if (senders && senders->count(label) != 0) {
    update_terminal("The source '" + label + "' already exists");
  } else if (label.find_first_of(illegal_chars) != std::string::npos) {
    update_terminal("The source label contains an illegal character. The following characters are not allowed: " +
                    illegal_chars);
  } else {
    const std::optional<std::string> device_type = type.get();
    const bool per_stream_choice = is_one_of(device_type, {"Zephon Core", "Plexo I/O"});
    const bool numbered = !sender_ports_unnumbered(device_type);

    orvo_module::SourceParams params;
    params.label = label;
    params.transport_ip = transport1;
    params.sec_transport_ip = transport2;
    params.udp_port = port1;
    params.sec_udp_port = port2;
    params.codec = codec;

    auto field = [this](const std::string& path) {
      return ui().get<std::string>([&] { return tcl().call({path, "get"}); });
    };
    auto variable = [this](const std::string& name) {
      return ui().get<std::string>([&] { return tcl().get_var(name); });
    };

    long long width = parse_whole_number(field(p.src_width_field));
    long long start = numbered ? parse_whole_number(field(p.src_startport_field)) : 0;
    for (long long i = 0; i < width; ++i) params.ports.push_back(numbered ? start + i : -1);

    if (per_stream_choice) {
      params.nics = nic_choice_numbers(variable(p.src_nic));
    } else if (contains(device_type, {"SG", "Solid Grid", "Ostra"})) {
      params.nics = {0, 1};
    } else {
      params.nics = {5, 6};
    }

    params.dscp = parse_whole_number(field(p.src_dscp_field));
    params.ttl = parse_whole_number(field(p.src_ttl_field));
    params.ptype = parse_whole_number(field(p.src_ptype_field));
    if (per_stream_choice) params.ptime = parse_whole_number(variable(p.src_ptime));

    std::string message;
    try {
      message = orvo_module::orvo_create_source(*address, *http, params);
    } catch (const orvo_module::TransportError& e) {
      if (e.kind() == orvo_module::TransportError::Kind::other) throw;
      message = "Error creating sender!";
    }
    update_terminal(message);
  }

  flags.is_src_being_created = false;
  ui().run([&] { tcl().call({p.create_source_button, "configure", "-state", "normal"}); });
}
