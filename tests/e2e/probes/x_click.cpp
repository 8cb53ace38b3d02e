// Clicks the first button at a point of the X display in $DISPLAY, as a person would (the
// server's test extension, so the page sees a trusted click): x_click <x> <y>.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {
using OpenDisplay = void* (*)(const char*);
using CloseDisplay = int (*)(void*);
using Flush = int (*)(void*);
using FakeMotion = int (*)(void*, int, int, int, unsigned long);
using FakeButton = int (*)(void*, unsigned int, int, unsigned long);
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  void* x11 = dlopen("libX11.so.6", RTLD_NOW);
  void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
  if (!x11 || !xtst) return 3;
  auto open = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
  auto close = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
  auto flush = reinterpret_cast<Flush>(dlsym(x11, "XFlush"));
  auto motion = reinterpret_cast<FakeMotion>(dlsym(xtst, "XTestFakeMotionEvent"));
  auto button = reinterpret_cast<FakeButton>(dlsym(xtst, "XTestFakeButtonEvent"));
  if (!open || !close || !flush || !motion || !button) return 4;
  void* d = open(nullptr);
  if (!d) return 5;
  motion(d, -1, std::atoi(argv[1]), std::atoi(argv[2]), 0);
  flush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  button(d, 1, 1, 0);
  flush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  button(d, 1, 0, 0);
  flush(d);
  close(d);
  std::puts("CLICKED");
  return 0;
}
