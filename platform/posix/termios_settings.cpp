// The mapping from a device control block to termios flags and speeds.
#include "platform/posix/termios_settings.h"

#include <cstddef>

namespace acqdrv::platform::posix {

namespace {

struct Speed {
    uint32_t rate;
    speed_t code;
};
// Every rate the settings text can name, and the other usual rates of a UART.
constexpr Speed SPEEDS[] = {
    {50, B50},       {75, B75},       {110, B110},       {134, B134},       {150, B150},       {200, B200},
    {300, B300},     {600, B600},     {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},   {19200, B19200}, {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400},
};

bool FindSpeed(uint32_t rate, speed_t* code) {
    for (const Speed& s : SPEEDS) {
        if (s.rate == rate) {
            *code = s.code;
            return true;
        }
    }
    return false;
}

}  // namespace

int16_t LineSettingsToTermios(const DCB& dcb, termios* t) {
    speed_t speed{};
    if (!FindSpeed(dcb.BaudRate, &speed)) return COMM_ERR_BAUD_RATE;

    tcflag_t size = 0;
    switch (dcb.ByteSize) {
        case 5: size = CS5; break;
        case 6: size = CS6; break;
        case 7: size = CS7; break;
        case 8: size = CS8; break;
        default: return COMM_ERR_BYTE_SIZE;
    }

    tcflag_t parity = 0;
    switch (dcb.Parity) {
        case PARITY_NONE: break;
        case PARITY_ODD: parity = PARENB | PARODD; break;
        case PARITY_EVEN: parity = PARENB; break;
#ifdef CMSPAR
        // with CMSPAR the parity bit is constant: PARODD makes it 1 (mark)
        case PARITY_MARK: parity = PARENB | CMSPAR | PARODD; break;
        case PARITY_SPACE: parity = PARENB | CMSPAR; break;
#endif
        default: return COMM_ERR_DEFAULT;
    }

    tcflag_t stop = 0;
    switch (dcb.StopBits) {
        case STOP_BITS_1: break;
        // termios knows one or two: a receiver that wants 1.5 takes 2, not 1
        // (and a UART sends 1.5 for CSTOPB with 5 data bits anyway)
        case STOP_BITS_1_5:
        case STOP_BITS_2: stop = CSTOPB; break;
        default: return COMM_ERR_DEFAULT;
    }

    // the whole line state is set afresh, so nothing a previous user of the
    // tty left on (echo, translations, flow control) survives
    termios out{};
    // HUPCL drops the modem lines at close, as closing a COM port does
    out.c_cflag = size | parity | stop | CREAD | CLOCAL | HUPCL;
    // a read hands back what waits and never waits itself
    out.c_cc[VMIN] = 0;
    out.c_cc[VTIME] = 0;
    if (cfsetispeed(&out, speed) != 0 || cfsetospeed(&out, speed) != 0) return COMM_ERR_BAUD_RATE;
    *t = out;
    return 0;
}

}  // namespace acqdrv::platform::posix
