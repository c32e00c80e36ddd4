#include "platform/dispatch/queue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/async/task.h"

namespace kest::platform::dispatch {

struct Queue::State {
  QueueOptions options;
  std::string thread_name;
  mutable std::mutex mutex;
  std::condition_variable work;  // a block came, or the queue is going
  std::condition_variable ended;  // a thread ended, or a block finished
  std::deque<Block> blocks;
  size_t threads = 0;
  size_t idle = 0;  // threads waiting for a block
  size_t running = 0;  // blocks running, on the queue's threads or their callers'
  bool stopping = false;
};

namespace {

std::string name_of(const std::string& label) {
  const auto dot = label.rfind('.');
  std::string name = dot == std::string::npos ? label : label.substr(dot + 1);
  if (name.empty()) name = "queue";
  return name.substr(0, 15);
}

}  // namespace

// One thread of a queue: takes blocks until it has been idle for the queue's idle time,
// or the queue is going and nothing is left.
void Queue::serve(std::shared_ptr<State> s) {
  ::pthread_setname_np(::pthread_self(), s->thread_name.c_str());
  std::unique_lock lock(s->mutex);
  // A block is taken only below the cap: on a serial queue, one its caller runs holds the
  // others back.
  auto takes = [&] { return !s->blocks.empty() && s->running < s->options.max_threads; };
  for (;;) {
    if (!takes()) {
      ++s->idle;
      const bool woken = s->work.wait_for(lock, s->options.idle, [&] { return takes() || s->stopping; });
      --s->idle;
      if (!woken || !takes()) break;
    }
    Block block = std::move(s->blocks.front());
    s->blocks.pop_front();
    ++s->running;
    lock.unlock();
    try {
      block();
    } catch (...) {
      kest::async::report_panic(std::current_exception());
    }
    block = nullptr;
    lock.lock();
    --s->running;
    s->ended.notify_all();
  }
  --s->threads;
  s->ended.notify_all();
}

Queue::Queue(QueueOptions options) : state_(std::make_shared<State>()) {
  if (options.max_threads == 0) options.max_threads = 1;
  state_->thread_name = name_of(options.label);
  state_->options = std::move(options);
}

Queue::~Queue() {
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [&] { return state_->blocks.empty() && state_->running == 0; });
  state_->stopping = true;
  state_->work.notify_all();
  state_->ended.wait(lock, [&] { return state_->threads == 0; });
}

void Queue::wake_locked(const std::shared_ptr<State>& state) {
  auto& s = *state;
  if (s.idle >= s.blocks.size()) {
    s.work.notify_one();
    return;
  }
  if (s.threads >= s.options.max_threads) return;
  ++s.threads;
  std::thread(serve, state).detach();
}

void Queue::async(Block block) {
  std::lock_guard lock(state_->mutex);
  state_->blocks.push_back(std::move(block));
  // An idle thread takes it; else a new thread, while the cap allows.
  wake_locked(state_);
}

bool Queue::run_here(const Block& block) {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.options.max_threads != 1 || s.running != 0 || !s.blocks.empty() || s.stopping) return false;
    ++s.running;
  }
  try {
    block();
  } catch (...) {
    kest::async::report_panic(std::current_exception());
  }
  std::lock_guard lock(s.mutex);
  --s.running;
  s.ended.notify_all();
  // Blocks handed over meanwhile: a waiting thread takes them, else a new one.
  if (!s.blocks.empty()) {
    if (s.idle > 0)
      s.work.notify_one();
    else
      wake_locked(state_);
  }
  return true;
}

const std::string& Queue::label() const { return state_->options.label; }
bool Queue::serial() const { return state_->options.max_threads == 1; }

size_t Queue::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::unique_ptr<Queue> concurrent(std::string label, size_t max_threads) {
  return std::make_unique<Queue>(QueueOptions{.label = std::move(label), .max_threads = max_threads});
}

std::unique_ptr<Queue> serial(std::string label) {
  return std::make_unique<Queue>(QueueOptions{.label = std::move(label), .max_threads = 1});
}

Queue& engine_queue() {
  // Never destroyed: no block may find it gone while the process exits.
  static Queue* queue = new Queue(QueueOptions{.label = "com.kest.desktop.drive.engine"});
  return *queue;
}

}  // namespace kest::platform::dispatch
