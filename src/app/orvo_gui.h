#pragma once
// The application object: owns the main window, every widget, the device list, the state
// of the current device, the busy flags and the active tab. Every user action is one of
// its operations. Its operations are defined in the folder of the subsystem they belong to.
// The windows beyond the main one are classes of their own; it makes and holds them and is
// their WindowHost.
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/http_session.h"
#include "api/stream_layout.h"
#include "app/background_runner.h"
#include "app/busy_flags.h"
#include "app/guarded.h"
#include "app/pages.h"
#include "app/theme.h"
#include "app/tk/interp.h"
#include "app/tk/ui_thread.h"
#include "app/waits.h"
#include "app/window_host.h"
#include "client/device_list.h"
#include "client/ssh_access.h"

// The windows beyond the main one (src/network, src/monitor, src/announced); the main
// window makes and holds them, and they reach it through WindowHost.
class NetworkWindow;
class MonitorWindows;
class AnnouncedStreamsWindow;

class OrvoGui : public WindowHost {
 public:
  enum class Start { run_loop, build_only };

  // Builds the window and, with Start::run_loop, runs the window loop until the program
  // ends. With Start::build_only the caller drives the loop (tests, benchmarks).
  explicit OrvoGui(Start start = Start::run_loop, Waits waits = {});
  ~OrvoGui() override;
  OrvoGui(const OrvoGui&) = delete;
  OrvoGui& operator=(const OrvoGui&) = delete;

  // --- task runner ---------------------------------------------------------------
  // Runs `fn` on a new detached worker. A failure that escapes it ends it quietly (it
  // goes to the diagnostic log only).
  void threaded(std::function<void()> fn, std::string name = {});

  // --- terminal pane (callable from any thread; the work runs on the UI thread) ------
  void update_terminal(const std::string& text) override;  // replaces the whole content
  void term_clear();
  void term_append(const std::string& text);
  void term_insert_start(const std::string& text);
  void term_delete_first_line();
  std::string terminal_text();  // the pane's content, without Tk's final newline

  // Shows a failure of a window callback in the terminal pane (UI thread).
  void show_error(const tk::Failure& failure);
  // Ends the process at once.
  [[noreturn]] void destroy_all();

  // --- tabs -------------------------------------------------------------------------
  void set_active_tab(const std::string& tab);
  void highlight_active_tab();
  // Lays out the page with the given key in the page area (UI thread).
  void build_ui(const std::string& page_key);

  // --- device list and device bar ---------------------------------------------------
  void manage_devices();
  void update_device_buttons();
  void highlight_active_device();
  void add_new_device();
  void add_device();
  void set_to_none();
  void remove_device(const DeviceEntry& entry);
  void update_config();

  // --- connection ----------------------------------------------------------------------
  // Chooses a device: a full connection pass for its address (task).
  void set_ip(const std::string& address);
  void show_sync_status();
  // True while `address` and `device_session` are still the current device's: a new
  // connection always brings a new session. For results that arrive late, after the user
  // may have moved on to another device. UI thread.
  bool still_current(const std::optional<std::string>& address,
                     const std::shared_ptr<orvo_module::HttpSession>& device_session) {
    return ip.get() == address && session.get() == device_session;
  }
  // Replaces the terminal pane's content by a device action's result while the action's
  // device (`address` and `device_session`, taken when the action started) is still the
  // current one. The pane speaks of the current device, so the result of a device the user
  // has left behind goes to the diagnostic log instead, with that device's address and the
  // `action`'s name. Any thread; true when the result was shown.
  bool show_if_current(const std::optional<std::string>& address,
                       const std::shared_ptr<orvo_module::HttpSession>& device_session, const std::string& action,
                       const std::string& text);
  // Appends the rest of a result that show_if_current has shown, under the same condition.
  void append_if_current(const std::optional<std::string>& address,
                         const std::shared_ptr<orvo_module::HttpSession>& device_session, const std::string& text);
  // Reads the connected device's settings into the Settings and Interfaces forms (task).
  void update_globals();
  // A connection sequence runs at most this many full passes.
  static constexpr int kMaxConnectionPasses = 3;
  // The address of a reset pass; nothing is read from or sent to it.
  static constexpr const char* kResetAddress = "0.0.0.0";

  // --- field watcher and the sender-type watcher (perpetual loops) ---------------------
  void check_fields();
  void check_protocol_option();
  // One cycle of the sender-type watcher (UI thread): row 8 of "Add Receivers" follows
  // the "Sender Type" while that tab is active.
  void protocol_watcher_cycle();

  // --- state shared with workers ----------------------------------------------------
  tk::Interp& tcl() override { return *tcl_; }
  tk::UiThread& ui() override { return *ui_; }
  const Theme& theme() const override { return theme_; }
  BackgroundRunner& runner() override { return *runner_; }

