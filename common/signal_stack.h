// A stack of its own for signal handlers, one per thread.
//
// A thread that overflows its stack gets SIGSEGV with no room left to run a
// handler on; the kernel then ends the process as if there were none, and
// the crash stop (app/shutdown) never runs. With an alternate stack the
// handler runs there. The kernel keeps one per thread and a new thread starts
// without one, so every thread the system starts calls this first.
#pragma once

// Gives the calling thread its alternate signal stack, freed when the thread
// ends; a second call on the same thread does nothing. A thread that cannot
// get one (no memory) runs its handlers on its own stack, as before.
void signal_stack_for_this_thread();
