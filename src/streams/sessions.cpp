// The "Sessions" workflows: stream lists, stream details, SDP, change and removal.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "api/orvo_module.h"
#include "app/action_support.h"
#include "app/orvo_gui.h"
#include "base/diag_log.h"
#include "media/stream_format.h"

namespace {

using orvo_module::LabelMap;

// The radio value (0 sender, 1 receiver) as the API's direction word.
std::string direction_word(int radio) {
  if (radio == 0) return "senders";
  if (radio == 1) return "receivers";
  throw std::invalid_argument("direction value is neither 0 nor 1: " + std::to_string(radio));
}

std::string noun(const std::string& direction) { return direction == "senders" ? "Sender" : "Receiver"; }

std::string not_found_text(const std::string& direction) {
  return noun(direction) + " not found. Is the UUID correct?";
}

std::optional<LabelMap> read_map(const CurrentDevice& d, const std::string& direction) {
  return direction == "senders" ? orvo_module::get_sender_uuids(d.ip, *d.session)
                                : orvo_module::get_receiver_uuids(d.ip, *d.session);
}

// Whether the typed text is exactly one of the map's stream UUIDs.
bool lists_uuid(const std::optional<LabelMap>& map, const std::string& uuid) {
  if (!map) return false;
  for (const auto& [label, stream_uuid] : *map) {
    if (stream_uuid == uuid) return true;
  }
  return false;
}

const std::vector<std::string> sender_parameters = {
    "Label", "Primary Transport IP", "Secondary Transport IP", "Primary UDP Port", "Secondary UDP Port",
    "Codec", "Packet Time",          "DSCP",                   "TTL"};
const std::vector<std::string> receiver_parameters = {"Label", "Link Offset"};

}  // namespace

// Each action takes its device (address and session) when it starts and works on that
// device throughout; its result goes through show_if_current, since the user may have
// chosen another device while this one answered.

void OrvoGui::view_sources() {
  const CurrentDevice d = current_device(*this);
  set_all_flags();
  flags.are_sources_being_viewed = true;
  set_button(*this, pages.view_senders_button, false);
  update_terminal("Checking for senders, please wait...");
  std::optional<LabelMap> map = read_map(d, "senders");
  std::string text = "SENDERS:\n\n";
  if (!map) text += "No sources configured";
  else
    for (const auto& [label, uuid] : *map) text += label + ": " + uuid + "\n";
  show_if_current(d.ip, d.session, "view_sources", text);
  flags.are_sources_being_viewed = false;
  set_button(*this, pages.view_senders_button, true);
}

void OrvoGui::view_destinations() {
  const CurrentDevice d = current_device(*this);
  set_all_flags();
  flags.are_dests_being_viewed = true;
  set_button(*this, pages.view_receivers_button, false);
  update_terminal("Checking for receivers, please wait...");
  std::optional<LabelMap> map = read_map(d, "receivers");
  std::string text = "RECEIVERS:\n\n";
  if (!map) text += "No destinations configured";
  else
    for (const auto& [label, uuid] : *map) text += label + ": " + uuid + "\n";
  show_if_current(d.ip, d.session, "view_destinations", text);
  flags.are_dests_being_viewed = false;
  set_button(*this, pages.view_receivers_button, true);
}

void OrvoGui::view_stream_details(const std::string& uuid, int radio) {
  const std::string direction = direction_word(radio);
  const CurrentDevice d = current_device(*this);
  set_all_flags();
  flags.is_str_being_viewed = true;
  set_button(*this, pages.query_stream_button, false);
  update_terminal("Getting details for stream " + uuid + ", please wait...\n\n");
  std::string text;
  if (lists_uuid(read_map(d, direction), uuid)) {
    for (const std::string& line : orvo_module::get_single_stream_info(d.ip, *d.session, uuid, direction)) {
      text += line + "\n";
    }
  } else {
    text = not_found_text(direction);
  }
  show_if_current(d.ip, d.session, "view_stream_details", text);
  flags.is_str_being_viewed = false;
  set_button(*this, pages.query_stream_button, true);
}

