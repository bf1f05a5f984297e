// Thread and queue library: thread bodies, tasks, a worker pool, a bounded
// message queue, a mutex and an interruptible sleep.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A thread body. execute() runs on the thread that a QRT_Task or
// QRT_TaskPool starts for it.
class QRT_Threadable {
 public:
  virtual void execute() = 0;
  virtual ~QRT_Threadable() = default;
};

// One thread running one body. stop() returns only once the body has
// returned. The destructor joins a thread that is still running.
class QRT_Task {
 public:
  QRT_Task() = default;
  QRT_Task(const QRT_Task&) = delete;
  QRT_Task& operator=(const QRT_Task&) = delete;
  ~QRT_Task();
  // Starts body->execute() on a new thread. `flag` is reserved (always false).
  bool start(QRT_Threadable* body, bool flag);
  void stop();

 private:
  std::thread thread_;
};

// `count` threads, each running body->execute() on the same object. The
// destructor joins them: whoever owns the pool must first make the bodies
// return (for workers, by closing the queue they wait on). `count` is
// unsigned (the designed unsigned char capped a pool at 255 threads).
class QRT_TaskPool {
 public:
  QRT_TaskPool(unsigned count, QRT_Threadable* body);
  QRT_TaskPool(const QRT_TaskPool&) = delete;
  QRT_TaskPool& operator=(const QRT_TaskPool&) = delete;
  // Joins the threads (see join()).
  ~QRT_TaskPool();
  // Waits until every thread's body has returned. Idempotent.
  void join();
  // How many threads the pool started.
  std::size_t size() const { return threads_.size(); }

 private:
  std::vector<std::thread> threads_;
};

// Bounded FIFO of strings, safe for any number of producers and consumers.
// A full queue blocks the producer (no scheduled device is dropped). close()
// wakes every waiter: producers get false, consumers get nothing, and
// messages still waiting are dropped.
class QRT_MessageQueue {
 public:
  explicit QRT_MessageQueue(unsigned int capacity);
  QRT_MessageQueue(const QRT_MessageQueue&) = delete;
  QRT_MessageQueue& operator=(const QRT_MessageQueue&) = delete;
  virtual ~QRT_MessageQueue() = default;

  // Adds a message, waiting while the queue is full. False once closed.
  bool enqueue(std::string message);
  // Waits for a message. Returns an empty string once the queue is closed;
  // callers that must tell the two apart use wait_dequeue().
  std::string dequeue();
  // Waits for a message; nullopt once the queue is closed.
  std::optional<std::string> wait_dequeue();
  void close();
  bool closed() const;
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;  // guarded by mu_
  std::condition_variable not_full_;   // guarded by mu_
  std::deque<std::string> items_;      // guarded by mu_
  bool closed_ = false;                // guarded by mu_
};

class QRT_Mutex {
 public:
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Sleeps `interval` seconds, or less when qrt_wake_sleepers() is called.
void QRT_SLEEP(int interval);
// Ends every current and later QRT_SLEEP at once (used on shutdown).
void qrt_wake_sleepers();
// Re-arms QRT_SLEEP after qrt_wake_sleepers() (tests that stop and restart).
void qrt_reset_sleepers();
