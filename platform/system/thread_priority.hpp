// How much of the processor a thread of this program may take.
#pragma once

namespace kavro::sys {

// Puts the calling thread, and the threads it starts from now on, at the
// lowest priority there is (Linux's SCHED_IDLE; where that is refused, the
// highest nice value): it then runs only on processor time that nothing
// else wants, so work done there never holds up playback or the page. An
// ordinary user cannot raise a thread again, so this is for threads that do
// nothing else for the rest of their lives. True when the thread was
// lowered.
bool make_this_thread_idle();

// Whether the calling thread runs at that lowest priority.
bool this_thread_is_idle();

}  // namespace kavro::sys
