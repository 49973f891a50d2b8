/*
 * Starts a child through GLib and ties its three streams to the main loop. Output arrives through
 * two asynchronous reads that renew themselves; input is queued by write and sent by sendWaiting,
 * which sets a watch on the pipe when it is full. The exit is reported once, by finishIfDone, when
 * the wait and both reads have set their flags. Pending callbacks hold the process weakly, so they
 * do not keep it alive.
 */
#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace ov {

// The setting covers the whole process and repeating it changes nothing, so spawn can call it each
// time.
void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

struct ChildProcess::Impl {
  GSubprocess* process = nullptr;
  GCancellable* cancel = nullptr;
  int input = -1;  // our end of the child's standard input, never blocking
  // Bytes written that the child has not taken yet: those of `waiting` from `sent` on.
  std::string waiting;
  size_t sent = 0;
  std::chrono::steady_clock::time_point waitingSince;
  // Set by a write error other than a full pipe. From then on write refuses bytes and closeStdin
  // closes at once.
  bool inputFailed = false;
  // Set when closeStdin finds bytes still queued: write takes no more, and sendWaiting closes the
  // pipe when the queue has gone or failed.
  bool closeWhenSent = false;
  guint inputWatch = 0;  // waits for room in the pipe while bytes wait
  ~Impl() {
    // The watch goes before its descriptor is closed, or the main loop could poll a number already
    // reused for something else.
    if (inputWatch) g_source_remove(inputWatch);
    if (input >= 0) ::close(input);
    if (cancel) {
      // Cancelling completes the pending reads; their callbacks then find no owner and free their
      // ReadCtx.
      g_cancellable_cancel(cancel);
      g_object_unref(cancel);
    }
    if (process) g_object_unref(process);
  }
};

