/*
 * Lowers the calling thread to idle scheduling, or to the highest nice value where that is
 * refused, and tests for either state.
 */
#include "platform/system/thread_priority.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kavro::sys {

namespace {

constexpr int kLowestNice = 19;

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

bool make_this_thread_idle() {
  sched_param none{};
  none.sched_priority = 0;
  if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none) == 0) return true;
  // On Linux a nice value belongs to the thread named by its id.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(this_thread_id()), kLowestNice) == 0;
}

bool this_thread_is_idle() {
  int policy = 0;
  sched_param param{};
  if (::pthread_getschedparam(::pthread_self(), &policy, &param) == 0 && policy == SCHED_IDLE) {
    return true;
  }
  // -1 is a valid nice value as well as the error return, so only errno, cleared beforehand, tells
  // the two apart.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(this_thread_id()));
  return errno == 0 && nice >= kLowestNice;
}

}  // namespace kavro::sys
