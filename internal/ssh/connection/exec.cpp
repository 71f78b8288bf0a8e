// "exec" on a session channel and the exit report (RFC 4254 section 6.10).
#include "ssh/connection/exec.h"

#include <algorithm>

#include "base/strings.h"
#include "ssh/wire/codec.h"

namespace ssh {

// Runs one remote command from channel open to exit report. RunExec works in a fixed order: it
// sends the request, closes standard input, reads output until the read side ends, and only then
// takes the queued channel requests that say how the command finished. Failures after the open go
// into the result, so the output gathered so far stays with them. The signal table supplies the
// number in the text for a command ended by a signal.
int ExitStatusForSignal(std::string_view name) {
  static const std::pair<const char*, int> kSignals[] = {
      {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8},  {"HUP", 1},   {"ILL", 4},  {"INT", 2},
      {"KILL", 9}, {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11}, {"TERM", 15},
  };
  // TERM gives 128 + 15 = 143, while a name outside the table, such as USR1, falls through to
  // plain 128.
  for (const auto& [n, v] : kSignals) {
    if (name == n) return 128 + v;
  }
  return 128;
}

asio::awaitable<Expected<ExecResult>> RunExec(Connection& conn, std::string cmd, size_t max_output) {
  CO_TRY(auto ch, co_await conn.OpenChannel("session", {}));
  // Queueing lets an exit report that arrives while output is still being read wait for the
  // NextRequest loop below.
  ch->SetRequestPolicy(Channel::RequestPolicy::kQueue);
  ch->SetExtendedPolicy(Channel::ExtendedPolicy::kMerge);
  ExecResult result;

  wire::Writer w;
  w.String(cmd);
  auto accepted = co_await ch->SendRequest("exec", true, w.Take());
  if (!accepted || !*accepted) {
    result.status = base::Fail("ssh: command " + cmd + " failed");
    result.refused = true;
    ch->Close();
    co_return result;
  }
  (void)ch->CloseWrite();

  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = co_await ch->Read(buf);
    if (!n) break;
    // Reading goes on past the limit so that the stream still reaches its end. With a limit of 10
    // and 8 bytes held, a read of 5 keeps 2 and later reads keep 0.
    size_t keep = std::min(*n, max_output - result.output.size());
    result.output.insert(result.output.end(), buf.begin(), buf.begin() + static_cast<long>(keep));
  }

  std::optional<int> exit_status;
  std::optional<std::string> signal;
  std::string signal_message;
  while (auto req = co_await ch->NextRequest()) {
    if (req->want_reply) ch->ReplyRequest(false);
    wire::Reader r(req->data);
    if (req->type == "exit-status") {
      auto v = r.Uint32("exit_status");
      // A report that is cut short or has trailing bytes is ignored, as if it had not been sent.
      if (v && r.Empty()) exit_status = static_cast<int>(*v);
    } else if (req->type == "exit-signal") {
      auto name = r.Text("signal_name");
      auto core = r.Bool("core_dumped");
      auto msg = r.Text("error_message");
      auto lang = r.Text("language_tag");
      if (name && core && msg && lang && r.Empty()) {
        signal = base::PeerText(*name);
        signal_message = base::PeerText(*msg);
      }
    }
  }
  ch->Close();

  // A signal takes precedence when both reports came, and exit_status then stays unset.
  if (exit_status && !signal) {
    result.exit_status = exit_status;
    if (*exit_status != 0)
      result.status = base::Fail(base::Sprintf("Process exited with status %d", *exit_status));
  } else if (signal) {
    std::string text = base::Sprintf("Process exited with status %d from signal %s",
                                     ExitStatusForSignal(*signal), signal->c_str());
    if (!signal_message.empty()) text += ". Reason was: " + signal_message;
    result.status = base::Fail(text);
  } else {
    result.status = base::Fail("wait: remote command exited without exit status or exit signal");
  }
  co_return result;
}

}  // namespace ssh
