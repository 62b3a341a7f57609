/*
 * Renders exceptions as one line of kind and text for failure messages. The public functions form
 * a chain: the current exception is taken as a pointer, the pointer is rethrown to get a typed
 * reference, and the reference is classified by a series of dynamic casts.
 */
#include "common/util/error.hpp"

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <system_error>
#include <typeinfo>

#include <nlohmann/json.hpp>

namespace zepra::common {
namespace {

std::string demangled_name(const std::type_info& type) {
#if defined(__GNUC__)
  int status = 0;
  // __cxa_demangle returns memory from malloc, so the owner must release it with std::free.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
#else
  return type.name();
#endif
}

std::string kind_of(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) return std::string(own->kind());
  // Has to precede the std::system_error test: filesystem_error derives from it and would
  // otherwise show as "SystemError".
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&error)) return "FileSystemError";
  if (dynamic_cast<const std::future_error*>(&error)) return "FutureError";
  if (dynamic_cast<const std::system_error*>(&error)) return "SystemError";
  if (dynamic_cast<const nlohmann::json::exception*>(&error)) return "JSONError";
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "IndexError";
  // typeid on the reference gives the dynamic type, so an unlisted class shows its own name.
  return demangled_name(typeid(error));
}

}  // namespace

std::string describe_error(const std::exception& error) {
  return kind_of(error) + ": " + error.what();
}

std::string describe_error(const std::exception_ptr& error) {
  if (!error) return "None";
  try {
    // An exception_ptr gives no direct access to its exception; rethrowing recovers the type.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describe_error(e);
  } catch (...) {
    return "UnknownError: unknown failure";
  }
}

std::string describe_current_exception() { return describe_error(std::current_exception()); }

}  // namespace zepra::common
