#include "platform/audio/io_procs.hpp"

#include <atomic>
#include <cstring>

namespace kavro::hw {
namespace {

std::atomic<IoProcId> g_next_proc_id{1};
thread_local const IoProcTable* tl_cycle_table = nullptr;

}  // namespace

IoProcTable::Entry* IoProcTable::find(IoProcId id) {
  for (auto& e : entries_) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

bool IoProcTable::in_cycle() const { return tl_cycle_table == this; }

Status IoProcTable::create(IoProc proc, void* ctx, IoProcId& out) {
  if (proc == nullptr) return kErrBadParameter;
  // Growing the table would move entries under the running cycle.
  if (in_cycle()) return kErrIllegalState;
  std::lock_guard lock(mu_);
  out = g_next_proc_id.fetch_add(1);
  entries_.push_back(Entry{out, proc, ctx, false});
  return kOk;
}

Status IoProcTable::destroy(IoProcId id) {
  if (in_cycle()) return kErrIllegalState;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id != id) continue;
    if (it->running) --running_;
    entries_.erase(it);
    return kOk;
  }
  return kErrUnknownObject;
}

Status IoProcTable::start(IoProcId id, bool& first) {
  first = false;
  std::unique_lock lock(mu_, std::defer_lock);
  if (!in_cycle()) lock.lock();  // inside a cycle this thread already holds it
  Entry* e = find(id);
  if (e == nullptr) return kErrUnknownObject;
  if (!e->running) {
    e->running = true;
    first = (running_++ == 0);
  }
  return kOk;
}

Status IoProcTable::stop(IoProcId id, bool& last) {
  last = false;
  std::unique_lock lock(mu_, std::defer_lock);
  if (!in_cycle()) lock.lock();
  Entry* e = find(id);
  if (e == nullptr) return kErrUnknownObject;
  if (e->running) {
    e->running = false;
    last = (--running_ == 0);
  }
  return kOk;
}

void IoProcTable::stop_all() {
  std::unique_lock lock(mu_, std::defer_lock);
  if (!in_cycle()) lock.lock();
  for (auto& e : entries_) e.running = false;
  running_ = 0;
}

bool IoProcTable::any_running() {
  std::unique_lock lock(mu_, std::defer_lock);
  if (!in_cycle()) lock.lock();
  return running_ > 0;
}

Status IoProcTable::run_cycle(const IoCycle& cycle, BufferList& out) {
  std::lock_guard lock(mu_);
  if (running_ == 0) return kErrIllegalState;
  for (uint32_t i = 0; i < out.count; ++i) {
    if (out.buffers[i].data != nullptr) std::memset(out.buffers[i].data, 0, out.buffers[i].bytes);
  }
  // A table may run inside another's cycle (a device driven through another
  // backend's proc): the outer cycle is itself again once this one ends.
  const IoProcTable* outer = tl_cycle_table;
  tl_cycle_table = this;
  bool any_ready = false;
  // Index loop: a proc may stop or start procs (flags only) while we walk.
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].running) continue;
    if (entries_[i].proc(entries_[i].ctx, cycle, out) != kIoNotReady) any_ready = true;
  }
  tl_cycle_table = outer;
  return any_ready ? kOk : kIoNotReady;
}

}  // namespace kavro::hw
