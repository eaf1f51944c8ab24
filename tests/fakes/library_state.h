// Puts every module-level variable of the library back to its value at load,
// so each unit test starts from a freshly loaded library on a fresh fake.
#pragma once

#include <cstring>

#include "channels/channels.h"
#include "fakes/fake_platform.h"
#include "host/directory.h"
#include "link/runtime.h"
#include "link/exchange.h"
#include "link/port.h"

namespace acqdrv::testing {

inline void ResetLibraryState() {
    fake::Reset();
    PortId = 0;
    PortDigit = '1';
    ExitProcedure = nullptr;
    SavedExitProcedure = nullptr;
    RuntimeActive = false;
    CommandText.clear();
    std::memset(NameText, 0, sizeof NameText);
    ReplyAccumulator.clear();
    LastReplyText.clear();
    WaitStartTime = {};
    PortAwaitsQuiet = false;
    PortTakenTime = {};
    PortTakenTimePending = false;
    LastAnalogOutput = 0;
    BinaryOutputBits = 0;
    PeadResult = 0.0;
    PsadResult = 0.0;
    std::memset(DirectoryTable, 0, sizeof DirectoryTable);
    std::memset(SignatureCopies, 0, sizeof SignatureCopies);
}

}  // namespace acqdrv::testing
