#include "pkg/apiserver/worker_pool.h"

#include <algorithm>
#include <exception>

#include "pkg/log/log.h"

namespace tarnix::apiserver {

WorkerPool::WorkerPool(std::size_t threads) : size_(std::max<std::size_t>(1, threads)) {
  for (std::size_t i = 0; i < size_; ++i) std::thread([this] { Loop(); }).detach();
}

std::size_t WorkerPool::DefaultSize() {
  return std::max<std::size_t>(8, 2 * std::max(1u, std::thread::hardware_concurrency()));
}

void WorkerPool::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkerPool::Loop() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready_.wait(lock, [this] { return !tasks_.empty(); });
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      TLOG_ERROR << "handler task failed: " << e.what();
    } catch (...) {
      TLOG_ERROR << "handler task failed: unknown failure";
    }
  }
}

}  // namespace tarnix::apiserver
