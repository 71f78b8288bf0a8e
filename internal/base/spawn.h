// Completion handlers for spawned coroutines, so nothing escapes a task
// silently. Exceptions mean bugs here (errors travel as values).
#pragma once

#include <exception>

namespace base {

// For the programs' tasks: logs "task %s failed: %s" and lets the rest run.
struct LogEscapes {
  const char* task;
  void operator()(std::exception_ptr e) const;
};

// For library tasks, which never log: the exception leaves the event loop,
// which ends the program loudly.
struct RethrowEscapes {
  void operator()(std::exception_ptr e) const {
    if (e) std::rethrow_exception(e);
  }
};

}  // namespace base
