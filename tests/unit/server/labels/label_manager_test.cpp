// The pure pieces of the label manager: shell quoting and label arguments
// (checked through real shells), Basic-authentication values (checked with
// an independent bcrypt), the text allowed into labels, and the Add
// failures that stop before any remote command.
#include "server/labels/label_manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace server::labels {
namespace {

// Runs argv (no shell in between) and returns its standard output and exit
// status; stderr is left alone.
struct RunResult {
  std::string out;
  // A value of -1 means there is no exit status: the pipe could not be made, or the child was
  // ended by a signal.
  int status = -1;
};

// The child writes into a pipe that the parent drains to its end before it waits for the child;
// waiting first could block both once the output fills the pipe. argv must hold at least the
// program, given as a path, since execv does not search PATH.
RunResult runProgram(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // After dup2 the pipe's write end lives on as standard output, so both original descriptors
    // can be closed.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    // execv wants pointers to non-const characters but does not write to them, and argv outlives
    // the call, so the cast strings stay valid.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv failed. _exit skips the exit handlers and the stdio buffers the
    // child inherited, which would otherwise run or be written a second time; 127 is the status
    // shells use for a command not found.
    _exit(127);
  }
  // The parent has to give up its own write end, or read would never report the end of the output:
  // the pipe would still have a writer.
  close(fds[1]);
  RunResult r;
  char buf[4096];
  // Appending by length keeps NUL bytes in the output. The loop ends at the end of the pipe (0) or
  // on a read error (-1).
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

bool executable(const char* path) { return access(path, X_OK) == 0; }

// A temporary directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "labels-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer; the name it
    // returns is copied into path_ before tmpl goes away.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error_code, remove_all reports failures there and does not throw out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // The stream is a temporary that closes at the end of its statement, so the content is written
  // out before the path is handed to another program.
  std::string File(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// "$2a$10$" and 53 characters of bcrypt's base-64 alphabet.
bool isBcrypt2a10(const std::string& hash) {
  // 60 is the 7 characters of the prefix plus the 53 that follow. rfind with position 0 compares
  // at the start alone.
  if (hash.size() != 60 || hash.rfind("$2a$10$", 0) != 0) return false;
  for (char c : hash.substr(7)) {
    bool ok = c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Nothing but the exact text "true" counts; an unset CI, "1" or "TRUE" gives false.
bool inCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// A single-quoted shell word cannot contain a single quote, so the quoting closes the word, adds
// \' and opens it again: it's becomes 'it' then \' then 's', written without blanks so that the
// shell joins them. Other characters pass through unchanged, and empty text still yields a word,
// ''.
TEST(ShellQuoteTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"a b\tc", "'a b\tc'"},
      {"$(rm -rf x)", "'$(rm -rf x)'"},
      {"`id`", "'`id`'"},
      {R"($HOME \ "q")", R"('$HOME \ "q"')"},
      {"line\nbreak", "'line\nbreak'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shellQuote(c.in), c.want);
  }
}

// Key, "=" and value are quoted together as one word, so a quote in the key is treated like one in
// the value. An empty value keeps its "=", and a second "=" inside the value stays as it is.
TEST(LabelFlagTest, Table) {
  struct Case {
    std::string key, value, want;
  };
  const Case cases[] = {
      {"traefik.http.routers.r.tls", "true", "'traefik.http.routers.r.tls=true'"},
      {"k", "", "'k='"},
      {"k", "Host(`a.b`)", "'k=Host(`a.b`)'"},
      {"k", "bob's pass", "'k=bob'\\''s pass'"},
      {"a'b", "$(x) `y`", "'a'\\''b=$(x) `y`'"},
      {"k", "v=w", "'k=v=w'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.value);
    EXPECT_EQ(labelFlag(c.key, c.value), c.want);
  }
}

// Each quoted text, handed to a real shell, comes back exactly: the shell
// sees one word and expands nothing inside it.
TEST(ShellQuoteTest, RoundTripThroughShells) {
  const std::vector<std::string> texts = {
      "",
      "plain",
      "it's",
      "'",
      "''",
      "'\\''",
      "a b  c",
      "$(echo pwned)",
      "`echo pwned`",
      "$HOME ${PATH} $1 $$ $?",
      R"(\ \\ \n)",
      "\"double\"",
      "tab\there",
      "new\nline\n",
      "semi;colon && or || pipe | amp &",
      "<in >out 2>&1 *glob? [ab] {a,b} ~user #hash !bang",
      "-n",
      "caf\xc3\xa9 \xe2\x82\xac",
      "=,()",
  };
  int shells_run = 0;
  for (const char* shell : {"/bin/sh", "/bin/bash", "/bin/dash"}) {
    // A shell that is not installed is passed over; the count checked after the loop keeps the
    // test from passing with no shell at all.
    if (!executable(shell)) continue;
    ++shells_run;
    for (const auto& t : texts) {
      SCOPED_TRACE(std::string(shell) + ": " + t);
      // The text is an argument of printf, not its format, so percent signs and backslashes in it
      // are printed literally. Reading through a pipe also keeps the final newline of
      // "new\nline\n", which a command substitution would strip.
      RunResult r = runProgram({shell, "-c", "printf %s " + shellQuote(t)});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, t);
      // As a label argument: the key, "=" and the value as one word.
      RunResult flag = runProgram({shell, "-c", "printf '%s|' " + labelFlag("k'ey", t) + " end"});
      EXPECT_EQ(flag.out, "k'ey=" + t + "|end|");
    }
  }
  EXPECT_GT(shells_run, 0) << "no shell to check quoting with";
}

// Verifies user:hash with Debian's python3-bcrypt (a bcrypt of its own,
// not the libcrypt that produced the value). Returns 0 on a match, 1 on a
// mismatch, other values when the verifier could not run.
int verifyIndependently(const std::string& pass, const std::string& htpasswd) {
  TempDir dir;
  // The search is for ":$2", the colon together with the start of the hash, and the +1 steps over
  // the colon. In "bob:$2a$10$..." it is found at 3 and the hash is taken from 4.
  std::string hash = htpasswd.substr(htpasswd.find(":$2") + 1);
  // Password and hash travel in files read as raw bytes, so no shell, argument decoding or added
  // newline can alter what is compared.
  std::string pass_file = dir.File("pass", pass);
  std::string hash_file = dir.File("hash", hash);
  const char* script =
      "import sys, bcrypt\n"
      "pw = open(sys.argv[1], 'rb').read()\n"
      "h = open(sys.argv[2], 'rb').read()\n"
      "sys.exit(0 if bcrypt.checkpw(pw, h) else 1)\n";
  RunResult r = runProgram({"/usr/bin/python3", "-c", script, pass_file, hash_file});
  return r.status;
}

// The import is tried in a separate Python process; when the interpreter is absent, && stops
// before anything is started.
bool independentBcryptAvailable() {
  return executable("/usr/bin/python3") &&
         runProgram({"/usr/bin/python3", "-c", "import bcrypt"}).status == 0;
}

TEST(GenerateHTPasswdTest, FormatAndIndependentVerification) {
  if (!independentBcryptAvailable()) {
    // FAIL() returns from the test, so the skip below is reached only when CI is not "true".
    if (inCi()) FAIL() << "python3-bcrypt is missing (CI=true: a missing peer is a failure)";
    GTEST_SKIP() << "python3-bcrypt is missing";
  }
  struct Case {
    std::string user, pass;
  };
  // The rows include a password of exactly 72 bytes, the longest accepted, and an empty user name.
  // The third password mixes a composed letter with a letter plus combining mark, so normalizing
  // the text before hashing would make the verification fail.
  const Case cases[] = {
      {"bob", "secret"},
      {"alice", std::string(72, 'p')},
      {"eve", "p\xc3\xa4sswo\xcc\x88rd"},
      {"o'neil $(x) `y`", "with ' quote $(x) `y` and blank"},
      {"", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.pass);
    auto v = generateHTPasswd(c.user, c.pass);
    // This has to be an ASSERT, since v is dereferenced in the lines that follow.
    ASSERT_TRUE(v) << v.error().Message();
    // The user name goes in unchanged, neither validated nor escaped.
    ASSERT_EQ(v->substr(0, c.user.size() + 1), c.user + ":");
    std::string hash = v->substr(c.user.size() + 1);
    EXPECT_EQ(hash.size(), 60u);
    EXPECT_TRUE(isBcrypt2a10(hash)) << hash;
    EXPECT_EQ(verifyIndependently(c.pass, *v), 0) << *v;
    // The wrong password differs at its front. bcrypt uses at most 72 bytes, so a byte added
    // behind the 72-byte password might be cut off and the password would match after all.
    EXPECT_EQ(verifyIndependently("x" + c.pass, *v), 1) << "a wrong password must not verify";
  }
}

// The second comparison covers the first 33 characters: 4 for "bob:", 7 for "$2a$10$" and 22 for
// bcrypt's encoded salt.
TEST(GenerateHTPasswdTest, FreshSaltEachTime) {
  auto a = generateHTPasswd("bob", "same password");
  auto b = generateHTPasswd("bob", "same password");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The salt itself differs, not only the hash.
  EXPECT_NE(a->substr(0, 4 + 7 + 22), b->substr(0, 4 + 7 + 22));
}

TEST(GenerateHTPasswdTest, LengthLimit) {
  struct Case {
    size_t length;
    bool ok;
  };
  // The rows sit on both sides of the limit: 72 bytes are accepted, 73 are refused, and an empty
  // password is accepted.
  const Case cases[] = {{0, true}, {1, true}, {71, true}, {72, true}, {73, false}, {200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto v = generateHTPasswd("u", std::string(c.length, 'a'));
    EXPECT_EQ(static_cast<bool>(v), c.ok);
    // The error is read only if there is one, so an unexpected success is reported by the EXPECT
    // above and does not lead to reading a missing error.
    if (!c.ok && !v) {
      EXPECT_EQ(v.error().Message(), "bcrypt hash: bcrypt: password length exceeds 72 bytes");
    }
  }
  // Bytes count, not characters: 36 two-byte characters are 72 bytes.
  std::string two_byte;
  for (int i = 0; i < 36; ++i) two_byte += "\xc3\xa9";
  EXPECT_TRUE(generateHTPasswd("u", two_byte));
  // One more byte makes 73 bytes in 37 characters, so this fails although the character count is
  // far below 72.
  EXPECT_FALSE(generateHTPasswd("u", two_byte + "a"));
}

// An empty map and nullopt mean different things: "{}" is an object without labels, while nullopt
// says that the text as a whole is not one valid JSON object. Members that are not strings are
// dropped without failing the rest.
TEST(ReadLabelsTest, Table) {
  using Labels = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string text;
    std::optional<Labels> want;
  };
  // A repeated key is settled before the kind of its value is looked at: in
  // {"a":"1","b":"2","a":3} the last a is a number, so a vanishes and its earlier "1" does not
  // come back.
  const Case cases[] = {
      {"empty object", "{}", Labels{}},
      {"strings", R"({"traefik.enable":"true","b":"x\u003cy"})", Labels{{"traefik.enable", "true"}, {"b", "x<y"}}},
      {"other kinds left out", R"({"n":1,"o":{"a":"b"},"l":["c"],"z":null,"t":true,"s":"v"})", Labels{{"s", "v"}}},
      {"last of repeated keys", R"({"a":"1","a":"2"})", Labels{{"a", "2"}}},
      {"last of repeated keys not a string", R"({"a":"1","b":"2","a":3})", Labels{{"b", "2"}}},
      {"UTF-8 kept", "{\"k\":\"caf\xc3\xa9\"}", Labels{{"k", "caf\xc3\xa9"}}},
      {"invalid UTF-8", "{\"k\xff\":\"v\"}", std::nullopt},
      {"lone surrogate", R"({"k":"\ud800"})", std::nullopt},
      {"array", "[\"a\"]", std::nullopt},
      {"string", "\"a\"", std::nullopt},
      {"cut", R"({"a":"b")", std::nullopt},
      {"bytes after", "{} x", std::nullopt},
      {"not JSON", "Error: No such service: web", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readLabels(c.text), c.want);
  }
}

// The function returns the reason for a refusal, and an empty string means allowed. The accepted
// rows use ASCII letters, digits, dot, hyphen and underscore; the row with a NUL passes its length
// of 3, since a plain literal would end at "a". Empty text passes here, and Add refuses an empty
// domain itself.
TEST(UnsafeLabelTextTest, Table) {
  struct Case {
    std::string text;
    bool allowed;
  };
  const Case cases[] = {
      {"", true},
      {"app.example.org", true},
      {"App-1.EXAMPLE_org", true},
      {"port-10000", true},
      {"0123456789", true},
      {"a`b", false},
      {"a(b", false},
      {"a)b", false},
      {"a'b", false},
      {"a\"b", false},
      {"a b", false},
      {"a=b", false},
      {"a,b", false},
      {"caf\xc3\xa9.org", false},
      {"a/b", false},
      {"a:b", false},
      {"a$b", false},
      {"a;b", false},
      {"a\tb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\\b", false},
      {"a{b}", false},
      {"a|b", false},
      {"*", false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why = unsafeLabelText(c.text);
    EXPECT_EQ(why.empty(), c.allowed) << why;
  }
}

// Add fails before any remote command when bcrypt refuses the password or
// the domain or key may not go into a label. The target is a closed port:
// a command that ran anyway would fail with a dial error instead.
class AddRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Coroutines run on these two threads while the test's own thread blocks on their results. The
    // work guard keeps run() from returning while nothing is queued yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    RemoteTarget target;
    target.remoteHost = "127.0.0.1:1";
    target.remoteUser = "nobody";
    target.knownHostsPath = "known_hosts-that-does-not-exist";
    // Short timeouts bound how long a test can hang if the dial is not refused at once.
    target.dial_timeout = std::chrono::seconds(2);
    target.command_timeout = std::chrono::seconds(2);
    manager_ = std::make_shared<LabelManager>(io_.get_executor(), target, "svc", "websecure", "resolver");
  }
  void TearDown() override {
    // The threads must be joined before threads_ is destroyed, because destroying a joinable
    // std::thread ends the program. Dropping the guard and stopping the context makes run()
    // return, so the joins finish.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Blocks the calling thread until the coroutine has finished on io_, so it is meant for the
  // test's thread and not for a handler running on io_. The port is the same for all calls, as no
  // refusal tested here depends on it.
  base::Expected<void> add(std::string key, std::string domain, std::string user, std::string pass) {
    auto op = manager_->Add(std::move(key), std::move(domain), 10000, std::move(user), std::move(pass));
    return asio::co_spawn(io_, std::move(op), asio::use_future).get();
  }
  base::Expected<void> remove(std::string key) {
    auto op = manager_->Remove(std::move(key));
    return asio::co_spawn(io_, std::move(op), asio::use_future).get();
  }

  // Members are destroyed in reverse order, so manager_ and the work guard go before the context
  // whose executor they were given. Keep io_ first.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<LabelManager> manager_;
};

TEST_F(AddRefusalTest, PasswordTooLong) {
  auto r = add("d-example", "d.example", "bob", std::string(73, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "generate htpasswd for d.example: bcrypt hash: bcrypt: password length exceeds 72 bytes");
  // Nothing was published or marked: Remove has nothing to do (it would
  // fail at the closed port otherwise).
  EXPECT_TRUE(remove("d-example"));
}

TEST_F(AddRefusalTest, UnsafeDomainOrKey) {
  struct Case {
    std::string key, domain, reason;
  };
  // The second domain shows what the check prevents: placed inside Host(`...`) it would read
  // Host(`a.example`) || Host(`evil.example`), a rule that also matches another host.
  const Case cases[] = {
      {"a-example", "a`.example", "domain not allowed"},
      {"a-example", "a.example`) || Host(`evil.example", "domain not allowed"},
      {"a-example", "a.example,b.example", "domain not allowed"},
      {"a-example", "a b.example", "domain not allowed"},
      {"a-example", "it's.example", "domain not allowed"},
      {"a-example", "$(id).example", "domain not allowed"},
      {"a-example", "x=y.example", "domain not allowed"},
      {"a-example", "caf\xc3\xa9.example", "domain not allowed"},
      {"a example", "a.example", "tunnel key not allowed"},
      {"a.rule=x", "a.example", "tunnel key not allowed"},
      {"a'b", "a.example", "tunnel key not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.domain);
    // Run with and without credentials, since the refusal must not depend on whether a password is
    // to be hashed.
    for (bool with_auth : {false, true}) {
      auto r = add(c.key, c.domain, with_auth ? "bob" : "", with_auth ? "pw" : "");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message().rfind("add labels for ", 0), 0u) << r.error().Message();
      EXPECT_NE(r.error().Message().find(c.reason), std::string::npos) << r.error().Message();
      EXPECT_NE(r.error().Message().find("holds the character"), std::string::npos) << r.error().Message();
      // A command that had been sent would have failed at the closed port with this text in its
      // error, so its absence shows that the refusal came first.
      EXPECT_EQ(r.error().Message().find("SSH dial"), std::string::npos) << "a command ran";
      EXPECT_TRUE(remove(c.key));
    }
  }
}

}  // namespace
}  // namespace server::labels

namespace server::labels {
namespace {

// What could make a command no manager takes is refused before anything is
// queued: it would fail every change sent beside it.
TEST_F(AddRefusalTest, TextNoCommandCanCarry) {
  struct Case {
    std::string domain, user, reason;
  };
  // The first and sixth rows are one byte over the limits of 253 and 256. The NUL row passes its
  // length of 8 so that the text does not end at "mal". A colon would end the name early in a
  // user:hash entry, and a comma separates entries in a list of users.
  const Case cases[] = {
      {std::string(254, 'a'), "", "domain not allowed in a route: it is 254 bytes long (at most 253)"},
      {"n.example", std::string("mal\0lory", 8), "user name not allowed: it holds a control character"},
      {"n.example", "line\nbreak", "user name not allowed: it holds a control character"},
      {"n.example", "del\x7f", "user name not allowed: it holds a control character"},
      {"n.example", "caf\xe9", "user name not allowed: it is not UTF-8"},
      {"n.example", std::string(257, 'u'), "user name not allowed: it is 257 bytes long (at most 256)"},
      {"n.example", "bob:x", "user name not allowed: it holds the character \":\""},
      {"n.example", "bob,eve", "user name not allowed: it holds the character \",\""},
      {"", "", "domain not allowed in a route: it is empty"},
  };
  for (const auto& c : cases) {
    auto r = add("n-example", c.domain, c.user, "pw");
    ASSERT_FALSE(r) << c.reason;
    EXPECT_NE(r.error().Message().find(c.reason), std::string::npos) << r.error().Message();
  }
  // At the bounds, nothing is refused before the command (which fails at
  // the closed port).
  auto r = add("n-example", std::string(253, 'a'), std::string(256, 'u'), "pw");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("SSH dial"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace server::labels
