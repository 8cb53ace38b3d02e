#pragma once
// The blocking part of an engine command on the blocking pool, with a failure of the pool
// itself answered as its text (the command's answer type must take an `Error`).
#include <exception>
#include <type_traits>
#include <utility>

#include "common/result.h"
#include "shell/async_runtime.h"

namespace vt::engines {

template <class F>
auto on_blocking_pool(F fn) -> std::invoke_result_t<F&> {
  try {
    return async_rt::run_blocking(std::move(fn));
  } catch (const std::exception& e) {
    return err(e.what());
  } catch (...) {
    return err("the blocking task failed");
  }
}

}  // namespace vt::engines