void OrvoGui::view_sdp(const std::string& uuid) {
  const CurrentDevice d = current_device(*this);
  set_all_flags();
  flags.is_str_being_viewed = true;
  set_button(*this, pages.get_sdp_button, false);
  update_terminal("Getting SDP for stream " + uuid + ", please wait...\n\n");
  // The UUID goes into the URL as one path segment; an unknown one gets the device's
  // not-found document, shown as it is.
  std::string sdp = orvo_module::get_sdp(d.ip, *d.session, uuid);
  std::string text;
  for (const std::string& line : sdp_lines(sdp)) text += line + "\n";
  show_if_current(d.ip, d.session, "view_sdp", text);
  flags.is_str_being_viewed = false;
  set_button(*this, pages.get_sdp_button, true);
}

// "Monitor": a monitor of the sender with the typed UUID, from its record read anew. The
// monitor names the device it was opened from; when the user has moved on to another
// device meanwhile, none is opened and the result goes to the log.
void OrvoGui::monitor_stream(const std::string& uuid) {
  const CurrentDevice d = current_device(*this);
  set_all_flags();
  flags.is_str_being_viewed = true;
  set_button(*this, pages.monitor_stream_button, false);
  update_terminal("Opening a monitor of stream " + uuid + ", please wait...\n\n");
  if (!lists_uuid(read_map(d, "senders"), uuid)) {
    show_if_current(d.ip, d.session, "monitor_stream", not_found_text("senders"));
  } else {
    const orvo_module::Value sender =
        orvo_module::get_json(d.ip, *d.session, "/morvek/senders/" + orvo_module::path_segment(uuid),
                              orvo_module::default_http_port);
    const std::string record = sender.dump();
    // A sender at packet time 0 sends at its device's: the hardware record says which.
    long long device_us = 0;
    if (media::sends_at_device_packet_time(sender)) {
      device_us = media::device_packet_time_us(
          orvo_module::get_json(d.ip, *d.session, "/morvek/hardware", orvo_module::default_http_port));
    }
    // The check and the opening are one step of the UI thread, as for any result shown.
    const bool opened = ui().get<bool>([&] {
      if (!still_current(d.ip, d.session)) return false;
      std::string name;
      for (const DeviceEntry& e : device_list) {
        if (e.address == d.ip) {
          name = e.name;
          break;
        }
      }
      // A record that describes no stream to receive replaces this text by the reason.
      update_terminal("Monitor of stream " + uuid + " opened in its own window");
      open_sender_monitor(name, d.ip, uuid, record, device_us);
      return true;
    });
    if (!opened) {
      diag::info("monitor_stream on " + d.ip +
                 " answered after another connection was made; not shown: no monitor opened of stream " + uuid);
    }
  }
  flags.is_str_being_viewed = false;
  set_button(*this, pages.monitor_stream_button, true);
}

void OrvoGui::remove_stream(const std::string& uuid, int radio) {
  const std::string direction = direction_word(radio);
  const CurrentDevice d = current_device(*this);
  set_all_flags();
  flags.is_str_being_removed = true;
  set_button(*this, pages.remove_stream_button, false);
  update_terminal("Removing stream, please wait...\n\n");
  std::string text;
  if (!lists_uuid(read_map(d, direction), uuid)) {
    text = not_found_text(direction);
  } else {
    orvo_module::orvo_remove(d.ip, *d.session, uuid, direction);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (lists_uuid(read_map(d, direction), uuid)) {
      text = noun(direction) + " not removed";
    } else {
      text = noun(direction) + " removed: " + uuid;
    }
  }
  show_if_current(d.ip, d.session, "remove_stream", text);
  flags.is_str_being_removed = false;
  set_button(*this, pages.remove_stream_button, true);
}

