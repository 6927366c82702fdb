#include "fitshost/base/WorkerPool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace fitshost {
namespace {

// One call of parallelFor: its parts are taken by index, by the caller and
// by the workers that join it.
struct Task {
    std::size_t count = 0;
    const std::function<void(std::size_t, unsigned)>* work = nullptr;
    unsigned slots = 1;

    std::atomic<std::size_t> next{0};
    std::atomic<unsigned> nextSlot{1};  // slot 0 is the caller's
    std::atomic<bool> failed{false};

    std::mutex lock;  // guards what follows
    std::condition_variable finished;
    unsigned running = 0;  // threads inside run(), the caller's included
    std::size_t failedIndex = 0;
    std::exception_ptr failure;

    // Runs parts until none is left; a thread that finds the task
    // exhausted returns at once.
    void run(unsigned slot) {
        for (std::size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) {
            try {
                (*work)(i, slot);
            } catch (...) {
                std::lock_guard hold(lock);
                if (!failure || i < failedIndex) {
                    failure = std::current_exception();
                    failedIndex = i;
                }
                failed = true;
            }
        }
    }
};

class Pool {
public:
    static Pool& instance() {
        static Pool pool;
        return pool;
    }

    // Offers `task` to idle workers, at most `helpers` of them.
    void offer(const std::shared_ptr<Task>& task, unsigned helpers) {
        if (helpers == 0) return;
        {
            std::lock_guard hold(lock_);
            if (workers_.empty()) start();
            for (unsigned i = 0; i < helpers; ++i) queue_.push_back(task);
        }
        wake_.notify_all();
    }

    // Withdraws the offers no worker has taken yet.
    void withdraw(const std::shared_ptr<Task>& task) {
        std::lock_guard hold(lock_);
        std::erase(queue_, task);
    }

private:
    Pool() = default;
    ~Pool() {
        {
            std::lock_guard hold(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    // Starts the workers; a thread that cannot be started leaves the pool
    // smaller (the callers do the work themselves).
    void start() {
        const unsigned wanted = coreCount() > 1 ? coreCount() - 1 : 0;
        for (unsigned i = 0; i < wanted; ++i) {
            try {
                workers_.emplace_back([this] { serve(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }

    void serve() {
        std::unique_lock hold(lock_);
        for (;;) {
            wake_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            std::shared_ptr<Task> task = std::move(queue_.front());
            queue_.pop_front();
            hold.unlock();
            help(*task);
            hold.lock();
        }
    }

    static void help(Task& task) {
        const unsigned slot = task.nextSlot.fetch_add(1);
        if (slot >= task.slots) return;
        {
            std::lock_guard hold(task.lock);
            ++task.running;
        }
        task.run(slot);
        std::lock_guard hold(task.lock);
        if (--task.running == 0) task.finished.notify_all();
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Task>> queue_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
};

}  // namespace

unsigned coreCount() {
    // The cores the process may run on (taskset, cgroups' cpusets), which
    // may be fewer than the machine has.
    static const unsigned cores = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
            return static_cast<unsigned>(CPU_COUNT(&set));
        }
        const unsigned n = std::thread::hardware_concurrency();
        return n == 0 ? 1u : n;
    }();
    return cores;
}

void parallelFor(std::size_t count, unsigned threads,
                 const std::function<void(std::size_t, unsigned)>& work) {
    if (count == 0) return;
    const unsigned slots =
        static_cast<unsigned>(std::clamp<std::size_t>(threads == 0 ? coreCount() : threads, 1, count));
    if (slots == 1) {
        for (std::size_t i = 0; i < count; ++i) work(i, 0);
        return;
    }
    auto task = std::make_shared<Task>();
    task->count = count;
    task->work = &work;
    task->slots = slots;
    task->running = 1;
    Pool::instance().offer(task, slots - 1);
    task->run(0);
    Pool::instance().withdraw(task);
    std::unique_lock hold(task->lock);
    --task->running;
    task->finished.wait(hold, [&] { return task->running == 0; });
    // The exception leaves with the caller: a worker may still hold the
    // task (and would otherwise release the exception with it).
    const std::exception_ptr failure = std::exchange(task->failure, nullptr);
    hold.unlock();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace fitshost
