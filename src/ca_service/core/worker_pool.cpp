/*
 * Runs queued tasks on threads that are started on demand and kept. submit() queues a task, then
 * starts a thread or wakes one; the threads loop in work(), sharing the queue and idle count under
 * one mutex.
 */
#include "ca_service/core/worker_pool.h"

#include <exception>

#include "ca_service/base/logging.h"

namespace ca_service::core {

WorkerPool::WorkerPool(std::size_t max_threads, std::string logger_name)
    : max_threads_(max_threads == 0 ? 1 : max_threads), logger_name_(std::move(logger_name)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    tasks_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    tasks_.push_back(std::move(task));
    // Start a thread when every existing one is busy with an earlier task.
    if (idle_ < tasks_.size() && threads_.size() < max_threads_) {
      // With one idle thread and two queued tasks, 1 < 2 starts another thread. It needs no
      // notification, since work() checks the queue before sleeping.
      threads_.emplace_back([this] { work(); });
      return;
    }
  }
  wake_.notify_one();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
    --idle_;
    if (closing_) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Unlocked while the task runs, so other threads can take work and the task itself may call
    // submit().
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      get_logger(logger_name_)->error("Worker task failed: {}", e.what());
    } catch (...) {
      get_logger(logger_name_)->error("Worker task failed with an unknown error");
    }
    lock.lock();
  }
}

}  // namespace ca_service::core
