// Label sets, the three Docker commands, and Basic-authentication values.
#include "server/labels/label_manager.h"

#include <crypt.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "server/logged_text.h"
#include "server/server_metrics.h"
#include "ssh/crypto/random.h"

namespace server::labels {

// Between single quotes the shell takes every character literally, so the single quote itself is
// the one that needs care: it closes the string, adds an escaped quote and opens the string again.
// The text it's becomes 'it'\''s', and an empty text becomes '', which is still one argument.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Key, '=' and value are joined before quoting, so the shell hands them on as one argument even if
// the value holds spaces or quotes: key a and value b c give 'a=b c'.
std::string labelFlag(std::string_view key, std::string_view value) {
  std::string pair(key);
  pair.push_back('=');
  pair.append(value);
  return shellQuote(pair);
}

namespace {

// Why bcrypt cannot hash pass, or "" when it can.
std::string bcryptRefusal(const std::string& pass) {
  // bcrypt takes in no more than 72 bytes of a password. Were longer ones let through, two that
  // differ only after byte 72 would match the same hash.
  constexpr size_t kMaxBcryptPassword = 72;
  if (pass.size() > kMaxBcryptPassword) return "bcrypt: password length exceeds 72 bytes";
  // crypt_r reads a C string: a NUL inside would silently shorten the
  // password that is hashed.
  if (pass.find('\0') != std::string::npos) return "bcrypt: password contains a NUL byte";
  return "";
}

}  // namespace

// Builds one "user:hash" entry. The password is checked here, but the user name is put in as it
// is: Check is what refuses a ':' or ',' in it. The work is slow, so Publish runs it on the
// hashers() pool.
base::Expected<std::string> generateHTPasswd(const std::string& user, const std::string& pass) {
  if (std::string why = bcryptRefusal(pass); !why.empty()) return base::FailWrap("bcrypt hash", base::Error(why));
  // Fresh random bytes for each call, so the same password gives a different hash every time.
  std::array<uint8_t, 16> salt_bytes{};
  ssh::crypto::RandomBytes(salt_bytes);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The 10 is bcrypt's cost, a power of two: 2^10 = 1024 rounds. One step more doubles the time of
  // each hash and of each later password check.
  if (!crypt_gensalt_rn("$2a$", 10, reinterpret_cast<const char*>(salt_bytes.data()), salt_bytes.size(), setting,
                        sizeof setting))
    return base::FailWrap("bcrypt hash", base::Error("bcrypt: cannot make a salt: " + base::ErrnoText(errno)));
  // On the heap because crypt_data is large for a stack frame. make_unique also zeroes it, which
  // crypt_r needs before its first use.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(pass.c_str(), setting, data.get());
  // crypt_r can report failure by a null pointer or by a string that starts with '*', so both are
  // tested; otherwise the failure text would be published as a hash.
  if (!hash || hash[0] == '*') {
    base::SecureWipe(data.get(), sizeof(crypt_data));
    return base::FailWrap("bcrypt hash", base::Error("bcrypt: hashing failed"));
  }
  // hash points into data, so it has to be copied out before the wipe on the next line.
  std::string out = user + ":" + hash;
  base::SecureWipe(data.get(), sizeof(crypt_data));
  return out;
}

// Gives nullopt unless the text is exactly one well-formed JSON object. Members that are not
// strings are left out rather than failing the read.
std::optional<std::map<std::string, std::string>> readLabels(std::string_view text) {
  // Strings must be UTF-8 as Docker writes them: a key with a byte replaced
  // would name a label the service does not have.
  base::JsonReader reader(text, base::JsonUtf8::kReject);
  auto top = reader.Top();
  if (!top || top->Kind() != base::JsonKind::kObject) return std::nullopt;
  std::map<std::string, std::string> labels;
  auto read = top->Members([&](const std::string& key, base::JsonValue& value) -> base::Expected<void> {
    if (value.Kind() != base::JsonKind::kString) {
      // For a repeated key the last member counts, even when it is no string: {"a":"x","a":1}
      // gives no label a.
      labels.erase(key);
      return value.Skip();
    }
    TRY(labels[key], value.String());
    return {};
  });
  // End() is asked as well, so that an object with more text behind it is refused instead of being
  // read halfway.
  if (!read || !reader.End()) return std::nullopt;
  return labels;
}

// An allow-list: ASCII letters, digits, '-', '.' and '_' pass, and the first other byte is named
// in the answer. Non-ASCII names fail at their first byte. An empty text passes, which is why
// Check tests for an empty domain itself.
std::string unsafeLabelText(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return "it holds the character " + base::Quote(std::string(1, c));
  }
  return "";
}

