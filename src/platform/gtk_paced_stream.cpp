// A file streamed to a web view no faster than the view's web process takes it. WebKit reads a
// scheme answer's stream piece by piece and sends each piece on at once; this stream holds back
// the next piece while too much is sent but not yet taken (see SendWindow). The marks are
// user messages to the view's page: they travel behind the pieces, so the answer to one says
// everything before it was taken.
#include "platform/gtk_paced_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/gobject_ptr.h"
#include "platform/send_window.h"
#include "platform/webext/protocol.h"

namespace vt::platform {
namespace {

// The file is read on a worker thread (a plain file's descriptor cannot be polled) a chunk at
// a time, one chunk ahead of the one being handed out: WebKit asks for 8 KiB at a time, and a
// trip to a thread for each would cost more than the piece.
constexpr std::size_t kChunk = std::size_t{256} << 10;

struct Paced {
  UniqueFd fd;
  std::uint64_t unread = 0;  // of the answer's length, not yet read from the file
  GWeakRef view;
  SendWindow window{kSiteSendWindow, kSiteMarkEvery};
  std::vector<char> current;  // being handed out from `at`
  std::size_t at = 0;
  std::vector<char> next;  // filled by the worker
  bool filling = false, next_ready = false;
  GError* failed = nullptr;  // the worker's failure, handed out after the bytes before it
  // The read WebKit is waiting for.
  GTask* parked = nullptr;
  void* buffer = nullptr;
  gsize count = 0;
};

struct VtPacedStream {
  GInputStream parent;
  Paced* paced;
};
struct VtPacedStreamClass {
  GInputStreamClass parent_class;
};

GType vt_paced_stream_get_type();
G_DEFINE_TYPE(VtPacedStream, vt_paced_stream, G_TYPE_INPUT_STREAM)

Paced& paced_of(gpointer stream) { return *reinterpret_cast<VtPacedStream*>(stream)->paced; }

// Reads up to `count` bytes, fewer only at the end of the file; -1 with `error` set on a failure.
gssize read_some(int fd, char* into, std::size_t count, GError** error) {
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::read(fd, into + got, count - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e), "reading a site file: %s", g_strerror(e));
      return -1;
    }
    got += static_cast<std::size_t>(n);
  }
  return static_cast<gssize>(got);
}

void pump(GInputStream* stream);

struct Fill {
  int fd;
  char* into;
  std::size_t count;
};

void start_fill(GInputStream* stream) {
  Paced& p = paced_of(stream);
  if (p.filling || p.next_ready || p.unread == 0 || p.failed) return;
  p.filling = true;
  p.next.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, p.unread)));
  GTask* task = g_task_new(
      stream, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        Paced& paced = paced_of(source);
        GError* error = nullptr;
        gssize n = g_task_propagate_int(G_TASK(result), &error);
        paced.filling = false;
        paced.next_ready = true;
        if (n < 0) {
          paced.failed = error;
          paced.next.clear();
          paced.unread = 0;
        } else {
          // Short only at the end of the file: a file cut since it was opened ends there.
          paced.unread = static_cast<std::size_t>(n) < paced.next.size() ? 0 : paced.unread - static_cast<std::uint64_t>(n);
          paced.next.resize(static_cast<std::size_t>(n));
        }
        pump(G_INPUT_STREAM(source));
      },
      nullptr);
  g_task_set_task_data(task, new Fill{p.fd.get(), p.next.data(), p.next.size()}, [](gpointer d) { delete static_cast<Fill*>(d); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    auto* fill = static_cast<Fill*>(data);
    GError* error = nullptr;
    gssize n = read_some(fill->fd, fill->into, fill->count, &error);
    if (n < 0) return g_task_return_error(t, error);
    g_task_return_int(t, n);
  });
  g_object_unref(task);
}

void answer_parked(Paced& p, gssize n, GError* error) {
  GTask* task = p.parked;
  p.parked = nullptr;
  if (error) g_task_return_error(task, error);
  else g_task_return_int(task, n);
  g_object_unref(task);
}

// Answers the waiting read when the window has room and bytes are at hand.
void pump(GInputStream* stream) {
  Paced& p = paced_of(stream);
  if (!p.parked || !p.window.may_read()) return;
  GError* cancelled = nullptr;
  if (g_cancellable_set_error_if_cancelled(g_task_get_cancellable(p.parked), &cancelled))
    return answer_parked(p, -1, cancelled);
  if (p.at == p.current.size()) {
    if (!p.next_ready) {
      if (!p.filling && (p.unread == 0 || p.failed))
        return answer_parked(p, p.failed ? -1 : 0, p.failed ? g_error_copy(p.failed) : nullptr);
      return start_fill(stream);  // answered when the chunk is in
    }
    std::swap(p.current, p.next);
    p.at = 0;
    p.next_ready = false;
    if (p.current.empty()) return answer_parked(p, p.failed ? -1 : 0, p.failed ? g_error_copy(p.failed) : nullptr);
  }
  const std::size_t n = std::min<std::size_t>(p.count, p.current.size() - p.at);
  std::memcpy(p.buffer, p.current.data() + p.at, n);
  p.at += n;
  answer_parked(p, static_cast<gssize>(n), nullptr);
  start_fill(stream);  // the next chunk, while this one is handed out
}

