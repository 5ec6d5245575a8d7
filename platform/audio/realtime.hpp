// Real-time scheduling for the threads that feed the sound card. A desktop
// user may not raise a thread's priority alone; RTKit, on the system bus,
// grants it within its own limits.
#pragma once

namespace kavro::hw {

// Asks RTKit to run the calling thread at a real-time priority, and says
// whether it now does. Waits on the bus (at most about a second), so a
// thread calls it once, before its real-time loop. Without a bus, or when
// RTKit refuses, the thread keeps its normal priority and playback goes on:
// the first failure logs one line and later calls give up at once.
bool request_realtime_priority();

}  // namespace kavro::hw
