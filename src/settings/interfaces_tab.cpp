// The "Interfaces" tab's update of the device's interface addresses.
#include <arpa/inet.h>

#include <stdexcept>

#include "api/orvo_module.h"
#include "api/stream_layout.h"
#include "app/action_support.h"
#include "app/orvo_gui.h"

namespace {

// The NICs shown for a device type and the form they are written in.
orvo_module::InterfaceLayout interface_row(const std::optional<std::string>& type) {
  // A device type with no NICs to show is refused here with an error, before any field is read.
  orvo_module::InterfaceLayout row = orvo_module::interface_layout(type);
  if (row.nics.empty()) throw std::runtime_error("this device type has no interfaces to update");
  return row;
}

}  // namespace

void OrvoGui::update_nics() {
  // The busy flag is set and the button disabled before any check, and the invalid-field path
  // below undoes both.
  set_all_flags();
  update_terminal("Changing interface settings, please wait...\n\n");
  flags.is_interfaces_being_set = true;
  set_button(*this, pages.update_nics_button, false);

  std::optional<std::string> device_ip = ip.get();
  std::shared_ptr<orvo_module::HttpSession> http = session.get();
  if (!device_ip || !http) throw std::runtime_error("no device is connected");
  orvo_module::InterfaceLayout row = interface_row(type.get());

  // Address, mask and gateway of each NIC shown, in header order.
  std::vector<std::string> texts = ui().get<std::vector<std::string>>([&] {
    // Three texts are gathered per NIC, in the order address, mask, gateway, so two NICs give six
    // texts.
    std::vector<std::string> out;
    for (int n : row.nics) {
      NicFields f = pages.nic(n);
      for (const std::string& field : {f.ip_field, f.mask_field, f.gw_field}) out.push_back(tcl().call({field, "get"}));
    }
    return out;
  });
  // A single invalid text stops the update before anything is sent, and the flag and button are
  // restored.
  for (const std::string& text : texts) {
    if (!is_ip_address_text(text)) {
      update_terminal("One or more fields contain invalid data. Please correct the issue and try again");
      flags.is_interfaces_being_set = false;
      set_button(*this, pages.update_nics_button, true);
      return;
    }
  }
  if (row.plexo_io) {
    update_terminal(
        "Sending interface update. Please wait...\n(If you have changed the IP you're using for the current "
        "session,please remove and re-add the device to Orvo Manager)");
  }
  // The texts are padded with empty strings, or cut, to exactly four NICs' worth, because
  // NicValues takes twelve fields in that order.
  texts.resize(12);
  orvo_module::NicValues values{texts[0], texts[1], texts[2], texts[3],  texts[4],  texts[5],
                                texts[6], texts[7], texts[8], texts[9], texts[10], texts[11]};
  // The pause is read once from the atomic value and used for this whole paced write.
  orvo_module::set_nics_paced(std::chrono::milliseconds(nic_write_pause_ms.load()), *device_ip, *http, values,
                              row.plexo_io, row.sg_io, row.vp);
  update_terminal("Interface update sent. Click 'Hardware Info' to check settings have been applied");
  flags.is_interfaces_being_set = false;
  set_button(*this, pages.update_nics_button, true);
}
