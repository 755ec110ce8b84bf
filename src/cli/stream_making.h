#pragma once
// Making a new sender or receiver (client/stream_making.h), as the commands name it.
#include "cli/common.h"
#include "cli/checks.h"
#include "client/stream_making.h"

namespace orvo_cli {

using device_ops::NewSender;
using device_ops::ReceiverSource;
using device_ops::ManualSender;
using device_ops::NewReceiver;
using device_ops::CreateOutcome;
using device_ops::create_sender;
using device_ops::create_receiver;
using device_ops::check_new_sender;
using device_ops::check_new_receiver;

}  // namespace orvo_cli
