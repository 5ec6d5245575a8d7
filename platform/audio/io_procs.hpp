// The I/O procs of one device and the lock that makes stop() synchronous:
// a device's I/O thread holds it for the whole cycle, so a control thread
// that gets it knows no callback of this device is in flight.
#pragma once

#include <mutex>
#include <vector>

#include "platform/audio/hw.hpp"

namespace kavro::hw {

class IoProcTable {
 public:
  Status create(IoProc proc, void* ctx, IoProcId& out);
  Status destroy(IoProcId id);
  // `first`: this start made the device go from no running proc to one.
  Status start(IoProcId id, bool& first);
  // `last`: no proc runs after this stop.
  Status stop(IoProcId id, bool& last);
  void stop_all();
  bool any_running();
  // True when the calling thread is inside one of this table's cycles (an
  // I/O proc calling back into the system).
  bool in_cycle() const;

  // I/O thread: zeroes `out`, then runs every started proc over it. Returns
  // kIoNotReady when every proc said so, else kOk (kErrIllegalState when no
  // proc is running, in which case `out` is left alone).
  Status run_cycle(const IoCycle& cycle, BufferList& out);

 private:
  struct Entry {
    IoProcId id;
    IoProc proc;
    void* ctx;
    bool running;
  };
  Entry* find(IoProcId id);

  std::mutex mu_;
  std::vector<Entry> entries_;
  size_t running_ = 0;
};

}  // namespace kavro::hw
