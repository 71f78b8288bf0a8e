// Task completion handlers.
#include "base/spawn.h"

#include <stdexcept>

#include "base/log.h"

namespace base {

// Turns a task's exception into text or a log line by rethrowing it and catching it by type; a
// null pointer means no exception and yields an empty text or no line.
std::string EscapeText(std::exception_ptr e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogEscapes::operator()(std::exception_ptr e) const {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    LOGF("task %s failed: %s", task, ex.what());
  } catch (...) {
    LOGF("task %s failed", task);
  }
}

}  // namespace base
