// Answers of many calls gathered into one: one reply a call, from any thread, each called
// exactly once; the last of them hands the answers, in call order, to `done`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kest::platform::fskit {

template <class T>
class Gather {
 public:
  Gather(size_t count, std::function<void(std::vector<T>)> done) : state_(std::make_shared<State>()) {
    state_->answers.resize(count);
    state_->left = count + 1;
    state_->done = std::move(done);
  }
  // The reply of call `index`.
  std::function<void(T)> reply(size_t index) const {
    return [state = state_, index](T answer) { finish(state, index, std::move(answer)); };
  }
  // Called once all replies were handed out (before or after they are called).
  void started() const { finish(state_, std::nullopt, std::nullopt); }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::optional<T>> answers;
    size_t left = 0;
    std::function<void(std::vector<T>)> done;
  };
  static void finish(const std::shared_ptr<State>& state, std::optional<size_t> index, std::optional<T> answer) {
    std::function<void(std::vector<T>)> done;
    std::vector<T> all;
    {
      std::lock_guard lock(state->mutex);
      if (index) state->answers[*index] = std::move(answer);
      if (--state->left != 0) return;
      all.reserve(state->answers.size());
      for (auto& answer : state->answers) all.push_back(std::move(*answer));
      done = std::move(state->done);
    }
    done(std::move(all));
  }
  std::shared_ptr<State> state_;
};

}  // namespace kest::platform::fskit
