// Monitors and window geometry for placing windows.
#include <cmath>

#include "platform/gtk_app_impl.h"

namespace vt::platform {
namespace {

// GDK reports geometry in logical units; multiplying by the monitor's integer scale gives device
// pixels, so a 1920x1080 area at scale 2 comes back as 3840x2160. The origin is scaled by the same
// factor.
Rect monitor_rect(GdkMonitor* m) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(m, &g);
  int s = gdk_monitor_get_scale_factor(m);
  return Rect{g.x * s, g.y * s, g.width * s, g.height * s};
}

// Kept at 1 or more because move_window divides by it.
int scale_of(const Window& w) { return std::max(1, gtk_widget_get_scale_factor(w.window)); }

}  // namespace

// Without a default display the list is empty, not an error.
std::vector<Rect> App::monitors() const {
  std::vector<Rect> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(monitor_rect(m));
  return out;
}

std::optional<Rect> App::primary_monitor() const {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // GDK may name no primary monitor, as on Wayland, so the first one listed stands in for it.
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::nullopt;
  return monitor_rect(m);
}

std::optional<Rect> App::monitor_of(const std::string& label) const {
  Window* w = impl_->by_label(label);
  if (!w) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  GdkDisplay* d = gdk_display_get_default();
  // A widget has no GdkWindow until it is realized, so a window that exists but is not yet
  // realized gives no monitor.
  if (!gdk || !d) return std::nullopt;
  GdkMonitor* m = gdk_display_get_monitor_at_window(d, gdk);
  if (!m) return std::nullopt;
  return monitor_rect(m);
}

std::optional<Rect> App::window_outer(const std::string& label) const {
  Window* w = impl_->by_label(label);
  if (!w) return std::nullopt;
  int s = scale_of(*w);
  Rect r;
  gtk_window_get_position(GTK_WINDOW(w->window), &r.x, &r.y);
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  // The frame extents take in the window manager's decorations but need a GdkWindow; before
  // realization the plain window size is used instead.
  if (gdk) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    r.w = frame.width;
    r.h = frame.height;
  } else {
    gtk_window_get_size(GTK_WINDOW(w->window), &r.w, &r.h);
  }
  return Rect{r.x * s, r.y * s, r.w * s, r.h * s};
}

// Takes its size from GTK, which leaves out the window manager's decorations that window_outer
// counts once realized.
std::optional<Rect> App::window_inner(const std::string& label) const {
  Window* w = impl_->by_label(label);
  if (!w) return std::nullopt;
  int s = scale_of(*w);
  Rect r;
  gtk_window_get_position(GTK_WINDOW(w->window), &r.x, &r.y);
  gtk_window_get_size(GTK_WINDOW(w->window), &r.w, &r.h);
  return Rect{r.x * s, r.y * s, r.w * s, r.h * s};
}

std::optional<bool> App::window_maximized(const std::string& label) const {
  Window* w = impl_->by_label(label);
  if (!w) return std::nullopt;
  return gtk_window_is_maximized(GTK_WINDOW(w->window)) != FALSE;
}

std::optional<double> App::window_scale(const std::string& label) const {
  Window* w = impl_->by_label(label);
  if (!w) return std::nullopt;
  return static_cast<double>(scale_of(*w));
}

std::optional<bool> App::window_decorated(const std::string& label) const {
  Window* w = impl_->by_label(label);
  if (!w) return std::nullopt;
  return gtk_window_get_decorated(GTK_WINDOW(w->window)) != FALSE;
}

// Takes device pixels, as window_outer returns them, and divides back to GTK's units. Integer
// division drops the remainder: at scale 2, x = 101 becomes 50, which is device pixel 100.
void App::move_window(const std::string& label, int x, int y) {
  Window* w = impl_->by_label(label);
  if (!w) return;
  int s = scale_of(*w);
  gtk_window_move(GTK_WINDOW(w->window), x / s, y / s);
}

void App::resize_window(const std::string& label, int width, int height) {
  Window* w = impl_->by_label(label);
  // GTK requires both sizes to be positive, so other values leave the window as it is.
  if (!w || width <= 0 || height <= 0) return;
  gtk_window_resize(GTK_WINDOW(w->window), width, height);
}

// An unknown label and a window without a widget both count as not realized.
bool App::window_realized(const std::string& label) const {
  Window* w = impl_->by_label(label);
  return w && w->window && gtk_widget_get_realized(w->window);
}

}  // namespace vt::platform
