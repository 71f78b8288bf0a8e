// Error values with a context chain: Wrap("read host key", cause) reads
// "read host key: <cause>" and keeps the cause reachable for callers that
// inspect it (Is, Cause).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Broad classes of failure that survive wrapping, so callers can ask
// "is this an end of stream?" without parsing texts.
enum class ErrorCode {
  kGeneric = 0,
  kEof,           // the peer ended the stream
  kTimeout,       // a deadline passed
  kCancelled,     // the operation was cancelled locally
  kIo,            // an operating-system I/O failure
  kProtocol,      // the peer broke the protocol
  kAuth,          // authentication failed
  kHostKey,       // host-key verification failed for another reason (no check, unreadable file)
  kDisconnect,    // the peer sent SSH_MSG_DISCONNECT
  kRejected,      // a channel open or request was refused
  kParse,         // malformed input data (keys, files, payloads)
  kLimit,         // a count the local side allows was used up (attempts, requests)
  kHostKeyUnknown,     // the host is not listed with any key
  kHostKeyMismatch,    // the host is listed, but only with other keys
  kHostKeyRevoked,     // the key, or the CA that certified it, is marked revoked
  kNoCommonAlgorithm,  // the two sides offer no algorithm of some kind in common
};

// Whether code says that host-key verification refused the server's key,
// whichever way.
constexpr bool IsHostKeyFailure(ErrorCode code) {
  return code == ErrorCode::kHostKey || code == ErrorCode::kHostKeyUnknown || code == ErrorCode::kHostKeyMismatch ||
         code == ErrorCode::kHostKeyRevoked;
}

// Facts some errors carry beside their text, for callers that act on them
// (the two offers of a failed negotiation). Derive a struct from it.
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::kGeneric)
      : message_(std::move(message)), code_(code) {}

  // The whole text, context chain included.
  const std::string& Message() const { return message_; }
  // The innermost code; wrapping never changes it.
  ErrorCode Code() const { return code_; }
  bool Is(ErrorCode code) const { return code_ == code; }
  // The wrapped error, or nullptr for a root cause.
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& Root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }
  // Extra integer carried by some errors (a disconnect reason, an errno).
  int Detail() const { return detail_; }
  Error& WithDetail(int d) {
    detail_ = d;
    return *this;
  }
  // The payload of type T the error carries, or nullptr; wrapping keeps it.
  template <class T>
  const T* Payload() const {
    return dynamic_cast<const T*>(payload_.get());
  }
  Error& WithPayload(std::shared_ptr<const ErrorPayload> p) {
    payload_ = std::move(p);
    return *this;
  }

  friend Error Wrap(std::string_view context, Error cause);
  friend Error WrapAround(std::string_view prefix, Error cause, std::string_view suffix);

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kGeneric;
  int detail_ = 0;
  std::shared_ptr<const ErrorPayload> payload_;
  std::shared_ptr<const Error> cause_;
};

// "context: cause", the cause reachable through Cause().
inline Error Wrap(std::string_view context, Error cause) {
  Error e;
  e.message_.reserve(context.size() + 2 + cause.message_.size());
  e.message_.append(context).append(": ").append(cause.message_);
  e.code_ = cause.code_;
  e.detail_ = cause.detail_;
  e.payload_ = cause.payload_;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

// "prefix: cause suffix", for formats that carry text after the cause,
// such as "remote cmd failed: %w (output: %s)".
inline Error WrapAround(std::string_view prefix, Error cause, std::string_view suffix) {
  Error e = Wrap(prefix, std::move(cause));
  e.message_.append(suffix);
  return e;
}

template <class T>
using Expected = std::expected<T, Error>;

// Whether T is a std::expected (of any value and error type).
template <class T>
inline constexpr bool IsExpected = false;
template <class T, class E>
inline constexpr bool IsExpected<std::expected<T, E>> = true;

inline std::unexpected<Error> Fail(std::string message,
                                   ErrorCode code = ErrorCode::kGeneric) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> FailWrap(std::string_view context, Error cause) {
  return std::unexpected<Error>(Wrap(context, std::move(cause)));
}

}  // namespace base

#define BASE_CONCAT_INNER(a, b) a##b
#define BASE_CONCAT(a, b) BASE_CONCAT_INNER(a, b)

// TRY(auto x, expr): evaluates an Expected, returns its error from the
// enclosing function, or binds the value. TRY_VOID(expr) for Expected<void>.
// The first argument of TRY, TRY_WRAP and CO_TRY is a declaration, which
// takes no parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TRY(decl, expr)                                                   \
  auto BASE_CONCAT(try_tmp_, __LINE__) = (expr);                          \
  if (!BASE_CONCAT(try_tmp_, __LINE__))                                   \
    return std::unexpected(std::move(BASE_CONCAT(try_tmp_, __LINE__)).error()); \
  decl = std::move(*BASE_CONCAT(try_tmp_, __LINE__))

#define TRY_VOID(expr)                                                    \
  do {                                                                    \
    auto try_tmp_v = (expr);                                              \
    if (!try_tmp_v) return std::unexpected(std::move(try_tmp_v).error()); \
  } while (0)

// The same with a context wrapped around the error.
#define TRY_WRAP(decl, ctx, expr)                                         \
  auto BASE_CONCAT(try_tmp_, __LINE__) = (expr);                          \
  if (!BASE_CONCAT(try_tmp_, __LINE__))                                   \
    return std::unexpected(                                               \
        ::base::Wrap((ctx), std::move(BASE_CONCAT(try_tmp_, __LINE__)).error())); \
  decl = std::move(*BASE_CONCAT(try_tmp_, __LINE__))

// Coroutine forms.
#define CO_TRY(decl, expr)                                                \
  auto BASE_CONCAT(try_tmp_, __LINE__) = (expr);                          \
  if (!BASE_CONCAT(try_tmp_, __LINE__))                                   \
    co_return std::unexpected(std::move(BASE_CONCAT(try_tmp_, __LINE__)).error()); \
  decl = std::move(*BASE_CONCAT(try_tmp_, __LINE__))

// NOLINTEND(bugprone-macro-parentheses)

#define CO_TRY_VOID(expr)                                                 \
  do {                                                                    \
    auto try_tmp_v = (expr);                                              \
    if (!try_tmp_v) co_return std::unexpected(std::move(try_tmp_v).error()); \
  } while (0)