  // --- what the other windows ask of the main window (WindowHost; UI thread) -----------
  const DeviceList& devices() const override { return device_list; }
  void add_devices(const std::vector<DeviceEntry>& entries) override;
  Choice make_current(const DeviceEntry& entry) override;
  void use_source_sdp(const std::string& sdp) override;

  // --- the windows beyond the main one ------------------------------------------------
  NetworkWindow& network_window() { return *network_window_; }
  MonitorWindows& monitor_windows() { return *monitor_windows_; }
  AnnouncedStreamsWindow& announced_streams_window() { return *announced_streams_window_; }

  const std::string sw_version = "v2.8";
  Guarded<std::optional<std::string>> ip;
  Guarded<std::optional<std::string>> type;
  // The HTTP session of the current device; replaced on every connection that passes the probe.
  Guarded<std::shared_ptr<orvo_module::HttpSession>> session;
  std::atomic<bool> online{false};
  std::atomic<bool> ssm_capability{false};
  Guarded<std::string> active_tab{"Add Senders"};
  Guarded<std::string> sender_receiver{"sender"};
  std::atomic<bool> fields_empty{false};
  // Set once the start-up load of the device list has built the device bar (which clears
  // the connected flag); a connection made before then is knocked offline by it.
  std::atomic<bool> device_list_loaded{false};
  BusyFlags flags;
  std::filesystem::path config_path;

  // Owned by the UI thread.
  DeviceList device_list;
  std::vector<std::pair<std::string, std::string>> button_dict;  // button text -> Tk path
  std::optional<std::string> add_device_window;
  std::optional<std::string> source_window;
  // The sending device whose senders the sender list of "Add Receivers" shows; unset while
  // the list is empty. Its entries are looked up on that device only.
  std::optional<std::string> sender_list_address;
  // The "Source Info" window's widgets (it exists while `source_window` is set).
  struct SourceInfoWidgets {
    std::string window = ".source_window";
    std::string addr1_field = ".source_window.addr1_field";
    std::string addr2_field = ".source_window.addr2_field";
    std::string udp1_field = ".source_window.udp1_field";
    std::string udp2_field = ".source_window.udp2_field";
    std::string width_field = ".source_window.width_field";
    std::string codec_dropdown = ".source_window.codec_dropdown";
    std::string codec = "::orvo_var_source_codec";
    std::string ptime_dropdown = ".source_window.ptime_dropdown";
    std::string ptime = "::orvo_var_source_ptime";
    std::string samplerate_dropdown = ".source_window.samplerate_dropdown";
    std::string samplerate = "::orvo_var_source_samplerate";
    std::string update_button = ".source_window.update_button";
  } source_info;
  PageWidgets pages;

  // Main window widget paths.
  static constexpr const char* root = ".";
  static constexpr const char* device_frame = ".device_frame";
  static constexpr const char* status_frame = ".status_frame";
  static constexpr const char* tab_frame = ".tab_frame";
  static constexpr const char* main_frame = ".main_frame";
  static constexpr const char* term_text = ".term_text";
  static constexpr const char* add_device_button = ".device_frame.add_device_button";
  // The device bar's scroll bar, shown only while its rows do not all fit the screen.
  static constexpr const char* device_scroll = ".device_scroll";
  struct StatusBar {
    std::string online_status_label = ".status_frame.online_status_label";
    std::string online_status = ".status_frame.online_status";
    std::string divider_label2 = ".status_frame.divider_label2";
    std::string device_ip_label = ".status_frame.device_ip_label";
    std::string device_ip = ".status_frame.device_ip";
    std::string divider_label = ".status_frame.divider_label";
    std::string sync_status_label = ".status_frame.sync_status_label";
    std::string refresh_status_button = ".status_frame.refresh_status_button";
    std::string sync_status = ".status_frame.sync_status";
    std::string offline_sync_status = ".status_frame.offline_sync_status";
  } status;
  struct Tabs {
    std::string add_senders_tab = ".tab_frame.add_senders_tab";
    std::string add_receivers_tab = ".tab_frame.add_receivers_tab";
    std::string sessions_tab = ".tab_frame.sessions_tab";
    std::string settings_tab = ".tab_frame.settings_tab";
    std::string interfaces_tab = ".tab_frame.interfaces_tab";
  } tabs;
  // (tab text, tab button path, page key) in tab bar order.
  std::vector<std::array<std::string, 3>> tab_table() const;

  // The font family that stands in for Courier New on this machine.
  std::string status_font_family;

  const Waits waits;

