#pragma once

// One object of a type per thread, made on the thread's first use and
// destroyed when the thread ends.
//
// On Windows this is not a C++ thread_local: mingw-w64's compilers keep
// thread_local objects in emulated TLS, whose storage is freed at a thread's
// end before the destructors of those objects run, so that every thread that
// ends with one would free memory twice. There the object lives behind a
// fiber-local slot, whose callback destroys it (ThreadSlot). Elsewhere it is
// a thread_local.

#if defined(_WIN32)
#include <memory>
#endif

namespace zepra::platform {

#if defined(_WIN32)
// A slot that holds one pointer per thread; `destroy` is called with a
// thread's non-null pointer when that thread ends. Slots live until the
// process ends.
class ThreadSlot {
 public:
  explicit ThreadSlot(void (*destroy)(void*));
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  void* get() const noexcept;
  void set(void* value) const noexcept;

 private:
  unsigned long index_;
};
#endif

// The calling thread's object of type `T` (value-initialised on first use).
// After it was destroyed at the thread's end, a further call on that thread
// makes a new one, which is then not destroyed.
template <typename T>
T& thread_object() {
#if defined(_WIN32)
  static const ThreadSlot slot([](void* object) { delete static_cast<T*>(object); });
  if (void* object = slot.get()) return *static_cast<T*>(object);
  auto made = std::make_unique<T>();
  slot.set(made.get());
  return *made.release();
#else
  thread_local T object{};
  return object;
#endif
}

}  // namespace zepra::platform