namespace {

// A result handed from the publisher's strand to a coroutine on any other
// executor, threads included: whichever of Set and Wait comes second
// completes the wait.
class OneResult {
 public:
  // The first result stays and later ones are ignored, so a callback that fires twice does no
  // harm. The waiting function is moved out under the lock and called after it is released, so no
  // foreign code runs with mu_ held.
  static void Set(const std::shared_ptr<OneResult>& self, base::Expected<void> r) {
    std::function<void(base::Expected<void>)> waiting;
    {
      std::lock_guard lock(self->mu_);
      if (self->result_) return;
      self->result_ = r;
      waiting = std::move(self->waiting_);
    }
    if (waiting) waiting(std::move(r));
  }
  // Not a coroutine itself: the operation holds self until it completes.
  static asio::awaitable<base::Expected<void>> Wait(const std::shared_ptr<OneResult>& self) {
    // The lambda's copy of self keeps the object alive until the wait has been set up. There is
    // one slot for a waiting function, so each object serves a single Wait.
    return asio::async_initiate<decltype(asio::use_awaitable), void(base::Expected<void>)>(
        [self](auto handler) {
          // The handler can only be moved, while std::function needs something it can copy; the
          // shared pointer makes the function copyable.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          auto complete = [shared](base::Expected<void> r) {
            auto ex = asio::get_associated_executor(*shared);
            // Posted to the handler's own executor, so the coroutine resumes there and not inside
            // Set on the manager's strand.
            asio::post(ex, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
          };
          // Looking for a result and storing the waiting function happen under one lock. With a
          // gap between them, Set could run in it, find nobody waiting, and the coroutine would
          // never resume.
          std::unique_lock lock(self->mu_);
          if (self->result_) {
            auto r = *self->result_;
            lock.unlock();
            complete(std::move(r));
            return;
          }
          self->waiting_ = std::move(complete);
        },
        asio::use_awaitable);
  }

 private:
  std::mutex mu_;
  std::optional<base::Expected<void>> result_;
  std::function<void(base::Expected<void>)> waiting_;
};

// The single quotes are part of the text: the shell must pass the template on as one argument
// although it holds a space.
const char* kLabelsFormat = "'{{json .Spec.Labels}}'";

// bcrypt at cost 10 takes tens of milliseconds: never on a loop that serves
// connections. One pool for the process, never torn down (a job may hold
// the last reference to its manager).
asio::thread_pool& hashers() {
  // Half the hardware threads but at least two: 16 give 8, while 1, or a count reported as 0,
  // gives 2. hardware_concurrency may return 0 when it cannot tell.
  static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency() / 2));
  return *pool;
}

base::Error cancelledError(std::string_view what) {
  return base::Error(std::string(what), base::ErrorCode::kCancelled);
}

}  // namespace

// book_ is built from the members, because the parameters of the same text have been moved from by
// then; those members must therefore be declared before book_. wake_ and pause_ sit on the strand
// like the code that waits on them.
LabelManager::LabelManager(asio::any_io_executor ex, RemoteTarget target, std::string serviceName,
                           std::string entrypoint, std::string certResolver, std::shared_ptr<PortPool> pool,
                           PublisherLimits limits)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      target_(std::move(target)),
      serviceName_(std::move(serviceName)),
      entrypoint_(std::move(entrypoint)),
      certResolver_(std::move(certResolver)),
      pool_(std::move(pool)),
      limits_(limits),
      book_(serviceName_, entrypoint_, certResolver_),
      wake_(strand_),
      pause_(strand_),
      canceller_(std::make_shared<RemoteCanceller>()),
      batch_options_(limits.max_options),
      backoff_(limits.first_backoff) {}

LabelManager::~LabelManager() = default;

// Only success or failure of the command counts; the printed name is not looked at.
asio::awaitable<base::Expected<void>> LabelManager::CheckService() {
  co_return co_await runRemote(ex_, target_, "docker service inspect --format '{{.Spec.Name}}' " + serviceName_);
}

