#pragma once
namespace vm {

// Frees what OpenSSL keeps for the calling thread (its error queue, its random generator).
// A detached task calls it last: the thread then waits idle for the next task and may end
// while the process exits, and a thread's end that frees this state at the moment OpenSSL's
// exit handler frees the library's is a double free. OpenSSL sets it up again on next use.
void end_thread_crypto_state();

}  // namespace vm
