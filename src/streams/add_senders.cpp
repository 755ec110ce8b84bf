// The "Add Senders" workflow: one sender on the connected device from the form.
#include <stdexcept>

#include "api/orvo_module.h"
#include "api/stream_layout.h"
#include "app/action_support.h"
#include "app/orvo_gui.h"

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

  const bool taken = senders && senders->count(label) != 0;
  if (std::optional<std::string> refusal = orvo_module::sender_label_refusal(label, taken)) {
    update_terminal(*refusal);
  } else {
    const std::optional<std::string> device_type = type.get();
    const bool per_stream_choice = orvo_module::takes_nic_choice(device_type);
    const bool numbered = orvo_module::sender_ports_numbered(device_type);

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
    params.ports = orvo_module::sender_port_list(device_type, width, start);
    params.nics = orvo_module::sender_nics(device_type, per_stream_choice ? variable(p.src_nic) : std::string());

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
