#pragma once

namespace zepra::common {

// Base of a class that has one instance per process. `Derived::instance()`
// creates the instance with `Derived`'s default constructor on the first call
// (thread-safe) and returns that same object on every later call; each derived
// class has its own instance. A derived class with a private constructor
// declares `friend class zepra::common::Singleton<Derived>;`.
//
// The instance is never destroyed: background threads (the context start-up,
// the token refresh) may still use it while static objects are torn down.
template <class Derived>
class Singleton {
 public:
  static Derived& instance() {
    static Derived* const object = new Derived();
    return *object;
  }

  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;

 protected:
  Singleton() = default;
  ~Singleton() = default;
};

}  // namespace zepra::common
