// Presses and releases a key on the X display in $DISPLAY, as a person would (the server's
// test extension, so the focused window sees a real key): x_key <keysym name>, e.g. Return.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {
using OpenDisplay = void* (*)(const char*);
using CloseDisplay = int (*)(void*);
using Flush = int (*)(void*);
using StringToKeysym = unsigned long (*)(const char*);
using KeysymToKeycode = unsigned char (*)(void*, unsigned long);
using FakeKey = int (*)(void*, unsigned int, int, unsigned long);
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* x11 = dlopen("libX11.so.6", RTLD_NOW);
  void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
  if (!x11 || !xtst) return 3;
  auto open = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
  auto close = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
  auto flush = reinterpret_cast<Flush>(dlsym(x11, "XFlush"));
  auto keysym = reinterpret_cast<StringToKeysym>(dlsym(x11, "XStringToKeysym"));
  auto keycode = reinterpret_cast<KeysymToKeycode>(dlsym(x11, "XKeysymToKeycode"));
  auto key = reinterpret_cast<FakeKey>(dlsym(xtst, "XTestFakeKeyEvent"));
  if (!open || !close || !flush || !keysym || !keycode || !key) return 4;
  unsigned long sym = keysym(argv[1]);
  if (sym == 0) return 6;
  void* d = open(nullptr);
  if (!d) return 5;
  unsigned int code = keycode(d, sym);
  if (code == 0) {
    close(d);
    return 7;
  }
  key(d, code, 1, 0);
  flush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  key(d, code, 0, 0);
  flush(d);
  close(d);
  std::puts("PRESSED");
  return 0;
}
