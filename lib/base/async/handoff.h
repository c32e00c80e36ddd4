// Hand-offs through a library built without the thread sanitizer (gRPC): the library's
// own locks are invisible to the sanitizer, so what one thread wrote before handing a
// call to the library looks unordered with the callback another thread runs for it.
// handed(key) before the hand-off and taken(key) first thing in the callback order
// them; an Unwatched scope around the call into the library keeps the library's own
// copy of the callback out of sight. All do nothing outside the sanitizer build.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace kest::async {

inline void handed([[maybe_unused]] const void* key) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(key));
#endif
}

inline void taken([[maybe_unused]] const void* key) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(key));
#endif
}

// While it lives, the sanitizer does not watch this thread's reads and writes: around a
// call into the library whose header code copies the program's callback into an object
// of its own, which the library's thread later reads beyond the sanitizer's sight.
class Unwatched {
 public:
#if defined(__SANITIZE_THREAD__)
  Unwatched() { __tsan_ignore_thread_begin(); }
  ~Unwatched() { __tsan_ignore_thread_end(); }
#else
  Unwatched() = default;
#endif
  Unwatched(const Unwatched&) = delete;
  Unwatched& operator=(const Unwatched&) = delete;
};

}  // namespace kest::async
