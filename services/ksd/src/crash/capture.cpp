/*
 * Keeps the stack of recent throws so that a catcher can still learn where an exception came from
 * after unwinding. The interposed __cxa_throw calls record_throw before handing on to the real
 * one; that stores the frames in a fixed table under a mutex, keyed by the exception object's
 * address. capture_of later looks the address up and falls back to the current stack. Nothing is
 * recorded until record_throws has run.
 */
#include "crash/capture.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <typeinfo>

namespace ksd::crash {
namespace {

constexpr int kMaxFrames = 64;
constexpr size_t kRecords = 64;

struct Record {
  const void* object = nullptr;
  // Zero marks a slot that was never used; real numbers start at 1.
  uint64_t sequence = 0;
  int count = 0;
  void* frames[kMaxFrames];
  // Linux thread names have at most 15 characters and a terminator.
  char thread[16];
  std::chrono::system_clock::time_point time;
};

std::atomic<bool> recording{false};
std::mutex records_mutex;
std::array<Record, kRecords> records;
uint64_t next_sequence = 1;

void thread_name(char (&out)[16]) {
  // On Linux the first thread's id equals the process id.
  if (::syscall(SYS_gettid) == ::getpid()) {
    std::memcpy(out, "main", 5);
    return;
  }
  if (::pthread_getname_np(::pthread_self(), out, sizeof out) != 0) out[0] = '\0';
}

Capture to_capture(void* const* frames, int count, const char* thread, std::chrono::system_clock::time_point time) {
  Capture capture;
  capture.frames.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) capture.frames.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  capture.thread = thread;
  capture.time = time;
  return capture;
}

}  // namespace

namespace detail {
// Called first thing in a throw, with the return address into the throwing function:
// the stack is kept from that frame on, whatever frames of ours lie above it.
[[gnu::noinline]] void record_throw(const void* object, void* thrower) {
  if (!recording.load(std::memory_order_relaxed)) return;
  // Four spare entries make up for the reporter's own frames, which are cut off below.
  void* all[kMaxFrames + 4];
  const int total = ::backtrace(all, kMaxFrames + 4);
  // Used when the return address is not among the first four frames: two are then assumed to be
  // the reporter's own.
  int skip = total > 2 ? 2 : total;
  for (int i = 0; i < total && i < 4; ++i)
    if (all[i] == thrower) {
      skip = i;
      break;
    }
  void** frames = all + skip;
  const int count = std::min(total - skip, kMaxFrames);
  char name[16];
  thread_name(name);
  const auto time = std::chrono::system_clock::now();
  // The stack, name and time are gathered before the lock, which is held just to choose and fill a
  // slot.
  std::lock_guard lock(records_mutex);
  // The lowest sequence wins, so unused slots go first and then the oldest throw is overwritten.
  Record* slot = &records[0];
  for (auto& r : records)
    if (r.sequence < slot->sequence) slot = &r;
  slot->object = object;
  slot->sequence = next_sequence++;
  slot->count = count;
  std::memcpy(slot->frames, frames, sizeof(void*) * static_cast<size_t>(count));
  std::memcpy(slot->thread, name, sizeof name);
  slot->time = time;
}
}  // namespace detail

void record_throws() {
  // The first backtrace loads the unwinder; do it here rather than inside a throw.
  void* warm[4];
  (void)::backtrace(warm, 4);
  recording.store(true);
}

Capture capture_here() {
  void* frames[kMaxFrames + 1];
  const int count = ::backtrace(frames, kMaxFrames + 1);
  char name[16];
  thread_name(name);
  // Leaves out the first frame, which is capture_here itself; an empty backtrace gives an empty
  // capture.
  return to_capture(frames + 1, count > 1 ? count - 1 : 0, name, std::chrono::system_clock::now());
}

Capture capture_of(std::exception_ptr exception) {
  // The exception pointer holds the thrown object (the C++ ABI's primary exception).
  const void* object = nullptr;
  // The copy below reads the pointer's bytes directly, which works only while exception_ptr is a
  // single pointer.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  std::memcpy(&object, &exception, sizeof object);
  if (object) {
    // Held until the record has been copied, since a throw on another thread may reuse the slot.
    std::lock_guard lock(records_mutex);
    const Record* found = nullptr;
    // A freed exception's address can be used again by a later one, so several records may match
    // and the newest is the right one.
    for (const auto& r : records)
      if (r.object == object && (!found || r.sequence > found->sequence)) found = &r;
    if (found) return to_capture(found->frames, found->count, found->thread, found->time);
  }
  return capture_here();
}

bool is_cancellation(std::exception_ptr exception) {
  if (!exception) return false;
  try {
    std::rethrow_exception(exception);
  } catch (const std::system_error& error) {
    // Accepts a code equivalent to operation_canceled and also the bare number ECANCELED in
    // another error category.
    return error.code() == std::errc::operation_canceled || error.code().value() == ECANCELED;
  } catch (...) {
    return false;
  }
}

}  // namespace ksd::crash

// Every throw in a program linked with the crash reporter passes here first.
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  ksd::crash::detail::record_throw(object, __builtin_return_address(0));
  using Real = void (*)(void*, std::type_info*, void (*)(void*));
  // RTLD_NEXT finds the next definition after this one, the runtime's own; the static keeps it
  // after the first lookup.
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  real(object, type, destructor);
  __builtin_unreachable();
}
