// Completion handlers for spawned coroutines, so nothing escapes a task
// silently. Exceptions mean bugs here (errors travel as values).
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace base {

// The text of an escaped exception: its what(), or "unknown exception".
std::string EscapeText(std::exception_ptr e);

// For the programs' tasks: logs "task %s failed: %s" and lets the rest run.
struct LogEscapes {
  const char* task;
  void operator()(std::exception_ptr e) const;
};

// For library tasks, which never log: an exception ends only what the task
// served. fn receives the exception's text (EscapeText) and ends it, for
// example by closing the connection with an error.
template <class Fn>
struct OnEscape {
  Fn fn;
  void operator()(std::exception_ptr e) {
    if (e) fn(EscapeText(e));
  }
};
template <class Fn>
OnEscape(Fn) -> OnEscape<Fn>;

// For tests and fuzz targets: the exception leaves the event loop, which
// ends the program loudly.
struct RethrowEscapes {
  void operator()(std::exception_ptr e) const {
    if (e) std::rethrow_exception(e);
  }
};

}  // namespace base
