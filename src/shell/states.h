#pragma once
// Managed states: one object per concern, created by setup and fetched by type.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace vt::shell {

class StateRegistry {
 public:
  template <class T>
  T& manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mu_);
    T& ref = *state;
    states_[std::type_index(typeid(T))] = std::move(state);
    order_.push_back(type_name<T>());
    return ref;
  }
  // The state setup created; a state never created is a fatal error that names the type.
  template <class T>
  T& get() {
    T* p = find<T>();
    if (!p) missing(type_name<T>());
    return *p;
  }
  template <class T>
  T* find() {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class T>
  std::shared_ptr<T> shared() {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // Whether a state whose type name (its kStateName) is `name` was created.
  bool has_named(std::string_view name) const {
    std::lock_guard lock(mu_);
    return std::find(order_.begin(), order_.end(), name) != order_.end();
  }
  // The type names in creation order.
  std::vector<std::string> order() const {
    std::lock_guard lock(mu_);
    return order_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    states_.clear();
    order_.clear();
  }

  template <class T>
  static std::string type_name() {
    return T::kStateName;
  }

 private:
  [[noreturn]] static void missing(const std::string& name);
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::string> order_;
};

// The process's registry.
StateRegistry& states();

}  // namespace vt::shell
