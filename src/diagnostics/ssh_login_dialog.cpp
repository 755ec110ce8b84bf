// The "SSH Login" dialog and the login kept in memory for the run.
//
// A worker that needs the login opens the dialog on the UI thread and waits for its
// answer; the UI thread goes on running its loop, and the dialog's own OK and Cancel
// hand the answer back to the waiting worker. The password lives only in memory: it is
// never written to a file, a Tcl variable or the diagnostic log.
#include <condition_variable>
#include <memory>

#include "base/diag_log.h"
#include "app/orvo_gui.h"

namespace {

// The answer of one dialog, handed from the UI thread to the waiting worker.
struct LoginAnswer {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  std::optional<ssh_access::SshLogin> login;
};

}  // namespace

std::optional<ssh_access::SshLogin> OrvoGui::ssh_login() {
  std::lock_guard one_dialog(ssh_login_dialog_mutex_);
  if (auto kept = ssh_login_.get()) return kept;

  const std::string username = ssh_access::load_ssh_settings().ssh_username;
  auto answer = std::make_shared<LoginAnswer>();
  ui().run([&] {
    open_ssh_login_dialog(username, [answer](std::optional<ssh_access::SshLogin> login) {
      std::lock_guard lock(answer->mutex);
      if (answer->done) return;
      answer->login = std::move(login);
      answer->done = true;
      answer->ready.notify_all();
    });
  });
  std::unique_lock lock(answer->mutex);
  answer->ready.wait(lock, [&] { return answer->done; });
  if (!answer->login) {
    diag::info("SSH login dialog cancelled");
    return std::nullopt;
  }
  ssh_login_.set(answer->login);
  // The user name (never the password) is kept for later runs.
  const std::string& typed = answer->login->username;
  if (!typed.empty() && typed != username) {
    try {
      ssh_access::save_ssh_username(typed);
      ssh_settings_failure_.set({});
    } catch (const std::exception& e) {
      diag::error(std::string("SSH user name not kept: ") + e.what());
      ssh_settings_failure_.set("The SSH user name could not be kept for later runs: " + std::string(e.what()));
    }
  }
  return answer->login;
}

void OrvoGui::report_ssh_settings_failure() {
  std::string note = ssh_settings_failure_.get();
  if (note.empty()) return;
  ssh_settings_failure_.set({});
  term_insert_start(note + "\n\n");
}

void OrvoGui::forget_ssh_login() {
  ssh_login_.set(std::nullopt);
  diag::info("SSH login refused by the device; it will be asked for again");
}

void OrvoGui::open_ssh_login_dialog(const std::string& username,
                                    std::function<void(std::optional<ssh_access::SshLogin>)> answer) {
  const SshLoginDialog& d = ssh_login_dialog;
  const Theme& t = theme_;
  // A dialog left over from an earlier run of this code cannot be answered any more.
  if (tcl().call({"winfo", "exists", d.window}) == "1") tcl().call({"destroy", d.window});

  tcl().call({"toplevel", d.window, "-background", t.window_bg});
  tcl().call({"wm", "title", d.window, "SSH Login"});
  tcl().call({"wm", "transient", d.window, root});
  tcl().call({"wm", "resizable", d.window, "0", "0"});
  tcl().call({"label", d.username_label, "-text", "Username", "-background", t.label_bg, "-foreground", t.label_fg});
  tcl().call({"entry", d.username_field, "-width", "24", "-background", t.entry_bg, "-foreground", t.entry_fg,
              "-insertbackground", t.entry_fg});
  tcl().call({"label", d.password_label, "-text", "Password", "-background", t.label_bg, "-foreground", t.label_fg});
  tcl().call({"entry", d.password_field, "-width", "24", "-show", "*", "-background", t.entry_bg, "-foreground",
              t.entry_fg, "-insertbackground", t.entry_fg});
  tcl().call({d.username_field, "insert", "0", username});

  auto shared_answer = std::make_shared<std::function<void(std::optional<ssh_access::SshLogin>)>>(std::move(answer));
  auto finish = [this, shared_answer](bool ok) {
    const SshLoginDialog& dlg = ssh_login_dialog;
    if (tcl().call({"winfo", "exists", dlg.window}) != "1") return;
    std::optional<ssh_access::SshLogin> login;
    if (ok) {
      login = ssh_access::SshLogin{tcl().call({dlg.username_field, "get"}), tcl().call({dlg.password_field, "get"})};
    }
    // Clear the password entry before the window goes.
    tcl().call({dlg.password_field, "delete", "0", "end"});
    try {
      tcl().call({"grab", "release", dlg.window});
    } catch (const tk::TclError&) {
    }
    tcl().call({"destroy", dlg.window});
    (*shared_answer)(std::move(login));
  };
  std::string ok_command = tcl().callback([finish] { finish(true); }, "ssh_login_ok");
  std::string cancel_command = tcl().callback([finish] { finish(false); }, "ssh_login_cancel");

  tcl().call({"button", d.ok_button, "-text", "OK", "-width", "8", "-command", ok_command, "-background",
              t.button_bg, "-foreground", t.button_fg, "-activebackground", t.button_highlight});
  tcl().call({"button", d.cancel_button, "-text", "Cancel", "-width", "8", "-command", cancel_command,
              "-background", t.button_bg, "-foreground", t.button_fg, "-activebackground", t.button_highlight});
  tcl().call({"grid", d.username_label, "-row", "0", "-column", "0", "-padx", "8", "-pady", "4", "-sticky", "w"});
  tcl().call({"grid", d.username_field, "-row", "0", "-column", "1", "-padx", "8", "-pady", "4"});
  tcl().call({"grid", d.password_label, "-row", "1", "-column", "0", "-padx", "8", "-pady", "4", "-sticky", "w"});
  tcl().call({"grid", d.password_field, "-row", "1", "-column", "1", "-padx", "8", "-pady", "4"});
  tcl().call({"grid", d.ok_button, "-row", "2", "-column", "0", "-padx", "8", "-pady", "8"});
  tcl().call({"grid", d.cancel_button, "-row", "2", "-column", "1", "-padx", "8", "-pady", "8"});

  // Closing the window is a Cancel; Return is OK and Escape is Cancel.
  tcl().call({"wm", "protocol", d.window, "WM_DELETE_WINDOW", cancel_command});
  tcl().call({"bind", d.window, "<Return>", ok_command});
  tcl().call({"bind", d.window, "<Escape>", cancel_command});
  // Modal once it is on screen (a grab needs a viewable window).
  std::string grab_command = tcl().callback(
      [this] {
        try {
          tcl().call({"grab", "set", ssh_login_dialog.window});
        } catch (const tk::TclError&) {
          // Another application holds the grab; the dialog still works without one.
        }
      },
      "ssh_login_grab");
  tcl().call({"bind", d.window, "<Map>", grab_command});
  tcl().call({"focus", username.empty() ? d.username_field : d.password_field});
}
