#pragma once
// Failure types of the device API client. Every failure of an operation reaches its
// caller as one of these; none is reported as a return code.
#include <stdexcept>
#include <string>

namespace orvo_module {

// Base of every failure raised by the API client.
class ApiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The request could not be carried out: connection refused or unreachable, a
// connect or read time-out, or the connection broke off mid-reply.
class TransportError : public ApiError {
 public:
  // aborted: the session was stopped (HttpSession::abort) while or before it waited.
  enum class Kind { connect, timeout, dropped, other, aborted };
  // `error`: the system's error number (errno) behind the failure, or 0.
  TransportError(Kind kind, int error, const std::string& what) : ApiError(what), kind_(kind), error_(error) {}
  Kind kind() const noexcept { return kind_; }
  int error() const noexcept { return error_; }

 private:
  Kind kind_;
  int error_;
};

// The reply body could not be decoded as JSON (an HTML page, a truncated document,
// ill-formed UTF-8, nesting beyond the decoder's depth limit).
class NotJsonError : public ApiError {
 public:
  NotJsonError(const std::string& what, long status) : ApiError(what), status_(status) {}
  long status() const noexcept { return status_; }

 private:
  long status_;
};

// The reply was JSON but lacks a member that the operation reads, or has it in
// another shape (an object where an array was expected, a pair of one element).
class ReplyShapeError : public ApiError {
 public:
  using ApiError::ApiError;
};

// A request whose status is tested was answered with status 400 or above.
class HttpStatusError : public ApiError {
 public:
  HttpStatusError(const std::string& what, long status) : ApiError(what), status_(status) {}
  long status() const noexcept { return status_; }

 private:
  long status_;
};

// An argument the operation cannot work with (an index beyond the end of a list,
// an unknown parameter name, text that is not valid UTF-8).
class ArgumentError : public ApiError {
 public:
  using ApiError::ApiError;
};

}  // namespace orvo_module
