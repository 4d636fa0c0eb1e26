#pragma once
// Tasks that nobody awaits: a backup or restore job and each file of it run on a thread of
// their own, detached at once, and the queue they feed is the only sign of their end. The
// process counts them, so that a test or an orderly shutdown can wait until none is left.
#include <chrono>
#include <cstddef>
#include <functional>

namespace vm {

// Starts `task` on a detached thread of its own: one that an earlier task left idle in the
// last two seconds, else a new one. When no thread can be started, the task runs on the
// calling thread before this returns.
void spawn_detached(std::move_only_function<void()> task);

std::size_t detached_tasks_running();

// True once no detached task runs; false when `timeout` passed first.
bool wait_for_detached_tasks(std::chrono::milliseconds timeout);

}  // namespace vm