  // --- pages: forms, layouts, busy flags and the field watcher ------------------------
  // Clears every busy flag except `are_ports_being_viewed` and `is_ip_being_changed`
  // (any thread).
  void set_all_flags();
  // One cycle of the field watcher (UI thread); `check_fields` runs it every
  // `waits.field_watcher`.
  void field_watcher_cycle();
  // Replaces a dropdown's options (UI thread); its value stays as it is.
  void set_dropdown_options(const std::string& dropdown, const std::string& variable,
                            const std::vector<std::string>& options);

  // --- stream creation ----------------------------------------------------------------
  // Characters a sender label may not hold, shown as they are in the refusal.
  const std::string illegal_chars{orvo_module::illegal_chars};
  // The sender typed in by hand in the "Source Info" window; empty at start, kept for the
  // whole run. Written on the UI thread, read by `create_dest`.
  Guarded<std::string> sender_multicast_addr1, sender_multicast_addr2, sender_udp_port1, sender_udp_port2,
      sender_width, sender_codec, sender_ptime, sender_samplerate;

  // --- page actions ------------------------------------------------------------------
  // Called by the page buttons with the values read from the widgets at the press.
  // Those marked "task" run on a worker of their own (started with `threaded`); the
  // others run on the UI thread.
  // Add Senders
  void create_source(const std::string& label, const std::string& transport1, const std::string& transport2,
                     long long port1, long long port2, const std::string& codec);  // task
  // Add Receivers
  void create_dest(const std::string& label, bool ssm);                  // task
  void get_advertised_list();                                            // task
  void query_advertised_source(const std::string& selected_source);      // task
  void manual_source_entry(const Theme& theme);                          // UI thread
  // "Browse...": opens the "Announced Streams" window, starting the SAP listener the
  // first time (UI thread). Choosing a stream there fills "Source SDP".
  void browse_announced_streams();
  // Listens for announced streams from the tool's start, so that "Browse..." lists what was
  // heard before it opened (UI thread). A listener that cannot start says so in the window,
  // and "Browse..." tries again.
  void listen_for_announced_streams();
  // Stream monitors: "Monitor - LABEL" windows, each receiving on a thread of its own.
  // Opens a monitor of a device's sender from its record (JSON text), or raises the one
  // open for that sender. UI thread.
  void open_sender_monitor(const std::string& device_name, const std::string& device_address,
                           const std::string& sender_uuid, const std::string& record_json,
                           long long device_packet_time_us = 0) override;
  // Opens a monitor of the stream an SDP describes (`label` names the window), or raises
  // the one open for the same groups and ports. UI thread.
  void open_sdp_monitor(const std::string& label, const std::string& sdp) override;
  // Sessions; `radio` is the direction value: 0 sender, 1 receiver.
  void view_sources();                                                   // task
  void view_destinations();                                              // task
  void view_stream_details(const std::string& uuid, int radio);         // task
  void view_sdp(const std::string& uuid);                                // task
  void monitor_stream(const std::string& uuid);                          // task: a sender's monitor
  void remove_stream(const std::string& uuid, int radio);               // task
  void update_stream(const std::string& uuid, int radio);               // task
  void remove_all_streams(const std::string& direction);                 // UI thread ("senders"/"receivers")
  void change_sender_receiver(const std::string& direction);             // task ("sender"/"receiver")
  void change_session_dropdown(const std::string& direction);            // task ("sender"/"receiver")
  void change_get_sdp_button_state(const std::string& direction);        // task ("sender"/"receiver")
  // Asks an OK/Cancel question in Tk's modal message box (UI thread); true for OK.
  bool ask_ok_cancel(const std::string& title, const std::string& message) override;
  // When set, answers ask_ok_cancel in place of the message box (tests; UI thread only).
  std::function<bool(const std::string& title, const std::string& message)> confirm_dialog;
  // Settings
  void update_sync_domain_priority();                                    // task
  void update_hw_info();                                                 // task
  void update_running_levels();                                          // task
  void view_hardware_info();                                             // task
  void view_sync_info();                                                 // task
  void view_internal_ports();                                            // task
  void read_hca_log(int lines = 10000);                                  // task
  void read_fw_ver(int lines = 6);                                       // task
  void reboot();                                                         // UI thread
  void wait_for_reboot();                                                // task
  // Interfaces
  void update_nics();                                                    // task
  // The pause before every interface write of update_nics, in milliseconds. Always 500
  // in the tool; only tests shorten it.
  std::atomic<int> nic_write_pause_ms{500};

