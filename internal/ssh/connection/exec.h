// Running one command on a "session" channel (RFC 4254 sections 6.5 and
// 6.10): the "exec" request, standard input closed at once, both output
// streams collected in arrival order, and the exit report.
#pragma once

#include <optional>
#include <string>

#include "ssh/connection/connection.h"

namespace ssh {

// What RunExec keeps of a command's output unless told otherwise.
inline constexpr size_t kMaxExecOutput = 8 * 1024 * 1024;

struct ExecResult {
  // Standard output and standard error, interleaved as they arrived; at
  // most RunExec's max_output bytes are kept, the rest is read and dropped.
  Bytes output;
  // Success for exit status 0; otherwise "Process exited with status %v"
  // (with " from signal %v" and ". Reason was: %v" for a signal),
  // "wait: remote command exited without exit status or exit signal", or
  // "ssh: command %v failed" when the server refused the request.
  Expected<void> status;
  // The command's exit status when it reported one and no signal.
  std::optional<int> exit_status;
  // The server refused the "exec" request: the command never started.
  bool refused = false;
};

// Opens a session channel and runs cmd. Fails only when the channel cannot
// be opened (the open's error, "ssh: rejected: ..." when refused); every
// later failure is in ExecResult::status.
asio::awaitable<Expected<ExecResult>> RunExec(Connection& conn, std::string cmd,
                                              size_t max_output = kMaxExecOutput);

// 128 plus the signal's number for the names ABRT ALRM FPE HUP ILL INT KILL
// PIPE QUIT SEGV TERM; 128 for any other name.
int ExitStatusForSignal(std::string_view name);

}  // namespace ssh
