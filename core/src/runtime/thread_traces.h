#pragma once
// What a thread keeps of the secrets it handled, outside the buffers that wipe them: its
// vector registers hold the last bytes string functions moved through them (glibc's AVX-512
// copies use registers little else touches, so they hold them long), and every save of the
// register file (the first call through a lazily bound symbol, a signal) writes them below
// the stack pointer, where they stay once the call has returned. A thread clears both when
// a task or a command call is over.
namespace vm {

// Clears the vector registers, then the stack below the caller's frame, as deep as a task
// reaches.
void scrub_thread_traces();

// Scrubs when it goes out of scope: declared before the secrets of a scope, it runs after
// they are wiped.
struct ScrubThreadTracesOnExit {
  ScrubThreadTracesOnExit() = default;
  ScrubThreadTracesOnExit(const ScrubThreadTracesOnExit&) = delete;
  ScrubThreadTracesOnExit& operator=(const ScrubThreadTracesOnExit&) = delete;
  ~ScrubThreadTracesOnExit() { scrub_thread_traces(); }
};

}  // namespace vm
