#include "base/background_thread.h"

#include <sys/resource.h>
#include <unistd.h>

namespace threading {

void lower_this_thread_priority() {
  // On Linux the nice value is a property of each thread, named by its thread ID.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
}

}  // namespace threading
