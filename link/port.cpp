// Port start-up, settings text and shutdown.
#include "link/port.h"

#include <cstring>

#include "link/exchange.h"
#include "link/settings.h"
#include "link/numtext.h"
#include "platform/comm.h"

namespace acqdrv {

int16_t PortId = 0;
char PortDigit = '1';
ExitProc SavedExitProcedure = nullptr;

namespace {

// Width of the baud field: digits and a terminator.
constexpr uint16_t BAUD_FIELD_LENGTH = 5;

}  // namespace

void OpenPort(int16_t portIndex, int16_t baudNumber, char parity, uint8_t dataBits, int16_t stopBits) {
    PortId = platform::OpenComm(portIndex == 0 ? "COM1" : "COM2", PORT_QUEUE_SIZE, PORT_QUEUE_SIZE);
    // a host before us may have left an answer on its way
    NotePortTaken();
    PortDigit = portIndex == 0 ? '1' : '2';

    char PortSettingsText[PORT_SETTINGS_LENGTH + 1];
    std::memcpy(PortSettingsText, PortSettingsTemplate, sizeof PortSettingsText);
    PortSettingsText[3] = PortDigit;
    PortSettingsText[8] = parity;
    PortSettingsText[10] = dataBits == 7 ? '7' : '8';
    PortSettingsText[12] = stopBits == 1 ? '1' : '2';

    // Only the first two digits name the baud rate ("96" is 9600); a
    // one-digit number puts its terminator into the text and ends it there.
    char baudField[BAUD_FIELD_LENGTH + 1];
    IntToText(static_cast<int32_t>(baudNumber), 0, BAUD_FIELD_LENGTH, baudField);
    PortSettingsText[5] = baudField[0];
    PortSettingsText[6] = baudField[1];

    platform::DCB dcb{};
    platform::BuildCommDCB(PortSettingsText, &dcb);
    dcb.Id = static_cast<uint8_t>(PortId);
    platform::SetCommState(&dcb);
}

void ClosePort(int16_t /*portIndex*/) { platform::CloseComm(PortId); }

void PortExitProcedure() {
    ExitProcedure = SavedExitProcedure;
    ClosePort(ComPortIndex);
}

void LibraryStartup() {
    // The shutdown step goes in before the port opens, so a port that
    // opened is always closed at unload.
    SavedExitProcedure = ExitProcedure;
    ExitProcedure = PortExitProcedure;
    OpenPort(ComPortIndex, 96, 'n', 8, 1);
}

}  // namespace acqdrv