// Checks a request without hashing, sending or touching the manager's state, so it needs no
// strand. Publish does not call it: whoever publishes directly has to call Check first, as Add
// does.
base::Expected<void> LabelManager::Check(const RouteRequest& route) {
  // The domain goes into a Traefik rule and the key into label keys: text
  // that could rewrite either never reaches the service.
  // The domain is the client's text: the errors quote a cut of it.
  std::string shown = base::EscapeControls(base::PeerText(route.domain));
  if (route.domain.empty()) return base::Fail("add labels for " + shown + ": domain not allowed in a route: it is empty");
  if (std::string why = unsafeLabelText(route.domain); !why.empty())
    return base::Fail("add labels for " + shown + ": domain not allowed in a route: " + why);
  if (std::string why = unsafeLabelText(route.tunKey); !why.empty())
    return base::Fail("add labels for " + shown + ": tunnel key not allowed in a label: " + why);
  // No host name is longer; a longer text could only make a command too
  // long for the manager to take.
  if (route.domain.size() > kMaxDomainBytes)
    return base::Fail(base::Sprintf("add labels for %s: domain not allowed in a route: it is %zu bytes long (at most %zu)",
                                    shown.c_str(), route.domain.size(), kMaxDomainBytes));
  if (!route.authUser.empty() && !route.authPass.empty()) {
    // The user name goes into the label as it is: a control character or
    // a broken UTF-8 sequence would make the command one the manager
    // refuses, with every change sent beside it.
    std::string why;
    if (route.authUser.size() > kMaxAuthUserBytes)
      why = base::Sprintf("it is %zu bytes long (at most %zu)", route.authUser.size(), kMaxAuthUserBytes);
    else if (std::any_of(route.authUser.begin(), route.authUser.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
      why = "it holds a control character";
    else if (!base::ValidUtf8(route.authUser))
      why = "it is not UTF-8";
    // The users value is "user:hash[,user:hash...]": a ':' would end the
    // name early and a ',' would start a second entry, a user the client
    // never asked for.
    else if (auto at = route.authUser.find_first_of(":,"); at != std::string::npos)
      why = "it holds the character " + base::Quote(std::string(1, route.authUser[at]));
    if (!why.empty()) return base::Fail("generate htpasswd for " + shown + ": user name not allowed: " + why);
    // The same test generateHTPasswd makes, made early so that the caller hears of a bad password
    // at once and not after a trip through the hashing pool.
    if (std::string why = bcryptRefusal(route.authPass); !why.empty())
      return base::FailWrap("generate htpasswd for " + shown, base::Wrap("bcrypt hash", base::Error(why)));
  }
  return {};
}

// Callable from any thread, since the work is posted to the strand. A route without authentication
// is applied there at once; one with it goes to the hashing pool and comes back to the strand with
// its value.
void LabelManager::Publish(RouteRequest route) {
  asio::post(strand_, [self = shared_from_this(), route = std::move(route)]() mutable {
    uint64_t request = ++self->requests_;
    if (route.authUser.empty() || route.authPass.empty()) {
      // A hash still being made for an older request of this key finds its entry gone when it
      // returns, and so cannot overwrite this newer route.
      self->preparing_.erase(route.tunKey);
      self->apply(std::move(route), "");
      return;
    }
    // The number marks the newest request of the key. If requests 7 and 8 for one key are both
    // hashing, the entry holds 8: the answer for 7 does not match and is cancelled, in whichever
    // order the two finish.
    self->preparing_[route.tunKey] = request;
    self->notePending();
    asio::post(hashers(), [self, route = std::move(route), request]() mutable {
      auto value = generateHTPasswd(route.authUser, route.authPass);
      // The reference goes with the answer: were it kept here, this pool's
      // thread could drop the last one after the manager's loop is gone.
      auto& strand = self->strand_;
      asio::post(strand, [self = std::move(self), route = std::move(route), request, value = std::move(value)]() mutable {
        auto it = self->preparing_.find(route.tunKey);
        if (it == self->preparing_.end() || it->second != request) {
          if (route.first_outcome) route.first_outcome(base::Fail(cancelledError("route replaced before it was sent")));
          return;
        }
        self->preparing_.erase(it);
        self->notePending();
        if (!value) {
          if (route.first_outcome)
            route.first_outcome(base::FailWrap("generate htpasswd for " + base::PeerText(route.domain), value.error()));
          // False means no retry will follow: the route never reached the book.
          if (route.on_failed) route.on_failed(false);
          return;
        }
        self->apply(std::move(route), std::move(*value));
      });
    });
  });
}

// Must run on the strand. The route enters the book, which returns its generation; the callbacks
// wait under that number until resolve matches it against the outcome of a batch.
void LabelManager::apply(RouteRequest route, std::string authValue) {
  WantedRoute w;
  w.domain = route.domain;
  w.port = route.port;
  w.authValue = std::move(authValue);
  w.lease = route.lease;
  uint64_t gen = book_.Want(route.tunKey, std::move(w));
  waiters_[route.tunKey].push_back(
      Waiter{gen, true, std::move(route.first_outcome), std::move(route.on_published), std::move(route.on_failed)});
  notePending();
  ensureRunning();
  wake_.Notify();
}

// Callable from any thread. It drops a hash in progress, takes the route out of the book, and then
// either settles at once or leaves the removal to run().
void LabelManager::Withdraw(std::string tunKey, std::function<void(base::Expected<void>)> done) {
  asio::post(strand_, [self = shared_from_this(), tunKey = std::move(tunKey), done = std::move(done)]() mutable {
    self->preparing_.erase(tunKey);
    uint64_t gen = self->book_.Unwant(tunKey);
    if (done) self->waiters_[tunKey].push_back(Waiter{gen, false, std::move(done), nullptr, nullptr});
    // Nothing of the key is on the service or on its way there: settled
    // now, not behind a command that may take a minute.
    bool inflight = false;
    // A change of this key in the running command may still take hold on the service, so the
    // removal has to wait its turn behind it.
    if (self->inflight_)
      for (const auto& c : self->inflight_->changes) inflight = inflight || c.tunKey == tunKey;
    if (!inflight && self->book_.SettleNow(tunKey)) {
      RouteBatch settled;
      // A batch without changes, just to reach resolve: if the unsent addition had generation 4
      // and this withdrawal has 5, the first waiter is told it was cancelled and the second that
      // it succeeded.
      settled.settled.emplace_back(tunKey, gen);
      self->resolve(settled, base::Expected<void>{});
      self->notePending();
      return;
    }
    self->notePending();
    self->ensureRunning();
    self->wake_.Notify();
  });
}

// Tells the waiters of each key what became of the batch, on the strand and after book_.Done,
// whose new state it reads. The callbacks run while a list is being walked; Publish and Withdraw
// may be called from them because both only post their work.
void LabelManager::resolve(const RouteBatch& batch, const base::Expected<void>& result) {
  auto settle = [&](const std::string& key, uint64_t gen, bool ok, const base::Expected<void>& outcome, bool add,
                    bool retrying) {
    auto it = waiters_.find(key);
    if (it == waiters_.end()) return;
    auto& list = it->second;
    for (size_t i = 0; i < list.size();) {
      Waiter& w = list[i];
      bool drop = false;
      // A newer generation has been settled, so this older one will not be sent any more.
      if (w.gen < gen) {
        if (w.first) w.first(base::Fail(cancelledError("route changed again before it was sent")));
        drop = true;
      } else if (w.gen == gen) {
        if (w.first) {
          // Moved out and cleared before the call, so the first outcome is reported once. When a
          // retried addition fails again, first is empty and neither it nor failed is called a
          // second time.
          auto first = std::move(w.first);
          w.first = nullptr;
          first(outcome);
          if (!ok && w.add && add && w.failed) {
            auto failed = std::move(w.failed);
            w.failed = nullptr;
            failed(retrying);
          }
        }
        if (ok && add && w.published) w.published();
        // A failed addition stays to hear of a later success; the book
        // says whether one will come.
        drop = ok || !w.add || !add;
      }
      if (drop)
        list.erase(list.begin() + static_cast<long>(i));
      else
        ++i;
    }
    if (list.empty()) waiters_.erase(it);
  };
  for (const auto& c : batch.changes) {
    base::Expected<void> outcome = result;
    if (!result)
      outcome = base::FailWrap((c.add ? "add labels for " + base::PeerText(c.domain) : "remove labels for " + c.tunKey),
                               result.error());
    // The book has taken the outcome in: a change it sends again is queued.
    bool retrying = !result && book_.Queued(c.tunKey) && book_.Gen(c.tunKey) == c.gen;
    settle(c.tunKey, c.gen, result.has_value(), outcome, c.add, retrying);
  }
  for (const auto& [key, gen] : batch.settled) settle(key, gen, true, base::Expected<void>{}, false, false);
  // Waiters whose key has moved on and will never be sent.
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    auto& list = it->second;
    uint64_t gen = book_.Gen(it->first);
    for (size_t i = 0; i < list.size();) {
      // Only waiters that have had their first outcome go here. One still owed an answer stays
      // until its key is settled, when it is told of the cancellation.
      if (list[i].gen < gen && !list[i].first) {
        list.erase(list.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    it = list.empty() ? waiters_.erase(it) : std::next(it);
  }
}

void LabelManager::logBefore(const RouteBatch& batch) {
  for (const auto& c : batch.changes) {
    RouteNames n(c.tunKey);
    if (c.add && c.withAuth)
      LOGF("BasicAuth middleware %s added for %s", LoggedPeerText(n.middleware).c_str(),
           LoggedPeerText(c.domain).c_str());
    if (!c.add && !c.stale && c.withAuth) LOGF("Removing BasicAuth middleware %s", LoggedPeerText(n.middleware).c_str());
  }
}

void LabelManager::logAfter(const RouteBatch& batch, const base::Expected<void>& result) {
  // Failures are logged by the callers, which know whether a retry follows.
  if (!result) return;
  size_t stale = 0;
  for (const auto& c : batch.changes) {
    if (c.add)
      LOGF("Added Swarm labels: %s -> %s:%lld", LoggedPeerText(c.domain).c_str(), serviceName_.c_str(),
           static_cast<long long>(c.port));
    else if (!c.stale)
      LOGF("Removed Swarm labels for tunnel: %s", LoggedPeerText(c.tunKey).c_str());
    else
      ++stale;
  }
  if (stale > 0) LOGF("Removed stale route labels of %zu tunnel(s) left by an earlier run", stale);
  if (batch.changes.size() > 1) LOGF("Route changes of %zu tunnels applied in one command", batch.changes.size());
}

// Ends when the time is up or when shutdownOnStrand cancels the timer. The two are not told apart
// here, so run() looks at stopping_ after it.
asio::awaitable<void> LabelManager::pause(std::chrono::milliseconds d) {
  pause_.expires_after(d);
  co_await pause_.async_wait(base::kUseTuple);
}

asio::awaitable<base::Expected<void>> LabelManager::readStale() {
  RemoteRun run = co_await runCommand(ex_, target_, std::string("docker service inspect --format ") + kLabelsFormat +
                                                        " " + serviceName_);
  if (!run.output) co_return base::FailWrap("read labels of " + serviceName_, run.output.error());
  std::map<std::string, std::string> labels;
  std::string_view text = base::TrimSpace(*run.output);
  // Empty output or null means a service without labels. That is a completed read with nothing
  // stale, not an error.
  if (!text.empty() && text != "null") {
    auto found = readLabels(text);
    if (!found)
      co_return base::Fail("read labels of " + serviceName_ + ": not a JSON object: " +
                           base::QuotePeer(std::string(text)));
    labels = std::move(*found);
  }
  book_.AddStale(labels, pool_);
  // Cleared only after a full read; a failure leaves the flag as it was, so that run() can try
  // again.
  stale_pending_ = false;
  co_return base::Expected<void>{};
}

// Sends the batches one after another and stops at the first failure; the later ones are then
// neither sent nor reported to the book.
asio::awaitable<base::Expected<void>> LabelManager::runBatches(std::vector<RouteBatch> batches,
                                                               const RemoteTarget& target) {
  for (auto& batch : batches) {
    logBefore(batch);
    RemoteRun run = co_await runUpdate(batch, target);
    base::Expected<void> result;
    if (!run.output) result = base::Fail(run.output.error());
    // A failed command that may still have run is kept apart from one that surely did not, because
    // after the first the labels on the service are uncertain. This comes before resolve, which
    // asks the book what is queued again.
    book_.Done(batch, result ? RunOutcome::kDone : run.may_have_run ? RunOutcome::kUnknown : RunOutcome::kNotRun);
    logAfter(batch, result);
    resolve(batch, result);
    if (!result) co_return result;
  }
  co_return base::Expected<void>{};
}

// The time measured covers the whole remote run, failed ones included. canceller_ goes along so
// that shutdown can cut the command short.
asio::awaitable<RemoteRun> LabelManager::runUpdate(const RouteBatch& batch, const RemoteTarget& target) {
  auto started = std::chrono::steady_clock::now();
  RemoteRun run = co_await runCommand(ex_, target, batch.command, batch.secrets, canceller_);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  RouteOutcome outcome = run.output ? RouteOutcome::kOk : run.refused ? RouteOutcome::kRefused : RouteOutcome::kFailed;
  Metrics().CountRouteCommand(outcome, took.count());
  co_return run;
}

void LabelManager::notePending() {
  // Counts the queued changes, the routes still hashing and the command in flight. The gauge is
  // set, not added to, so this has to be called again after any of the three changes.
  size_t pending = book_.Queued() + preparing_.size() + (inflight_ ? inflight_->changes.size() : 0);
  Metrics().label_changes_pending.Set(static_cast<int64_t>(pending));
}

asio::awaitable<base::Expected<void>> LabelManager::RemoveStaleRoutes() {
  // The book may be touched on the strand only, so the work is spawned there while the caller
  // waits on its own executor.
  co_return co_await asio::co_spawn(strand_, removeStaleOnStrand(), asio::use_awaitable);
}

// Reads the labels and sends removals until the book has no batch left. Any failure is handed to
// run(), so the caller may go on despite the error it gets back.
asio::awaitable<base::Expected<void>> LabelManager::removeStaleOnStrand() {
  auto self = shared_from_this();
        auto read = co_await self->readStale();
        if (self->stopping_) co_return base::Fail(cancelledError("shutting down"));
        if (!read) {
          // Set so that run() repeats the read; without it the loop would see no work and sleep.
          self->stale_pending_ = true;
          self->ensureRunning();
          WARNF("could not read the labels of service %s: %s; stale routes of an earlier run are removed once the "
                "manager answers",
                self->serviceName_.c_str(), base::EscapeControls(read.error().Message()).c_str());
          co_return read;
        }
        while (!self->stopping_) {
          auto batch = self->book_.Next(self->limits_.max_command_bytes, self->limits_.max_options);
          if (!batch) break;
          if (batch->command.empty()) continue;
          std::vector<RouteBatch> one;
          one.push_back(std::move(*batch));
          auto r = co_await self->runBatches(std::move(one), self->target_);
          if (!r) {
            self->ensureRunning();
            WARNF("could not remove stale route labels: %s; retrying in the background",
                  base::EscapeControls(r.error().Message()).c_str());
            co_return r;
          }
        }
        co_return base::Expected<void>{};
}

void LabelManager::Start() {
  asio::post(strand_, [self = shared_from_this()] { self->ensureRunning(); });
}

void LabelManager::ensureRunning() {
  // started_ is not reset, so there is one loop per manager, and none is started once shutdown has
  // begun. The plain flags suffice because callers are on the strand.
  if (started_ || stopping_) return;
  started_ = true;
  asio::co_spawn(strand_, run(), base::LogEscapes{"routePublisher"});
}

// The publisher loop: sleep until there is work, read stale labels if that is still owed, take one
// batch, send it, report it. State can change at each co_await, so stopping_ is tested again after
// the ones that talk to the manager.
asio::awaitable<void> LabelManager::run() {
  auto self = shared_from_this();
  for (;;) {
    while (!stopping_ && !book_.HasWork() && !stale_pending_) co_await wake_.Wait();
    if (stopping_) co_return;
    bool read_failed = false;
    if (stale_pending_) {
      auto read = co_await readStale();
      if (stopping_) co_return;
      read_failed = !read;
    }
    auto batch = book_.Next(limits_.max_command_bytes, batch_options_);
    notePending();
    if (!batch) {
      // With the read still owed the loop does not sleep at its top, so a failed read must pause
      // here or it would be repeated without rest.
      if (read_failed) {
        co_await pause(backoff_);
        backoff_ = std::min(backoff_ * 2, limits_.maxBackoff);
      }
      continue;
    }
    // Everything in this batch settled without a command, so its waiters are answered as
    // successes.
    if (batch->command.empty()) {
      resolve(*batch, base::Expected<void>{});
      continue;
    }
    logBefore(*batch);
    // A copy, because batch is still needed after the command, while Withdraw and shutdownOnStrand
    // have to see what is in flight during the wait.
    inflight_ = *batch;
    notePending();
    RemoteRun run = co_await runUpdate(*batch, target_);
    // Shutdown has taken over what was in flight.
    if (stopping_) co_return;
    inflight_.reset();
    base::Expected<void> result;
    if (!run.output) result = base::Fail(run.output.error());
    RunOutcome outcome = result ? RunOutcome::kDone : run.may_have_run ? RunOutcome::kUnknown : RunOutcome::kNotRun;
    // A manager that could not be reached refused nothing: its additions
    // are tried again. A batch docker refused may hold one change it
    // refuses: the others are tried again in smaller commands. A single
    // addition refused for what it says is not (the tunnel goes on without
    // a route).
    bool split = run.refused && batch->changes.size() > 1;
    // The last argument lets failed additions be queued again: true for a batch to be split or a
    // command not refused, false for a lone refused change. The result is the number to be tried
    // again.
    size_t again = book_.Done(*batch, outcome, split || !run.refused);
    notePending();
    logAfter(*batch, result);
    if (result) {
      backoff_ = limits_.first_backoff;
      // The size recovers step by step: after a cut from 64 to 32 one success brings it back to
      // 64, and never above max_options.
      batch_options_ = std::min(batch_options_ * 2, limits_.max_options);
      // The manager may have come back between the read and this command:
      // only a read that keeps failing beside working updates is given up.
      if (read_failed && ++reads_failed_beside_updates_ >= kReadAttemptsBesideUpdates) {
        stale_pending_ = false;
        WARNF("the manager updates service %s but does not show its labels: stale routes of an earlier run are "
              "not removed",
              serviceName_.c_str());
      }
      resolve(*batch, result);
      continue;
    }
    // Halving closes in on the change docker refuses: 64, 32, 16 and so on down to 1, below which
    // a batch could hold nothing.
    if (split) batch_options_ = std::max<size_t>(1, batch_options_ / 2);
    // Additions that surely did not happen are dropped, not retried: no
    // pause for them.
    if (again > 0)
      WARNF("route update failed (%zu tunnel(s)), next try in %llds: %s", batch->changes.size(),
            static_cast<long long>(backoff_.count() / 1000), LoggedError(result.error()).c_str());
    // The line comes before anyone hears of the failure.
    resolve(*batch, result);
    if (again == 0) continue;
    co_await pause(backoff_);
    // With a first backoff of 1 s and a maximum of 5 s the pauses are 1, 2, 4, 5, 5 s, until a
    // success resets them.
    backoff_ = std::min(backoff_ * 2, limits_.maxBackoff);
  }
}

asio::awaitable<base::Expected<void>> LabelManager::Shutdown(std::chrono::milliseconds within) {
  co_return co_await asio::co_spawn(strand_, shutdownOnStrand(within), asio::use_awaitable);
}

// Stops the loop, then removes the manager's labels within the time given. The steps up to the
// first co_await run without a break on the strand, so run() cannot act between them and finds
// stopping_ set when it resumes.
asio::awaitable<base::Expected<void>> LabelManager::shutdownOnStrand(std::chrono::milliseconds within) {
  auto self = shared_from_this();
        auto until = std::chrono::steady_clock::now() + within;
        self->stopping_ = true;
        self->canceller_->Cancel();
        self->pause_.cancel();
        self->wake_.Notify();
        // The command in flight may have done its work.
        if (self->inflight_) {
          self->book_.Done(*self->inflight_, RunOutcome::kUnknown);
          self->inflight_.reset();
        }
        auto batches = self->book_.RemoveEverything(self->limits_.max_command_bytes, self->limits_.max_options);
        if (batches.empty()) co_return base::Expected<void>{};
        size_t tunnels = 0;
        for (const auto& b : batches) tunnels += b.changes.size();
        LOGF("Removing the route labels of %zu tunnel(s) before exiting", tunnels);
        // runUpdate passes on whatever canceller_ holds, and the old one has been cancelled; the
        // removals need a fresh one.
        self->canceller_ = std::make_shared<RemoteCanceller>();
        // A command cut off above may still hold the service: a conflict
        // is tried again while time is left.
        base::Expected<void> last = base::Fail("no time left");
        for (int attempt = 0; attempt < self->limits_.shutdown_attempts; ++attempt) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
          // With so little time left no further attempt is begun, and the last error is returned.
          if (left <= self->limits_.shutdown_least_left) break;
          RemoteTarget target = self->target_;
          // Neither timeout may exceed what is left: with 4 s to go, a dial timeout of 10 s
          // becomes 4 s.
          target.dial_timeout = std::min(target.dial_timeout, left);
          target.command_timeout = std::min(target.command_timeout, left);
          last = co_await self->runBatches(std::move(batches), target);
          if (last) co_return last;
          // The old list was moved away and part of it may have succeeded, so the book is asked
          // again for what remains. Nothing left means the work is done despite the error.
          batches = self->book_.RemoveEverything(self->limits_.max_command_bytes, self->limits_.max_options);
          if (batches.empty()) co_return base::Expected<void>{};
          asio::steady_timer gap(self->strand_, self->limits_.shutdown_retry_gap);
          co_await gap.async_wait(base::kUseTuple);
        }
        co_return last;
}

asio::awaitable<bool> LabelManager::WaitIdle(std::chrono::milliseconds limit) {
  co_return co_await asio::co_spawn(strand_, waitIdleOnStrand(limit), asio::use_awaitable);
}

// Polls until nothing is queued, in flight, hashing or waiting for the stale read. The state is
// tested before the clock, so an idle manager gives true even with a limit of zero.
asio::awaitable<bool> LabelManager::waitIdleOnStrand(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  asio::steady_timer tick(strand_);
  while (book_.HasWork() || inflight_ || !preparing_.empty() || stale_pending_) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    tick.expires_after(limits_.idle_poll);
    co_await tick.async_wait(base::kUseTuple);
  }
  co_return true;
}

// Turns Publish's callback into something to await. The result is that of the first attempt: after
// an error the route may still be retried in the background and appear later.
asio::awaitable<base::Expected<void>> LabelManager::Add(std::string tunKey, std::string domain, int64_t port,
                                                        std::string authUser, std::string authPass) {
  RouteRequest r;
  r.tunKey = std::move(tunKey);
  r.domain = std::move(domain);
  r.port = port;
  r.authUser = std::move(authUser);
  r.authPass = std::move(authPass);
  if (auto checked = Check(r); !checked) co_return checked;
  auto result = std::make_shared<OneResult>();
  r.first_outcome = [result](base::Expected<void> e) { OneResult::Set(result, std::move(e)); };
  Publish(std::move(r));
  co_return co_await OneResult::Wait(result);
}

// Returns at once if nothing of the key is on the service or on its way there; otherwise it waits
// for the first command that carries the removal.
asio::awaitable<base::Expected<void>> LabelManager::Remove(std::string tunKey) {
  auto result = std::make_shared<OneResult>();
  Withdraw(std::move(tunKey), [result](base::Expected<void> e) { OneResult::Set(result, std::move(e)); });
  co_return co_await OneResult::Wait(result);
}

// Builds the manager and checks the service, but does not start the publisher loop; that happens
// with Start or the first change that needs it.
asio::awaitable<base::Expected<std::shared_ptr<LabelManager>>> NewLabelManager(
    asio::any_io_executor ex, std::string remoteHost, std::string remoteUser,
    std::shared_ptr<ssh::keys::Signer> signer, std::string serviceName, std::string entrypoint,
    std::string certResolver, std::string knownHostsPath, std::shared_ptr<PortPool> pool,
    std::chrono::milliseconds command_timeout) {
  RemoteTarget target;
  target.remoteHost = remoteHost;
  target.remoteUser = std::move(remoteUser);
  target.signer = std::move(signer);
  target.knownHostsPath = std::move(knownHostsPath);
  // Zero or a negative value keeps the target's default timeout.
  if (command_timeout.count() > 0) target.command_timeout = command_timeout;
  auto lm = std::make_shared<LabelManager>(ex, std::move(target), serviceName, entrypoint, certResolver,
                                           std::move(pool));
  // A failed check is only logged and the manager is returned all the same, so tunnels can be
  // served before the service exists.
  auto checked = co_await lm->CheckService();
  if (!checked)
    WARNF("could not verify service %s (may not exist yet): %s", serviceName.c_str(),
          base::EscapeControls(checked.error().Message()).c_str());
  else
    LOGF("Verified Swarm service: %s", serviceName.c_str());
  LOGF("Label manager ready (host=%s, service=%s, ep=%s, resolver=%s)", remoteHost.c_str(), serviceName.c_str(),
       entrypoint.c_str(), certResolver.c_str());
  co_return lm;
}

}  // namespace server::labels
