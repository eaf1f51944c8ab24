// The run-time support's exit chain and its own exit procedure.
#include "link/runtime.h"

namespace acqdrv {

ExitProc ExitProcedure = nullptr;
bool RuntimeActive = false;

namespace {

// The run time's own last step; it ends the chain.
void RuntimeExitProcedure() { RuntimeActive = false; }

}  // namespace

void RuntimeStartup() {
    ExitProcedure = RuntimeExitProcedure;
    RuntimeActive = true;
}

void RunExitChain() {
    while (ExitProcedure != nullptr) {
        ExitProc next = ExitProcedure;
        ExitProcedure = nullptr;
        next();
    }
}

}  // namespace acqdrv
