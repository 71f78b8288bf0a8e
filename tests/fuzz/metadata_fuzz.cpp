// The tunnel metadata decoder: crashes, the encode/decode round trip, and,
// when FUZZ_METADATA_MODEL names the independent Python model of the
// decoding rules, agreement with it on every input (the model reads one
// hex line per document and answers "ok D U P" or "fail").
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tunnelproto/metadata.h"

namespace {

std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string HexOrDash(std::string_view s) { return s.empty() ? "-" : Hex(s); }

// The model as a child process, one request line and one answer line per
// input. Raw descriptors with retries: libFuzzer's timeout alarm interrupts
// blocking reads and writes.
class Model {
 public:
  explicit Model(const char* script) {
    int to_child[2], from_child[2];
    FUZZ_CHECK(pipe(to_child) == 0 && pipe(from_child) == 0, "pipes");
    pid_t pid = fork();
    FUZZ_CHECK(pid >= 0, "fork");
    if (pid == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      execl("/usr/bin/python3", "python3", "-u", script, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }

  std::string Ask(std::string_view doc) {
    std::string line = Hex(doc) + "\n";
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = write(in_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      FUZZ_CHECK(n > 0, "model request");
      done += static_cast<size_t>(n);
    }
    for (;;) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string answer = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return answer;
      }
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      FUZZ_CHECK(n > 0, "model answered");
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

Model* TheModel() {
  static Model* model = [] () -> Model* {
    const char* script = std::getenv("FUZZ_METADATA_MODEL");
    if (!script || !*script) return nullptr;
    signal(SIGPIPE, SIG_IGN);
    static Model m(script);
    return &m;
  }();
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto req = tunnelproto::DecodeTunnelRequest(doc);
  if (req) {
    auto again = tunnelproto::DecodeTunnelRequest(tunnelproto::EncodeTunnelRequest(*req));
    FUZZ_CHECK(again.has_value() && again->Domain == req->Domain && again->AuthUser == req->AuthUser &&
                   again->AuthPass == req->AuthPass,
               "metadata round trip");
  }
  if (Model* model = TheModel()) {
    std::string ours = req ? "ok " + HexOrDash(req->Domain) + " " + HexOrDash(req->AuthUser) + " " +
                                 HexOrDash(req->AuthPass)
                           : "fail";
    std::string theirs = model->Ask(doc);
    if (ours != theirs) {
      std::fprintf(stderr, "decoder: %s\nmodel:   %s\n", ours.c_str(), theirs.c_str());
      if (!req) std::fprintf(stderr, "decoder error: %s\n", req.error().Message().c_str());
      FUZZ_CHECK(false, "decoder and model disagree");
    }
  }
  return 0;
}
