#pragma once
// The thin C++ layer over Tcl/Tk. One Interp per process, owned by the UI thread.
//
// Text from outside the program (device names, replies, typed values) only ever reaches
// Tcl as separate words of `call`, each its own Tcl_Obj: it is never parsed as script.
// `eval_trusted` is for fixed scripts written in this program's source.
#include <tcl.h>
#include <tk.h>

#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tk {

// A Tcl command failed; `what()` is Tcl's result text, `trace()` its errorInfo.
class TclError : public std::runtime_error {
 public:
  TclError(const std::string& message, std::string trace)
      : std::runtime_error(message), trace_(std::move(trace)) {}
  const std::string& trace() const { return trace_; }

 private:
  std::string trace_;
};

// What a failed callback reports: the chain of calls (outermost first), the kind of
// failure and its message.
struct Failure {
  std::vector<std::string> chain;
  std::string kind;
  std::string message;
};

using Words = std::vector<std::string>;
using Handler = std::function<std::string(const Words& args)>;

class Interp {
 public:
  // Creates the interpreter and loads Tk; throws TclError when Tk cannot start
  // (no display, for one). The calling thread becomes the UI thread.
  Interp();
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  Tcl_Interp* raw() const { return interp_; }
  bool on_ui_thread() const;

  // Runs one command whose words are passed separately; returns its result.
  std::string call(const Words& words);
  std::string call(std::initializer_list<std::string_view> words);
  // Runs a fixed script from this program's own source (never outside text).
  std::string eval_trusted(const char* script);

  // Defines a Tcl command that runs `handler` with the words after its name.
  void def(const std::string& name, Handler handler, std::string description = {});
  // Defines a fresh command for `fn` and returns its name, for -command options and bindings.
  std::string callback(std::function<void()> fn, std::string description = {});
  std::string callback(Handler fn, std::string description = {});

  // Failures in callbacks (C++ exceptions in defined commands, and Tcl background
  // errors in any window) go to this reporter, on the UI thread.
  void set_error_reporter(std::function<void(const Failure&)> reporter);
  void report(const Failure& failure);

  void set_var(const std::string& name, std::string_view value);
  std::string get_var(const std::string& name);

 private:
  struct Command;
  static int dispatch(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
  void check_thread() const;

  Tcl_Interp* interp_ = nullptr;
  Tcl_ThreadId ui_thread_;
  std::function<void(const Failure&)> reporter_;
  unsigned next_callback_ = 0;
};

// The readable name of an exception's type ("std::invalid_argument").
std::string kind_of(const std::exception& e);

}  // namespace tk
