#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zepra::common {

// Base of the project's exceptions. Every kind has an explicit name, which
// failure lines show in front of the text ("ValueError: ...").
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual std::string_view kind() const noexcept { return "Error"; }
};

#define ZEPRA_DEFINE_ERROR_KIND(Name, Base)                           \
  class Name : public Base {                                          \
   public:                                                            \
    using Base::Base;                                                 \
    std::string_view kind() const noexcept override { return #Name; } \
  }

// A value that has the right type but is not acceptable.
ZEPRA_DEFINE_ERROR_KIND(ValueError, Error);
// A value of the wrong kind.
ZEPRA_DEFINE_ERROR_KIND(TypeError, Error);
// A failure reported by the operating system or the file system.
ZEPRA_DEFINE_ERROR_KIND(OSError, Error);
// A file that should exist does not.
ZEPRA_DEFINE_ERROR_KIND(FileNotFoundError, OSError);
// An operation that a kind does not provide.
ZEPRA_DEFINE_ERROR_KIND(NotImplementedError, Error);
// A failure that fits no other kind.
ZEPRA_DEFINE_ERROR_KIND(RuntimeError, Error);
// A key that a lookup did not find.
ZEPRA_DEFINE_ERROR_KIND(KeyError, Error);

// A failure that another component reported with a kind of its own, such as
// the download module across its plain C interface; it renders with that
// kind's name.
class ForwardedError : public Error {
 public:
  ForwardedError(std::string kind, const std::string& text) : Error(text), kind_(std::move(kind)) {}
  std::string_view kind() const noexcept override { return kind_; }

 private:
  std::string kind_;
};

// Renders a caught failure as "<kind>: <text>", the form that every "<error>"
// of a failure line takes. Standard and library exceptions get a readable kind
// name of their own.
std::string describe_error(const std::exception& error);

// Renders `error` like `describe_error`; a failure that is no std::exception
// renders as "UnknownError: unknown failure". A null pointer renders as "None".
std::string describe_error(const std::exception_ptr& error);

// The exception being handled right now (inside a catch block), rendered like
// `describe_error`, or "None" when none is.
std::string describe_current_exception();

}  // namespace zepra::common
