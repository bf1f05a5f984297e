/*
 * Wraps std::thread, provides a bounded blocking string queue and a process-wide interruptible
 * sleep. QRT_Task runs one body on one thread and joins it on stop or destruction. QRT_TaskPool
 * starts count threads on one shared body and joins them all. The queue blocks producers while
 * full and consumers while empty, and close() releases both sides at once.
 */
#include "contracts/qrt_thread.h"

#include <chrono>

QRT_Task::~QRT_Task() { stop(); }

bool QRT_Task::start(QRT_Threadable* body, bool /*flag*/) {
  // A second start is refused while the earlier thread is still joinable. Only the body pointer is
  // captured, so the body must outlive the thread.
  if (thread_.joinable() || body == nullptr) return false;
  thread_ = std::thread([body] { body->execute(); });
  return true;
}

void QRT_Task::stop() {
  // Only joins: it waits for execute() to return on its own, so the destructor blocks until then.
  if (thread_.joinable()) thread_.join();
}

QRT_TaskPool::QRT_TaskPool(unsigned count, QRT_Threadable* body) {
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([body] { body->execute(); });
}

QRT_TaskPool::~QRT_TaskPool() { join(); }

void QRT_TaskPool::join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

// A capacity of 0 becomes 1, since a zero bound would block every enqueue forever.
QRT_MessageQueue::QRT_MessageQueue(unsigned int capacity) : capacity_(capacity ? capacity : 1) {}

bool QRT_MessageQueue::enqueue(std::string message) {
  std::unique_lock<std::mutex> lock(mu_);
  not_full_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
  if (closed_) return false;
  items_.push_back(std::move(message));
  not_empty_.notify_one();
  return true;
}

std::optional<std::string> QRT_MessageQueue::wait_dequeue() {
  std::unique_lock<std::mutex> lock(mu_);
  not_empty_.wait(lock, [this] { return closed_ || !items_.empty(); });
  if (closed_) return std::nullopt;
  std::string m = std::move(items_.front());
  items_.pop_front();
  not_full_.notify_one();
  return m;
}

// Gives an empty string both for a closed queue and for an enqueued empty message.
std::string QRT_MessageQueue::dequeue() { return wait_dequeue().value_or(std::string()); }

void QRT_MessageQueue::close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  // Queued items are discarded, so waiting messages are lost: wait_dequeue returns nullopt and
  // enqueue returns false from now on.
  items_.clear();
  not_empty_.notify_all();
  not_full_.notify_all();
}

bool QRT_MessageQueue::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

std::size_t QRT_MessageQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

namespace {
std::mutex sleep_mu;
std::condition_variable sleep_cv;  // guarded by sleep_mu
bool sleep_woken = false;          // guarded by sleep_mu
}  // namespace

void QRT_SLEEP(int interval) {
  std::unique_lock<std::mutex> lock(sleep_mu);
  // Once sleep_woken is set, every current and later sleep returns at once until
  // qrt_reset_sleepers clears it. A non-positive interval only checks the flag.
  sleep_cv.wait_for(lock, std::chrono::seconds(interval > 0 ? interval : 0),
                    [] { return sleep_woken; });
}

void qrt_wake_sleepers() {
  std::lock_guard<std::mutex> lock(sleep_mu);
  sleep_woken = true;
  sleep_cv.notify_all();
}

void qrt_reset_sleepers() {
  std::lock_guard<std::mutex> lock(sleep_mu);
  sleep_woken = false;
}
