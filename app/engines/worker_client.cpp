#include "engines/worker_client.h"

#include "platform/child_process.h"
#include "platform/main_queue.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>

namespace ov {

std::string durationInWords(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  auto plural = [](long long n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (ms > 0 && ms % 60000 == 0) return plural(ms / 60000, "minute");
  if (ms % 1000 == 0) return plural(ms / 1000, "second");
  char text[32];
  std::snprintf(text, sizeof text, "%.1f seconds", static_cast<double>(ms) / 1000.0);
  return text;
}

WorkerClient::WorkerClient(Handlers handlers) : handlers_(std::move(handlers)) {}

WorkerClient::~WorkerClient() {
  if (proc_) {
    proc_->detach();
    proc_->closeStdin();
    proc_->terminate();
  }
  for (auto& [launch, process] : letGo_) process->detach();
}

bool WorkerClient::start(const std::filesystem::path& executable, std::vector<std::string> args,
                         std::map<std::string, std::string> env) {
  const unsigned launch = launch_ + 1;
  std::weak_ptr<int> life = life_;
  // The process callbacks only hand bytes over; the client does its work from the queue.
  auto onStdout = [this, life, launch](std::string_view bytes) {
    MainQueue::post([this, life, launch, text = std::string(bytes)]() mutable {
      if (life.lock()) takeOutput(launch, std::move(text));
    });
  };
  auto onStderr = [this, life, launch](std::string_view bytes) {
    if (!handlers_.keepErrorText || !handlers_.keepErrorText(bytes)) return;
    MainQueue::post([this, life, launch, text = std::string(bytes)] {
      if (life.lock() && handlers_.errorText) handlers_.errorText(text);
    });
  };
  auto onExit = [this, life, launch](int) {
    MainQueue::post([this, life, launch] {
      if (life.lock()) takeExit(launch);
    });
  };

  ChildProcess::Options options;
  options.executable = executable.string();
  options.args = std::move(args);
  options.setEnv = std::move(env);
  auto process = ChildProcess::spawn(options, onStdout, onStderr, onExit);
  launch_ = launch;
  if (!process) return false;
  proc_ = process;
  input_ = process;
  pending_.clear();
  scanned_ = 0;
  overlong_ = false;
  return true;
}

bool WorkerClient::writeLine(std::string_view line) {
  if (!input_) return false;
  std::string bytes(line);
  bytes.push_back('\n');
  return input_->write(bytes);
}

std::optional<std::chrono::steady_clock::time_point> WorkerClient::inputWaitingSince() const {
  return input_ ? input_->inputWaitingSince() : std::nullopt;
}

namespace {
void endProcess(const std::shared_ptr<ChildProcess>& process) {
  process->terminate();
  auto* weak = new std::weak_ptr<ChildProcess>(process);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::chrono::milliseconds(WorkerClient::kKillAfter).count()),
      [](gpointer data) -> gboolean {
        if (auto p = static_cast<std::weak_ptr<ChildProcess>*>(data)->lock(); p && p->running()) p->kill();
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<ChildProcess>*>(data); });
}
}  // namespace

void WorkerClient::terminate() {
  if (proc_) endProcess(proc_);
}

void WorkerClient::release(bool dropInput) {
  if (proc_) {
    endProcess(proc_);
    if (dropInput) proc_->closeStdin();  // it reads to its end, as it would from a client gone
    letGo_.emplace_back(launch_, proc_);
  }
  proc_.reset();
  if (dropInput) input_.reset();
}

void WorkerClient::takeOutput(unsigned launch, std::string bytes) {
  if (!proc_ || launch != launch_ || overlong_) return;
  pending_ += bytes;
  // Lines are cut from a moving start and the consumed bytes dropped once, so a reply that
  // arrives in many pieces, or many lines in one piece, costs time in proportion to its size.
  size_t start = 0;
  for (;;) {
    const size_t nl = pending_.find('\n', std::max(start, scanned_));
    const size_t lineBytes = (nl == std::string::npos ? pending_.size() : nl) - start;
    if (lineBytes > kMaxLineBytes) {
      overlong_ = true;
      std::string().swap(pending_);
      scanned_ = 0;
      if (handlers_.lineTooLong) handlers_.lineTooLong();
      return;
    }
    if (nl == std::string::npos) break;
    std::string line = pending_.substr(start, lineBytes);
    start = nl + 1;
    scanned_ = start;
    handlers_.line(line);
    // A line's handler may let the worker go (the lines after it are then nobody's) or
    // start a new one, which has a buffer of its own.
    if (!proc_ || launch != launch_) return;
  }
  pending_.erase(0, start);
  scanned_ = pending_.size();
}

void WorkerClient::takeExit(unsigned launch) {
  std::erase_if(letGo_, [launch](const auto& held) { return held.first == launch; });
  if (proc_ && launch == launch_) {
    proc_.reset();
    input_.reset();
    handlers_.exited();
  }
  if (handlers_.gone) handlers_.gone(launch);
}

}  // namespace ov
