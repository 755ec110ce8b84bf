/*
 * Wraps one Tcl interpreter with Tk for C++ callers. Every word sent to Tcl and every result read
 * back passes through the tcl_text conversions, and each call first checks that it runs on the
 * thread that built the Interp. C++ handlers become Tcl commands through a heap-allocated Command
 * record that Tcl frees when the command is deleted. C++ exceptions in handlers and Tcl background
 * errors both become a Failure handed to the single reporter, so a failing callback never unwinds
 * into Tcl's event loop.
 */
#include "app/tk/interp.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "app/tk/tcl_text.h"

namespace tk {
namespace {

// Every text that reaches Tcl goes through here, and every text read back from it
// through `text_of`, so outside bytes are shown whole (see tcl_text.h).
Tcl_Obj* new_text_obj(std::string_view text) {
  std::string converted = to_tcl_text(text);
  return Tcl_NewStringObj(converted.data(), static_cast<int>(converted.size()));
}

std::string text_of(Tcl_Obj* obj) {
  int len = 0;
  // Using the length Tcl returns instead of strlen lets a U+0000, which Tcl stores as C0 80, come
  // back as a real NUL byte.
  const char* s = Tcl_GetStringFromObj(obj, &len);
  return from_tcl_text(std::string_view(s, static_cast<size_t>(len)));
}

// A null pointer, which Tcl_GetVar returns for an unset variable, becomes empty text.
std::string text_of(const char* s) { return s ? from_tcl_text(s) : std::string(); }

}  // namespace

// Tcl keeps the pointer as the command's client data and deletes it through the callback in def,
// so its lifetime follows the Tcl command, not the C++ caller.
struct Interp::Command {
  Interp* owner;
  Handler handler;
  std::string description;
};

std::string kind_of(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                 std::free);
  // When demangling fails, the mangled name is returned instead; the unique_ptr frees the buffer
  // that __cxa_demangle allocated.
  return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

Interp::Interp() : ui_thread_(Tcl_GetCurrentThread()) {
  // The function-local static makes Tcl_FindExecutable run once per process, even if several
  // Interp objects are built.
  static bool tcl_initialised = [] {
    Tcl_FindExecutable(nullptr);
    return true;
  }();
  (void)tcl_initialised;
  interp_ = Tcl_CreateInterp();
  if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
    std::string message = text_of(Tcl_GetStringResult(interp_));
    // A throwing constructor never reaches the destructor, so the half-built interpreter is
    // deleted here.
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
    throw TclError(message, {});
  }
  // Tcl's background errors (failures in -command scripts, bindings, after) reach the
  // same reporter as the failures of our own commands.
  def("bgerror", [this](const Words& args) -> std::string {
    Failure f;
    std::string info = get_var("::errorInfo");
    std::string line;
    for (char c : info) {
      if (c == '\n') {
        f.chain.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    if (!line.empty()) f.chain.push_back(line);
    f.kind = "TclError";
    f.message = args.empty() ? std::string() : args[0];
    report(f);
    return {};
  });
}

Interp::~Interp() {
  if (interp_) Tcl_DeleteInterp(interp_);
}

bool Interp::on_ui_thread() const { return Tcl_GetCurrentThread() == ui_thread_; }

void Interp::check_thread() const {
  if (!on_ui_thread()) throw std::logic_error("Tcl used outside the UI thread");
}

std::string Interp::call(const Words& words) {
  check_thread();
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  for (const auto& w : words) {
    Tcl_Obj* o = new_text_obj(w);
    // The extra reference keeps each word object alive while Tcl evaluates it, and the release
    // after the call frees it.
    Tcl_IncrRefCount(o);
    objv.push_back(o);
  }
  // TCL_EVAL_GLOBAL resolves variable names at global level, whatever Tcl proc is currently
  // active.
  int rc = Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  for (auto* o : objv) Tcl_DecrRefCount(o);
  std::string result = text_of(Tcl_GetObjResult(interp_));
  if (rc == TCL_ERROR) throw TclError(result, text_of(Tcl_GetVar(interp_, "::errorInfo", TCL_GLOBAL_ONLY)));
  return result;
}

std::string Interp::call(std::initializer_list<std::string_view> words) {
  Words w;
  w.reserve(words.size());
  for (auto s : words) w.emplace_back(s);
  return call(w);
}

std::string Interp::eval_trusted(const char* script) {
  check_thread();
  int rc = Tcl_EvalEx(interp_, script, -1, TCL_EVAL_GLOBAL);
  std::string result = text_of(Tcl_GetObjResult(interp_));
  if (rc == TCL_ERROR) throw TclError(result, text_of(Tcl_GetVar(interp_, "::errorInfo", TCL_GLOBAL_ONLY)));
  return result;
}

int Interp::dispatch(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* cmd = static_cast<Command*>(data);
  Words args;
  // objv[0] is the command's own name, so args hold only the words after it.
  args.reserve(objc > 0 ? objc - 1 : 0);
  for (int i = 1; i < objc; ++i) args.push_back(text_of(objv[i]));
  try {
    std::string result = cmd->handler(args);
    Tcl_SetObjResult(interp, new_text_obj(result));
    return TCL_OK;
  } catch (const std::exception& e) {
    Failure f;
    // def already sets the description to the command name when none is given, so objv[0] is only
    // a fallback.
    f.chain.push_back("callback " + (cmd->description.empty() ? std::string(Tcl_GetString(objv[0]))
                                                               : cmd->description));
    if (auto* tcl = dynamic_cast<const TclError*>(&e); tcl && !tcl->trace().empty()) {
      f.chain.push_back(tcl->trace());
    }
    f.kind = kind_of(e);
    f.message = e.what();
    cmd->owner->report(f);
  } catch (...) {
    cmd->owner->report(Failure{{"callback " + cmd->description}, "unknown exception", ""});
  }
  // The failure has been reported; the event loop carries on as if the callback ended.
  Tcl_ResetResult(interp);
  // Returning TCL_OK stops Tcl from also raising a background error, which would report the same
  // failure a second time through bgerror.
  return TCL_OK;
}

void Interp::def(const std::string& name, Handler handler, std::string description) {
  check_thread();
  auto* cmd = new Command{this, std::move(handler), description.empty() ? name : std::move(description)};
  Tcl_CreateObjCommand(
      interp_, name.c_str(), &Interp::dispatch, cmd,
      [](ClientData d) { delete static_cast<Command*>(d); });
}

std::string Interp::callback(std::function<void()> fn, std::string description) {
  return callback(Handler([fn = std::move(fn)](const Words&) {
                    fn();
                    return std::string();
                  }),
                  std::move(description));
}

std::string Interp::callback(Handler fn, std::string description) {
  // Names count up from ::orvo_cb1 per Interp and are never reused, so each callback defines a new
  // command instead of replacing an older one.
  std::string name = "::orvo_cb" + std::to_string(++next_callback_);
  def(name, std::move(fn), std::move(description));
  return name;
}

void Interp::set_error_reporter(std::function<void(const Failure&)> reporter) {
  reporter_ = std::move(reporter);
}

void Interp::report(const Failure& failure) {
  // With no reporter set, failures are dropped silently.
  if (reporter_) reporter_(failure);
}

void Interp::set_var(const std::string& name, std::string_view value) {
  check_thread();
  Tcl_Obj* v = new_text_obj(value);
  if (!Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, v, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG)) {
    throw TclError(text_of(Tcl_GetStringResult(interp_)), {});
  }
}

std::string Interp::get_var(const std::string& name) {
  check_thread();
  Tcl_Obj* v = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY);
  // An unset variable reads as empty text, the same as one set to empty, so callers cannot tell
  // the two apart.
  if (!v) return {};
  return text_of(v);
}

}  // namespace tk
