#pragma once
// What `orvo monitor` and `orvo record` share: the stream to receive, named on a device or
// described by an SDP file, and Ctrl-C (or a TERM) ending the reception.
#include <signal.h>

#include <optional>
#include <string>

#include "cli/common.h"
#include "media/stream_format.h"

namespace orvo_cli {

struct StreamToReceive {
  media::StreamSource source;
  std::optional<Device> device;  // set when the sender was named on a device
  std::string uuid;              // its UUID then, else empty
};

// The sender LABEL of DEVICE, or the stream the SDP file describes (one of the two is
// given). A file that describes no stream to receive is a usage error, since it is the
// user's to mend before anything is asked; a device's sender that cannot be received is a
// failure. `verb` names the command's work in the message ("monitor", "record").
StreamToReceive stream_to_receive(const Globals& g, const std::string& device, const std::string& label,
                                  const std::string& sdp_file, const std::string& verb);

// While one lives, SIGINT and SIGTERM set `interrupted()` instead of ending the program.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

bool interrupted();

}  // namespace orvo_cli
