/*
 * Runs posted work on a main loop and three thread pools, and ends them within a time limit.
 * Runtime forwards to Impl, which owns the queues, the pools and a separate loop and thread for
 * signals. Work is queued by the post functions; the main queue moves only while run_main is
 * running, whereas the pools start at construction. Shutdown goes through a helper thread that
 * joins the pools, because a pool's join has no timeout: shutdown lets queued work finish, while
 * the destructor stops pools that have not ended and then waits for the helper.
 */
#include "src/app/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/system/thread_name.hpp"
#include "platform/system/thread_priority.hpp"
#include "src/common/log.hpp"

namespace kavro::app {

namespace net = boost::asio;

namespace {

// hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. The defaults
// then become 4 task and 16 blocking threads; with 12 processors they are 12 and 24.
unsigned processors() { return std::max(1u, std::thread::hardware_concurrency()); }

// The pools start their threads themselves; one job per thread names them,
// each holding its thread until all have one, so that no thread takes two.
// The hold is bounded: a pool stopped before every job ran must still join.
void name_pool_threads(net::thread_pool& pool, unsigned threads, const char* name,
                       bool idle = false) {
  struct Named {
    std::mutex mutex;
    std::condition_variable cv;
    unsigned count = 0;
  };
  // Shared with the jobs, which may still be waiting on it after this function has returned.
  auto named = std::make_shared<Named>();
  for (unsigned i = 0; i < threads; ++i) {
    net::post(pool, [named, threads, name, idle] {
      sys::name_this_thread(name);
      if (idle && !sys::make_this_thread_idle()) {
        log("[runtime] could not lower the priority of a {} thread", name);
      }
      std::unique_lock lock(named->mutex);
      // With four threads, the first three wait at counts 1 to 3, and the fourth wakes them and
      // passes its own wait at once.
      if (++named->count == threads) named->cv.notify_all();
      named->cv.wait_for(lock, std::chrono::seconds(1), [&] { return named->count == threads; });
    });
  }
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(Options o)
      : task_threads(o.task_threads != 0 ? o.task_threads : std::max(4u, processors())),
        blocking_threads(o.blocking_threads != 0 ? o.blocking_threads
                                                 : std::max(16u, 2 * processors())),
        background_threads(o.background_threads != 0 ? o.background_threads : kBackgroundThreads),
        tasks(task_threads),
        blocking(blocking_threads),
        background(background_threads) {
    name_pool_threads(tasks, task_threads, "task");
    name_pool_threads(blocking, blocking_threads, "blocking");
    name_pool_threads(background, background_threads, "background", true);
  }

  net::io_context main{1};
  // Keeps run_main from returning whenever the queue is empty; only stop_main ends the loop.
  net::executor_work_guard<net::io_context::executor_type> main_work{main.get_executor()};
  net::io_context signal_io{1};
  std::optional<net::signal_set> signals;
  std::thread signal_thread;
  std::function<void(int)> signal_handler;
  // Members are initialised in declaration order, so these counts must stay above the pools that
  // are built from them.
  unsigned task_threads;
  unsigned blocking_threads;
  unsigned background_threads;
  net::thread_pool tasks;
  net::thread_pool blocking;
  net::thread_pool background;
  bool pools_ended = false;

  // The pools are joined on a helper thread so that a wait can end at a bound.
  struct Joined {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Joined> joined;
  std::thread joiner;

  // Does nothing when the helper already runs, so a shutdown that timed out can be followed by
  // another or by the destructor.
  void start_joiner() {
    if (joiner.joinable()) return;
    joined = std::make_shared<Joined>();
    joiner = std::thread([this, j = joined] {
      sys::name_this_thread("pool-joiner");
      // The task pool goes first: a task may be waiting in run_blocking for a job that needs the
      // blocking pool's threads still alive.
      tasks.join();
      blocking.join();
      background.join();
      std::lock_guard lock(j->mutex);
      j->done = true;
      j->cv.notify_all();
    });
  }

  // One async_wait delivers one signal, so each delivery arms the next. Cancelling the set arrives
  // as an error and ends the chain.
  void wait_for_signal() {
    signals->async_wait([this](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      if (signal_handler) signal_handler(signal);
      wait_for_signal();
    });
  }
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() {
  // The signal thread ends first, since its handler uses Impl. Joining it also waits for a handler
  // that is still running.
  if (impl_->signals) {
    boost::system::error_code ignored;
    impl_->signals->cancel(ignored);
    impl_->signal_io.stop();
    if (impl_->signal_thread.joinable()) impl_->signal_thread.join();
  }
  if (!impl_->pools_ended) {
    // Stopping drops jobs that have not begun; one already running is not interrupted, so the join
    // below lasts as long as it does.
    impl_->tasks.stop();
    impl_->blocking.stop();
    impl_->background.stop();
    impl_->start_joiner();
  }
  if (impl_->joiner.joinable()) impl_->joiner.join();
}

void Runtime::post_main(std::function<void()> work) { net::post(impl_->main, std::move(work)); }

void Runtime::post_task(std::function<void()> work) { net::post(impl_->tasks, std::move(work)); }

void Runtime::post_blocking(std::function<void()> work) {
  net::post(impl_->blocking, std::move(work));
}

void Runtime::post_background(std::function<void()> work) {
  net::post(impl_->background, std::move(work));
}

void Runtime::run_main() { impl_->main.run(); }

void Runtime::stop_main() { impl_->main.stop(); }

void Runtime::on_exit_signals(std::function<void(int)> handler) {
  impl_->signal_handler = std::move(handler);
  if (!impl_->signals) {
    impl_->signals.emplace(impl_->signal_io, SIGINT, SIGTERM, SIGHUP);
    // The first wait must be armed before the thread starts, or run() would find no work and
    // return at once.
    impl_->wait_for_signal();
    impl_->signal_thread = std::thread([this] {
      sys::name_this_thread("signals");
      impl_->signal_io.run();
    });
  }
}

// The pools are not stopped here, so queued jobs still run. After a timeout the helper keeps
// joining, and a later call waits on the same result.
bool Runtime::shutdown(std::chrono::milliseconds bound) {
  if (impl_->pools_ended) return true;
  impl_->start_joiner();
  {
    std::unique_lock lock(impl_->joined->mutex);
    if (!impl_->joined->cv.wait_for(lock, bound, [&] { return impl_->joined->done; })) {
      // Still busy: the caller leaves the process without running destructors
      // (or, in a test, the destructor waits for the joiner).
      return false;
    }
  }
  impl_->joiner.join();
  // Tells the destructor that no pool is left to stop, and makes further calls return true at
  // once.
  impl_->pools_ended = true;
  return true;
}

int finish_workers_or_leave(Runtime& runtime, std::chrono::milliseconds bound, int code) {
  if (runtime.shutdown(bound)) return code;
  log("[exit] background work did not finish within {} ms; leaving without it", bound.count());
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace kavro::app
