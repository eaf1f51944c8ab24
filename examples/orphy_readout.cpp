// An example host: reads the eight analog inputs and the binary inputs,
// sets the analog output and a binary output, and shows the library's record.
// The library opens COM1 when the program starts; on Linux ACQDRV_COM1 names
// the tty (default /dev/ttyS0), set before the program starts:
//   ACQDRV_COM1=/dev/ttyUSB0 ./orphy_readout
// Exits with 1 when a reading failed.
#include <acqdrv.h>

#include <cstdio>
#include <string>

int main() {
    std::printf("%s\n", TITRE());

    int failed = 0;
    for (int16_t channel = 0; channel < 8; ++channel) {
        double volts = EAD(channel);
        // the failure values are scaled like readings (-0.2745 V on input 4
        // for a silent device): the header's helper tells them apart, with
        // the reply text that NEA hands back
        AcqdrvReading reading = acqdrv_ead_check(channel, volts, NEA(channel));
        // names live in one shared buffer: copy before the next call
        std::string name = NEAD(channel);
        if (reading != ACQDRV_READING_OK) {
            std::printf("%-12s %s\n", name.c_str(), acqdrv_reading_text(reading));
            ++failed;
        } else {
            std::printf("%-12s %.4f V\n", name.c_str(), volts);
        }
    }
    for (int16_t line = 0; line < 6; ++line) {
        int16_t state = EB(line);
        AcqdrvReading reading = acqdrv_eb_check(line, state, NEA(0));
        if (reading != ACQDRV_READING_OK) {
            std::printf("binary input %d: %s\n", line, acqdrv_reading_text(reading));
            ++failed;
        } else {
            std::printf("binary input %d: %d\n", line, state);
        }
    }

    SAD(0, 2.5);
    SB(3, 1);
    std::printf("analog output: raw %d, %.4f V\n", RSA(0), RSAD(0));
    std::printf("binary output 3: %d\n", RSB(3));
    return failed == 0 ? 0 : 1;
}
