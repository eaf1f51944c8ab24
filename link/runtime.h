// The run-time support that surrounds the library's own start-up and
// shutdown: its exit chain, and its own support steps before and after.
#pragma once

namespace acqdrv {

using ExitProc = void (*)();

// Head of the exit chain; null when the chain is empty.
extern ExitProc ExitProcedure;

// True from RuntimeStartup until the run time's own exit procedure has run.
extern bool RuntimeActive;

// The start-up layer's own support, run before the library's start-up:
// installs the run time's exit procedure as the first link of the chain.
void RuntimeStartup();

// Runs the exit chain: while ExitProcedure is not null, take it, set it to
// null and call it. A second run finds the chain empty and does nothing.
void RunExitChain();

}  // namespace acqdrv
