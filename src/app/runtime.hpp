// The threads commands run on.
//
// - The main loop: one thread (the process's main thread) running the
//   synchronous commands one at a time in the order they arrived, the signal
//   handlers and the exit path.
// - The task runtime: a pool for the asynchronous commands.
// - The blocking pool: long file and database work (scans, imports, analysis
//   the user asked for), kept apart so that none of it can hold up the other
//   two.
// - The background pool: work nobody waits for (the start-up catch-up and
//   analysis passes), on threads at the lowest priority, so that it only
//   ever takes processor time that playback, the page and the user's own
//   requests leave free.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace kavro::app {

class Runtime {
 public:
  struct Options {
    unsigned task_threads = 0;        // 0: the number of processors, at least 4
    unsigned blocking_threads = 0;    // 0: twice the processors, at least 16
    unsigned background_threads = 0;  // 0: kBackgroundThreads
  };
  // One for each start-up job, so that none waits for another.
  static constexpr unsigned kBackgroundThreads = 6;

  Runtime();
  explicit Runtime(Options options);
  // Abandons queued pool work and waits for the pool threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Any thread. Work posted to one queue from one thread runs in that order.
  void post_main(std::function<void()> work);
  void post_task(std::function<void()> work);
  void post_blocking(std::function<void()> work);
  void post_background(std::function<void()> work);

  // Runs `f` on the blocking pool and waits for its value (or its exception).
  // For asynchronous command bodies, which may wait.
  template <class F>
  std::invoke_result_t<F&> run_blocking(F f);

  // Runs the main loop on the calling thread until stop_main (which may come
  // first: the loop then does not run at all). Once per runtime.
  void run_main();
  void stop_main();

  // Delivers SIGINT, SIGTERM and SIGHUP (the terminal that started us has
  // closed) to `handler`, every time, on a thread of their own: a main loop
  // held up by a long command still hears them.
  void on_exit_signals(std::function<void(int signal)> handler);

  // Lets the pools finish what they have and waits for their threads, at most
  // `bound` in all. True when every pool thread has ended; false leaves the
  // stragglers running.
  bool shutdown(std::chrono::milliseconds bound);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The end of the process's work: waits at most `bound` for the pools and
// returns `code` when they are done. When they are not, it flushes the
// standard streams and leaves the process at once with `code` (std::_Exit), so
// that no static destructor ever runs while a worker may still use what it
// destroys; the library's files stay consistent (SQLite recovers its journal
// at the next open).
int finish_workers_or_leave(Runtime& runtime, std::chrono::milliseconds bound, int code);

template <class F>
std::invoke_result_t<F&> Runtime::run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  std::future<R> done = task->get_future();
  post_blocking([task] { (*task)(); });
  return done.get();
}

}  // namespace kavro::app