namespace {
constexpr gsize kChunk = 65536;

// Each pending read holds the process weakly; a destroyed ChildProcess ends the chain.
struct ReadCtx {
  std::weak_ptr<ChildProcess> owner;
  // Borrowed: the GSubprocess owns its pipe streams, and no reference is taken here.
  GInputStream* stream;
  bool isStdout;
  char buffer[kChunk];
};
}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::spawn(const Options& options, BytesFn onStdout, BytesFn onStderr,
                                                  ExitFn onExit, std::string* error) {
  ignoreSigpipe();
  // The child's input is a pipe of our own, so that our end can be made non-blocking.
  int inputPipe[2];
  // O_CLOEXEC keeps both ends out of other programs started meanwhile. A stray copy of the writing
  // end would keep this child from ever seeing the end of its input.
  if (::pipe2(inputPipe, O_CLOEXEC) != 0) {
    if (error) *error = "cannot start " + options.executable + ": no pipe for its input";
    return nullptr;
  }
  ::fcntl(inputPipe[1], F_SETFL, ::fcntl(inputPipe[1], F_GETFL) | O_NONBLOCK);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  g_subprocess_launcher_take_stdin_fd(launcher, inputPipe[0]);  // closed here with the launcher
  for (const auto& [k, v] : options.setEnv) g_subprocess_launcher_setenv(launcher, k.c_str(), v.c_str(), TRUE);
  for (const auto& k : options.unsetEnv) g_subprocess_launcher_unsetenv(launcher, k.c_str());
  if (!options.workingDirectory.empty()) g_subprocess_launcher_set_cwd(launcher, options.workingDirectory.c_str());

  std::vector<const char*> argv;
  argv.push_back(options.executable.c_str());
  for (const auto& a : options.args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  GError* err = nullptr;
  GSubprocess* proc = g_subprocess_launcher_spawnv(launcher, argv.data(), &err);
  g_object_unref(launcher);
  if (!proc) {
    if (error) *error = err ? err->message : "cannot start " + options.executable;
    if (err) g_error_free(err);
    ::close(inputPipe[1]);
    return nullptr;
  }

  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<ChildProcess> self(new ChildProcess());
  self->impl_ = std::make_unique<Impl>();
  self->impl_->process = proc;
  self->impl_->input = inputPipe[1];
  self->impl_->cancel = g_cancellable_new();
  // GLib gives no identifier for a process that has already ended; pid_ is then 0.
  const char* ident = g_subprocess_get_identifier(proc);
  self->pid_ = ident ? static_cast<pid_t>(std::atoi(ident)) : 0;
  self->onStdout_ = std::move(onStdout);
  self->onStderr_ = std::move(onStderr);
  self->onExit_ = std::move(onExit);

  // The read loop re-arms itself through the callback stored on the stream object.
  static const GAsyncReadyCallback readCb = [](GObject* src, GAsyncResult* res, gpointer data) {
    auto* c = static_cast<ReadCtx*>(data);
    GError* e = nullptr;
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(src), res, &e);
    // An error or a cancelled read leaves n at -1 and is handled below like the end of the stream.
    if (e) g_error_free(e);
    auto owner = c->owner.lock();
    if (!owner) {
      delete c;
      return;
    }
    if (n > 0) {
      std::string_view bytes(c->buffer, static_cast<size_t>(n));
      // Called through a copy, since the callback may call detach, which would otherwise destroy
      // the function while it runs.
      auto fn = c->isStdout ? owner->onStdout_ : owner->onStderr_;
      if (fn) fn(bytes);
      // Asked after the callback. The next read reuses the same buffer, so the bytes passed on are
      // valid only during the call.
      if (owner->impl_ && owner->impl_->cancel && !g_cancellable_is_cancelled(owner->impl_->cancel)) {
        g_input_stream_read_async(c->stream, c->buffer, kChunk, G_PRIORITY_DEFAULT, owner->impl_->cancel, readCb, c);
        return;
      }
    }
    (c->isStdout ? owner->stdoutDone_ : owner->stderrDone_) = true;
    delete c;
    owner->finishIfDone();
  };

  for (bool out : {true, false}) {
    auto* ctx = new ReadCtx{self, out ? g_subprocess_get_stdout_pipe(proc) : g_subprocess_get_stderr_pipe(proc), out, {}};
    g_input_stream_read_async(ctx->stream, ctx->buffer, kChunk, G_PRIORITY_DEFAULT, self->impl_->cancel, readCb, ctx);
  }

  auto* weak = new std::weak_ptr<ChildProcess>(self);
  g_subprocess_wait_async(
      proc, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* w = static_cast<std::weak_ptr<ChildProcess>*>(data);
        g_subprocess_wait_finish(G_SUBPROCESS(src), res, nullptr);
        if (auto owner = w->lock()) {
          GSubprocess* p = G_SUBPROCESS(src);
          // A child ended by SIGKILL, signal 9, gets status 137.
          if (g_subprocess_get_if_exited(p))
            owner->status_ = g_subprocess_get_exit_status(p);
          else if (g_subprocess_get_if_signaled(p))
            owner->status_ = 128 + g_subprocess_get_term_sig(p);
          owner->exited_ = true;
          owner->finishIfDone();
          if (!owner->reported_) {
            // A grandchild may still hold the pipes open: report the exit after a short
            // grace period all the same, so the owner learns that its process has gone.
            auto* later = new std::weak_ptr<ChildProcess>(owner);
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, 1000,
                [](gpointer d) -> gboolean {
                  if (auto o = static_cast<std::weak_ptr<ChildProcess>*>(d)->lock()) {
                    // Both flags are set by hand, so finishIfDone reports now. The cancelled reads
                    // call it again later, and reported_ stops them.
                    o->stdoutDone_ = o->stderrDone_ = true;
                    if (o->impl_ && o->impl_->cancel) g_cancellable_cancel(o->impl_->cancel);
                    o->finishIfDone();
                  }
                  return G_SOURCE_REMOVE;
                },
                later, [](gpointer d) { delete static_cast<std::weak_ptr<ChildProcess>*>(d); });
          }
        }
        delete w;
      },
      weak);
  return self;
}

ChildProcess::~ChildProcess() = default;

void ChildProcess::finishIfDone() {
  // Called from the wait, both reads and the grace timer in whatever order they finish; the last
  // condition to be met lets the report through.
  if (reported_ || !exited_ || !stdoutDone_ || !stderrDone_) return;
  // Set before the callback runs, so that nothing the callback sets off can report a second time.
  reported_ = true;
  if (auto fn = onExit_) fn(status_);
}