void OrvoGui::update_stream(const std::string& uuid, int radio) {
  const std::string direction = direction_word(radio);
  const CurrentDevice d = current_device(*this);
  const std::optional<std::string> device_type = type.get();
  set_all_flags();
  flags.is_str_being_updated = true;
  update_terminal("Sending parameter update, please wait...");
  std::string text;
  if (!lists_uuid(read_map(d, direction), uuid)) {
    text = not_found_text(direction);
  } else {
    auto [choice, value] = ui().get<std::pair<std::string, std::string>>([this] {
      return std::pair{tcl().get_var(pages.stream_parameter), tcl().call({pages.update_field, "get"})};
    });
    // A sender's two transport addresses change together, except on a "Zephon".
    std::string param = choice;
    if (direction == "senders" && device_type != std::optional<std::string>("Zephon") &&
        (choice == "Primary Transport IP" || choice == "Secondary Transport IP")) {
      param = "Transport IPs";
    }
    try {
      orvo_module::orvo_update(d.ip, *d.session, uuid, direction, param, value);
      text = "Stream updated: " + uuid;
    } catch (const std::exception&) {
      text = "Unable to update stream. Ensure the UUID and parameter value are correct";
    }
  }
  show_if_current(d.ip, d.session, "update_stream", text);
  flags.is_str_being_updated = false;
}

bool OrvoGui::ask_ok_cancel(const std::string& title, const std::string& message) {
  if (confirm_dialog) return confirm_dialog(title, message);
  return tcl().call({"tk_messageBox", "-type", "okcancel", "-title", title, "-message", message, "-parent", root}) ==
         "ok";
}

void OrvoGui::remove_all_streams(const std::string& direction) {
  if (direction != "senders" && direction != "receivers") {
    throw std::invalid_argument("direction is neither senders nor receivers: " + direction);
  }
  const std::string title = direction == "senders" ? "Remove All Senders" : "Remove All Receivers";
  const std::string message = "This action will remove all " + direction +
                              ", and cannot be undone. Are you sure you wish to proceed?";
  if (!ask_ok_cancel(title, message)) return;
  threaded(
      [this, direction] {
        std::optional<CurrentDevice> d;
        try {
          d = current_device(*this);
          orvo_module::remove_all_sessions(d->ip, *d->session, direction);
          std::this_thread::sleep_for(std::chrono::seconds(1));
          std::optional<LabelMap> left = read_map(*d, direction);
          show_if_current(d->ip, d->session, "remove_all_streams",
                          !left || left->empty()
                              ? (direction == "senders" ? "All senders removed!" : "All receivers removed!")
                              : "Not all " + direction + " were removed, please check the log");
        } catch (const std::exception& e) {
          // Shown as a failing button command is; when the user has moved on to another
          // device meanwhile, it goes to the diagnostic log alone, with this device's address.
          tk::Failure failure{{"remove_all_streams " + direction}, tk::kind_of(e), e.what()};
          const bool shown = ui().get<bool>([&] {
            if (d && !still_current(d->ip, d->session)) return false;
            show_error(failure);
            return true;
          });
          if (!shown) {
            diag::error("remove_all_streams " + direction + " on " + d->ip +
                        " failed after another connection was made: " + failure.kind + ": " + failure.message);
          }
        }
      },
      "remove_all_streams");
}

void OrvoGui::change_sender_receiver(const std::string& direction) {
  sender_receiver.set(direction);
  threaded([this, direction] { change_session_dropdown(direction); }, "change_session_dropdown");
  threaded([this, direction] { change_get_sdp_button_state(direction); }, "change_get_sdp_button_state");
}

void OrvoGui::change_session_dropdown(const std::string& direction) {
  ui().run([&] {
    set_dropdown_options(pages.stream_parameter_dropdown, pages.stream_parameter,
                         direction == "sender" ? sender_parameters : receiver_parameters);
    tcl().set_var(pages.stream_parameter, "Label");
  });
}

void OrvoGui::change_get_sdp_button_state(const std::string& direction) {
  set_button(*this, pages.get_sdp_button, direction == "sender");
  set_button(*this, pages.monitor_stream_button, direction == "sender");
}