  // --- diagnostics: SSH login and the reboot confirmation ------------------------------
  // The SSH login for an SSH action (worker only). The first call of a run opens the
  // "SSH Login" dialog on the UI thread and waits for its answer; the login is then kept
  // in memory for the run and reused. nullopt when the user cancels.
  std::optional<ssh_access::SshLogin> ssh_login();
  // Forgets the kept login (after the device refused it), so the next action asks again.
  void forget_ssh_login();
  // Puts the note of a failed save of the typed SSH user name (if there is one) at the
  // start of the terminal pane, once; the SSH reads call it after writing their result.
  void report_ssh_settings_failure();
  struct SshLoginDialog {
    std::string window = ".ssh_login";
    std::string username_label = ".ssh_login.username_label";
    std::string username_field = ".ssh_login.username_field";
    std::string password_label = ".ssh_login.password_label";
    std::string password_field = ".ssh_login.password_field";
    std::string ok_button = ".ssh_login.ok_button";
    std::string cancel_button = ".ssh_login.cancel_button";
  } ssh_login_dialog;
  // Asks whether to reboot (UI thread); true for OK. Unset: the modal OK/Cancel message
  // box. Tests replace it, since the message box holds the UI thread until answered.
  std::function<bool()> confirm_reboot;
  // The buttons that the reboot holds disabled for its wait, in order.
  std::vector<std::string> reboot_held_buttons() const;

  // --- the Network window ------------------------------------------------------------
  void build_network_button();  // the "Network" button at the status bar's right end
  void network_list_changed();  // the device list changed: the window's rows follow at once

 private:
  void build_main_window();
  void build_status_bar();
  void build_tab_bar();
  void build_terminal_pane();
  void copy_terminal_selection();
  void start_loops();
  void create_page_widgets();
  void build_device_bar_commands();
  // Measures every page under every device type that changes its layout and sets the
  // window's opening and minimum size to what the largest needs (at least 683x600).
  void fit_window_to_pages();
  // Lays out the device bar's buttons in rows that fit the window's width, in list order,
  // and makes the window tall enough for the bar, the largest page and ten lines of the
  // terminal pane (the bar scrolls where that would not fit the screen).
  void flow_device_bar();
  // The window's minimum height for the device bar's current height.
  void fit_window_height();
  // The height the window needs below the device bar: status bar, tab bar, the largest
  // page and ten lines of the terminal pane.
  int height_below_device_bar();
  // The connection sequence: a full pass (probe, type, status) or, with `child`, a reset pass.
  void connection_pass(const std::string& address, bool child, int pass);
  void connection_pass_rest();
  void adapt_to_type(const std::optional<std::string>& device_type);
  void set_device_bar_state(bool enabled);
  void show_offline_placeholder(bool offline);

  // The entries behind the device bar's buttons, by slot, as of the last rebuild.
  std::vector<DeviceEntry> bar_entries_;
  std::vector<std::string> device_buttons_;
  // False while a connection runs: the bar's buttons and the add-device dialog's "Add"
  // wait for it, also when the bar is rebuilt meanwhile. UI thread.
  bool bar_enabled_ = true;
  // Window sizes (pixels): the opening size, the page area's largest height, and the bar
  // width the buttons were last laid out for.
  int opening_width_ = 683;
  int opening_height_ = 600;
  int largest_page_height_ = 0;
  int bar_flow_width_ = -1;
  bool list_file_unreadable_ = false;

  // The SSH login kept for the run (never written anywhere); one login dialog at a time.
  Guarded<std::optional<ssh_access::SshLogin>> ssh_login_;
  std::mutex ssh_login_dialog_mutex_;
  // Why the typed user name could not be kept in ssh_settings.json; empty when it was.
  Guarded<std::string> ssh_settings_failure_;
  // Opens the login dialog (UI thread); `answer` is called once with the outcome.
  void open_ssh_login_dialog(const std::string& username,
                             std::function<void(std::optional<ssh_access::SshLogin>)> answer);

  std::unique_ptr<tk::Interp> tcl_;
  std::unique_ptr<tk::UiThread> ui_;
  Theme theme_;

  // Saves run one at a time, in the order of the changes.
  struct SaveQueue;
  std::shared_ptr<SaveQueue> saves_;

  // Made with the interpreter (windows.cpp). Deleted there too, where they are known.
  void make_windows();
  // Stops the threads the windows keep beyond their own lifetime (the tool's exit).
  void end_windows();
  struct WindowDeleter {
    void operator()(NetworkWindow* w) const;
    void operator()(MonitorWindows* w) const;
    void operator()(AnnouncedStreamsWindow* w) const;
  };
  std::unique_ptr<NetworkWindow, WindowDeleter> network_window_;
  std::unique_ptr<MonitorWindows, WindowDeleter> monitor_windows_;
  std::unique_ptr<AnnouncedStreamsWindow, WindowDeleter> announced_streams_window_;
  // Declared last, so it goes first: its workers may still use the windows.
  std::unique_ptr<BackgroundRunner> runner_;
};

// The NIC numbers of a "NICs (pri/sec)" choice such as "2/3" (shared with the
// command-line tool).
using orvo_module::nic_choice_numbers;
