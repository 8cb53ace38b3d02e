// Presses and releases a key on the X display in $DISPLAY, as a person would (the server's
// test extension, so the focused window sees a real key): x_key <keysym name>, e.g. Return, or
// keys held together joined by "+", e.g. Alt_L+a.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>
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
  std::vector<unsigned long> syms;
  std::string spec = argv[1];
  for (std::size_t start = 0;;) {
    std::size_t plus = spec.find('+', start);
    std::string name = spec.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    unsigned long sym = keysym(name.c_str());
    if (sym == 0) return 6;
    syms.push_back(sym);
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  void* d = open(nullptr);
  if (!d) return 5;
  std::vector<unsigned int> codes;
  for (auto sym : syms) {
    unsigned int code = keycode(d, sym);
    if (code == 0) {
      close(d);
      return 7;
    }
    codes.push_back(code);
  }
  for (auto code : codes) key(d, code, 1, 0);
  flush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) key(d, *it, 0, 0);
  flush(d);
  close(d);
  std::puts("PRESSED");
  return 0;
}
