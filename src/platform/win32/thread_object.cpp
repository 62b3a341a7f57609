/*
 * Keeps one pointer per thread in a fiber-local slot. Unlike a TlsAlloc slot, it has a callback:
 * the system passes the stored value to `destroy` when the thread ends.
 */
#include "platform/thread_object.hpp"

#include <system_error>

#include "platform/win32/wincompat.hpp"

namespace zepra::platform {

ThreadSlot::ThreadSlot(void (*destroy)(void*))
    : index_(::FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(destroy))) {
  if (index_ == FLS_OUT_OF_INDEXES) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "no fiber-local slot left");
  }
}

void* ThreadSlot::get() const noexcept { return ::FlsGetValue(index_); }

void ThreadSlot::set(void* value) const noexcept { ::FlsSetValue(index_, value); }

}  // namespace zepra::platform
