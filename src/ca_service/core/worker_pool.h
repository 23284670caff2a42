#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ca_service::core {

// Threads for blocking work handed off by an event loop (signing, verifying, SQLite).
// A task starts at once on an idle thread; when none is idle a new thread is started, up to
// `max_threads`, after which tasks wait in order. Threads are kept for later tasks.
// Thread-safe. An exception escaping a task is logged and does not end its thread.
// Destruction drops tasks that have not started and waits for the running ones.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads, std::string logger_name);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);

 private:
  void work();

  const std::size_t max_threads_;
  const std::string logger_name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

}  // namespace ca_service::core
