#include "engines/worker_client.h"

#include "platform/child_process.h"
#include "platform/main_queue.h"

namespace ov {

WorkerClient::WorkerClient(Handlers handlers) : handlers_(std::move(handlers)) {}

WorkerClient::~WorkerClient() {
  if (proc_) {
    proc_->detach();
    proc_->closeStdin();
    proc_->terminate();
  }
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
  return true;
}

bool WorkerClient::writeLine(std::string_view line) {
  if (!input_) return false;
  std::string bytes(line);
  bytes.push_back('\n');
  return input_->write(bytes);
}

void WorkerClient::terminate() {
  if (proc_) proc_->terminate();
}

void WorkerClient::release(bool dropInput) {
  if (proc_) proc_->terminate();
  proc_.reset();
  if (dropInput) input_.reset();
}

void WorkerClient::takeOutput(unsigned launch, std::string bytes) {
  if (!proc_ || launch != launch_) return;
  pending_ += bytes;
  size_t nl;
  // A line's handler may let the worker go; the lines after it are then nobody's.
  while (proc_ && launch == launch_ && (nl = pending_.find('\n')) != std::string::npos) {
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    handlers_.line(line);
  }
}

void WorkerClient::takeExit(unsigned launch) {
  if (!proc_ || launch != launch_) return;
  proc_.reset();
  input_.reset();
  handlers_.exited();
}

}  // namespace ov
