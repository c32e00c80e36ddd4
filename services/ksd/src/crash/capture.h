// Capturing a panic on the thread where it happens: every throw records its stack
// (return addresses only) and thread name, keyed by the thrown object, so that a
// boundary that catches the exception later, after unwinding, still reports the stack
// of the throw. Also the terminate handler. Cheap and allocation-free on the throw.
//
// `__cxa_throw` is interposed to record the return addresses and thread name of every throw in a
// ring of 64, keyed by the thrown object, so the stack is the throw's, not the catcher's.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace ksd::crash {

// What the panicking thread hands to the sender: raw addresses, innermost first.
struct Capture {
  std::vector<uintptr_t> frames;
  std::string thread;  // "main" for the process's first thread
  std::chrono::system_clock::time_point time;
};

// Starts recording throws (off until called; never turned off).
void record_throws();

// The capture of an exception caught at a boundary: the stack of its throw when it
// was recorded, else the stack here.
Capture capture_of(std::exception_ptr exception);

// The stack and thread name here.
Capture capture_here();

// Whether the exception is a cancellation of a task rather than a fault.
bool is_cancellation(std::exception_ptr exception);

}  // namespace ksd::crash
