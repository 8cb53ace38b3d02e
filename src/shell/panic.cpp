// Fatal errors on any thread leave a "PANIC " stage in the start log before the default
// behaviour (stderr message, core) runs.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include <cxxabi.h>

#include "shell/process_start.h"
#include "shell/start_log.h"

namespace vt::shell {
namespace {

std::terminate_handler g_previous_terminate = nullptr;
// Set by whichever of the two paths logs first, so that one failure leaves one stage. This is the
// type the language lets a signal handler write.
volatile std::sig_atomic_t g_in_signal = 0;

[[noreturn]] void on_terminate() {
  std::string what = "terminate called";
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      what += " after throwing an instance of '";
      int status = 0;
      // The demangled name is allocated with malloc and so released with free, which also accepts
      // the null of a failed call; the raw type name is used then.
      char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
      what += status == 0 && name ? name : typeid(e).name();
      std::free(name);
      what += "':\n  what(): ";
      what += e.what();
    } catch (...) {
      what += " after throwing a non-standard exception";
    }
  } else {
    what += " without an active exception";
  }
  g_in_signal = 1;  // the abort that follows is the same failure
  startlog::log_panic(what.c_str(), false);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// Gives string literals only, since allocating inside a signal handler could deadlock on the
// heap's lock.
const char* signal_text(int sig) {
  switch (sig) {
    case SIGSEGV: return "fatal signal SIGSEGV (invalid memory access)";
    case SIGBUS: return "fatal signal SIGBUS (bus error)";
    case SIGFPE: return "fatal signal SIGFPE (arithmetic error)";
    case SIGILL: return "fatal signal SIGILL (illegal instruction)";
    case SIGABRT: return "fatal signal SIGABRT (abort)";
    default: return "fatal signal";
  }
}

void on_signal(int sig) {
  if (!g_in_signal) {
    g_in_signal = 1;
    startlog::log_panic(signal_text(sig), true);
  }
  // With the default action back, raising the signal again ends the process with its original
  // signal and core.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void install_panic_hooks() {
  g_previous_terminate = std::set_terminate(on_terminate);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // SA_NODEFER leaves the signal unblocked in its handler, so the raise there acts at once.
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace vt::shell
