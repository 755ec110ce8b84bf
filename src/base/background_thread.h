#pragma once
// Threads that do background work for the window (reading many devices, scanning an
// address range) run at a lower scheduling priority than the UI thread, so that a round
// of reads on a machine with few cores never makes the window wait for a time slice.

namespace threading {

// Lowers the calling thread's priority (nice 10). Best effort: where the system refuses,
// the thread runs on as it was.
void lower_this_thread_priority();

}  // namespace threading