bool ChildProcess::write(std::string_view bytes) {
  if (!impl_ || impl_->input < 0 || impl_->closeWhenSent || impl_->inputFailed || exited_) return false;
  Impl& in = *impl_;
  // The clock starts anew only when nothing was queued. Bytes added behind older ones leave
  // waitingSince alone, so a stalled child still shows its full wait.
  if (in.sent == in.waiting.size()) {
    in.waiting.clear();
    in.sent = 0;
    in.waitingSince = std::chrono::steady_clock::now();
  }
  in.waiting.append(bytes);
  sendWaiting();
  // True means accepted, not delivered: some or all of the bytes may still be queued.
  return !in.inputFailed;
}

// Writes what the pipe takes now; the rest waits for the main loop to see room in it.
void ChildProcess::sendWaiting() {
  Impl& in = *impl_;
  while (in.sent < in.waiting.size()) {
    const ssize_t n = ::write(in.input, in.waiting.data() + in.sent, in.waiting.size() - in.sent);
    if (n > 0) {
      in.sent += static_cast<size_t>(n);
      in.waitingSince = std::chrono::steady_clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN and EWOULDBLOCK only mean a full pipe and lead to the watch below; other errors are
    // final.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      in.inputFailed = true;  // EPIPE: the child's input is closed
      if (in.closeWhenSent) closeInputNow();
      return;
    }
    // Bytes sent are dropped once they are the larger part, so a long wait costs no copies.
    if (in.sent * 2 >= in.waiting.size()) {
      // With 60000 of 100000 bytes sent, the 40000 left move to the front; with 40000 sent,
      // nothing moves yet.
      in.waiting.erase(0, in.sent);
      in.sent = 0;
    }
    // At most one watch exists at a time, however often write is called while the pipe is full.
    if (in.inputWatch == 0) {
      in.inputWatch = g_unix_fd_add_full(
          G_PRIORITY_DEFAULT, in.input, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP),
          [](gint, GIOCondition, gpointer data) -> gboolean {
            auto owner = static_cast<std::weak_ptr<ChildProcess>*>(data)->lock();
            if (owner && owner->impl_) {
              // Returning G_SOURCE_REMOVE ends this watch, so its id is cleared first. Otherwise
              // sendWaiting would take it for a live one, set no new watch, and leave the
              // remaining bytes stuck.
              owner->impl_->inputWatch = 0;
              owner->sendWaiting();
            }
            return G_SOURCE_REMOVE;
          },
          new std::weak_ptr<ChildProcess>(weak_from_this()),
          [](gpointer data) { delete static_cast<std::weak_ptr<ChildProcess>*>(data); });
    }
    return;
  }
  in.waiting.clear();
  in.sent = 0;
  if (in.closeWhenSent) closeInputNow();
}

std::optional<std::chrono::steady_clock::time_point> ChildProcess::inputWaitingSince() const {
  if (!impl_ || impl_->input < 0 || impl_->sent == impl_->waiting.size()) return std::nullopt;
  return impl_->waitingSince;
}

void ChildProcess::closeStdin() {
  if (!impl_ || impl_->input < 0) return;
  // A failed input would never drain, so waiting for its queue would leave the pipe open; it is
  // closed at once instead.
  if (impl_->sent < impl_->waiting.size() && !impl_->inputFailed)
    impl_->closeWhenSent = true;
  else
    closeInputNow();
}

void ChildProcess::closeInputNow() {
  Impl& in = *impl_;
  if (in.inputWatch) g_source_remove(in.inputWatch);
  in.inputWatch = 0;
  ::close(in.input);
  in.input = -1;
  // Swapping with an empty string also gives up the memory of a large queue, which clear may keep.
  std::string().swap(in.waiting);
  in.sent = 0;
}

void ChildProcess::terminate() {
  if (impl_ && impl_->process && !exited_) g_subprocess_send_signal(impl_->process, SIGTERM);
}

void ChildProcess::kill() {
  if (impl_ && impl_->process && !exited_) g_subprocess_force_exit(impl_->process);
}

// The reads go on and their bytes are dropped, so a detached child does not block on a full output
// pipe.
void ChildProcess::detach() {
  onStdout_ = nullptr;
  onStderr_ = nullptr;
  onExit_ = nullptr;
}

}  // namespace ov