struct MarkSent {
  GObjectPtr<GInputStream> stream;
  std::uint64_t upto;
};

// Sends a mark for the bytes up to `upto`. Without a view (or once it went) nothing can be
// paced, and the bytes count as taken.
void send_mark(GInputStream* stream, std::uint64_t upto) {
  Paced& p = paced_of(stream);
  GObjectPtr<WebKitWebView> view(static_cast<WebKitWebView*>(g_weak_ref_get(&p.view)));
  if (!view) return p.window.confirmed(upto);
  webkit_web_view_send_message_to_page(
      view.get(), webkit_user_message_new(fast::kPace, nullptr), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<MarkSent> mark(static_cast<MarkSent*>(data));
        // An error answer (not handled, the page went) comes back in the same order.
        GErrorOut error;
        GObjectPtr<WebKitUserMessage> reply(
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
        paced_of(mark->stream.get()).window.confirmed(mark->upto);
        pump(mark->stream.get());
      },
      new MarkSent{ref_object(stream), upto});
}

void paced_read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer user_data) {
  Paced& p = paced_of(stream);
  p.parked = g_task_new(stream, cancellable, callback, user_data);
  g_task_set_priority(p.parked, priority);
  p.buffer = buffer;
  p.count = count;
  // Everything handed out so far has been sent on by now: a mark sent here comes behind it.
  if (auto upto = p.window.mark_due()) send_mark(stream, *upto);
  pump(stream);
}

gssize paced_read_finish(GInputStream* stream, GAsyncResult* result, GError** error) {
  gssize n = g_task_propagate_int(G_TASK(result), error);
  if (n > 0) paced_of(stream).window.handed(static_cast<std::uint64_t>(n));
  return n;
}

// Not what WebKit uses; kept right for any other reader: what is at hand first, then the file.
gssize paced_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  Paced& p = paced_of(stream);
  if (p.filling) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PENDING, "a read ahead is under way");
    return -1;
  }
  if (p.at == p.current.size() && p.next_ready) {
    std::swap(p.current, p.next);
    p.at = 0;
    p.next_ready = false;
  }
  if (p.at < p.current.size()) {
    const std::size_t n = std::min<std::size_t>(count, p.current.size() - p.at);
    std::memcpy(buffer, p.current.data() + p.at, n);
    p.at += n;
    return static_cast<gssize>(n);
  }
  if (p.failed) {
    g_propagate_error(error, g_error_copy(p.failed));
    return -1;
  }
  gssize n = read_some(p.fd.get(), static_cast<char*>(buffer), static_cast<std::size_t>(std::min<std::uint64_t>(count, p.unread)), error);
  if (n > 0) p.unread -= static_cast<std::uint64_t>(n);
  return n;
}

gboolean paced_close(GInputStream* stream, GCancellable*, GError**) {
  paced_of(stream).fd.reset();
  return TRUE;
}

void vt_paced_stream_init(VtPacedStream* self) {
  self->paced = new Paced;
  g_weak_ref_init(&self->paced->view, nullptr);
}

void vt_paced_stream_finalize(GObject* object) {
  Paced* p = reinterpret_cast<VtPacedStream*>(object)->paced;
  g_weak_ref_clear(&p->view);
  if (p->failed) g_error_free(p->failed);
  delete p;  // a waiting read, a fill and a mark each hold the stream, so none is left here
  G_OBJECT_CLASS(vt_paced_stream_parent_class)->finalize(object);
}

void vt_paced_stream_class_init(VtPacedStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = vt_paced_stream_finalize;
  GInputStreamClass* in = G_INPUT_STREAM_CLASS(klass);
  in->read_fn = paced_read;
  in->read_async = paced_read_async;
  in->read_finish = paced_read_finish;
  in->close_fn = paced_close;
}

}  // namespace

GInputStream* paced_file_stream(UniqueFd fd, std::uint64_t length, WebKitWebView* view) {
  auto* stream = static_cast<VtPacedStream*>(g_object_new(vt_paced_stream_get_type(), nullptr));
  stream->paced->fd = std::move(fd);
  stream->paced->unread = length;
  g_weak_ref_set(&stream->paced->view, view);
  return G_INPUT_STREAM(stream);
}

}  // namespace vt::platform
