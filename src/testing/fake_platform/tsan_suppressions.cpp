// The fake platform serves through the packaged cpp-httplib library, which is
// not built with ThreadSanitizer: its threads hand work over in code that the
// sanitizer cannot see, so it would report races inside the library that are
// no races of ours. Programs that link the fake platform therefore tell
// ThreadSanitizer to ignore what that library does; our own code stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n"
         "race:libcpp-httplib.so\n";
}
