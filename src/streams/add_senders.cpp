// The "Add Senders" workflow: one sender on the connected device from the form.
#include <stdexcept>

#include "api/orvo_module.h"
#include "api/stream_layout.h"
#include "app/action_support.h"
#include "app/orvo_gui.h"

void OrvoGui::create_source(const std::string& label, const std::string& transport1, const std::string& transport2,
                            long long port1, long long port2, const std::string& codec) {
  const PageWidgets& p = pages;
  // Everything the sender is built from is taken now, together with the device it goes to:
  // the label-map read below can be slow, and a connection to another device made
  // meanwhile changes the device type and resets the NIC choice. The texts are read as
  // numbers where they are used, as before.
  const std::optional<std::string> address = ip.get();
  const std::shared_ptr<orvo_module::HttpSession> http = session.get();
  const std::optional<std::string> device_type = type.get();
  struct Form {
    std::string width, start, dscp, ttl, ptype, nic, ptime;
  };
  set_all_flags();
  flags.is_src_being_created = true;
  const Form form = ui().get<Form>([&] {
    tcl().call({p.create_source_button, "configure", "-state", "disabled"});
    auto field = [this](const std::string& path) { return tcl().call({path, "get"}); };
    return Form{field(p.src_width_field), field(p.src_startport_field), field(p.src_dscp_field),
                field(p.src_ttl_field),   field(p.src_ptype_field),     tcl().get_var(p.src_nic),
                tcl().get_var(p.src_ptime)};
  });
  update_terminal("Attempting to create source, please wait...");

  if (!address || !http) throw std::runtime_error("no device is connected");

  // A device without senders answers null: then no label is taken.
  const std::optional<orvo_module::LabelMap> senders = orvo_module::get_sender_uuids(*address, *http);

  const bool taken = senders && senders->count(label) != 0;
  std::string message;
  if (std::optional<std::string> refusal = orvo_module::sender_label_refusal(label, taken)) {
    message = *refusal;
  } else {
    const bool per_stream_choice = orvo_module::takes_nic_choice(device_type);
    const bool numbered = orvo_module::sender_ports_numbered(device_type);

    orvo_module::SourceParams params;
    params.label = label;
    params.transport_ip = transport1;
    params.sec_transport_ip = transport2;
    params.udp_port = port1;
    params.sec_udp_port = port2;
    params.codec = codec;

    long long width = parse_whole_number(form.width);
    long long start = numbered ? parse_whole_number(form.start) : 0;
    params.ports = orvo_module::sender_port_list(device_type, width, start);
    params.nics = orvo_module::sender_nics(device_type, per_stream_choice ? form.nic : std::string());

    params.dscp = parse_whole_number(form.dscp);
    params.ttl = parse_whole_number(form.ttl);
    params.ptype = parse_whole_number(form.ptype);
    if (per_stream_choice) params.ptime = parse_whole_number(form.ptime);

    try {
      message = orvo_module::orvo_create_source(*address, *http, params);
    } catch (const orvo_module::TransportError& e) {
      if (e.kind() == orvo_module::TransportError::Kind::other) throw;
      message = "Error creating sender!";
    }
  }
  show_if_current(address, http, "create_source", message);

  flags.is_src_being_created = false;
  ui().run([&] { tcl().call({p.create_source_button, "configure", "-state", "normal"}); });
}
