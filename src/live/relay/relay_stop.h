#pragma once
// The stop signal of a window's relay client: a boolean watch. Setting it wakes every watcher
// on the setter's thread; the client posts from there to its own runtime.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vt::live {

class RelayStop {
 public:
  using Watch = std::shared_ptr<std::function<void()>>;

  bool load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // A change wakes the watchers after the lock is released; the same value wakes no one.
  void store(bool value) {
    std::vector<Watch> wake;
    {
      std::lock_guard lock(mu_);
      if (value_ == value) return;
      value_ = value;
      std::erase_if(watchers_, [](const std::weak_ptr<std::function<void()>>& w) { return w.expired(); });
      for (const auto& w : watchers_)
        if (auto fn = w.lock()) wake.push_back(std::move(fn));
    }
    for (const auto& fn : wake) (*fn)();
  }
  // `fn` runs after each change for as long as the answer is held.
  [[nodiscard]] Watch watch(std::function<void()> fn) {
    auto w = std::make_shared<std::function<void()>>(std::move(fn));
    std::lock_guard lock(mu_);
    watchers_.push_back(w);
    return w;
  }

 private:
  mutable std::mutex mu_;
  bool value_ = false;
  std::vector<std::weak_ptr<std::function<void()>>> watchers_;
};

}  // namespace vt::live
