// An example host: reads the eight analog inputs and the binary inputs,
// sets the analog output and a binary output, and shows the library's record.
// The library opens COM1 when the program starts; on Linux ACQDRV_COM1 names
// the tty (default /dev/ttyS0):
//   ACQDRV_COM1=/dev/ttyUSB0 ./orphy_readout
#include <acqdrv.h>

#include <cstdio>
#include <string>

namespace {

// A reading below this is one of the library's error values (-700 and
// below, scaled in volts), never a measurement.
constexpr double LOWEST_READING = -1.0;

}  // namespace

int main() {
    std::printf("%s\n", TITRE());

    int failed = 0;
    for (int16_t channel = 0; channel < 8; ++channel) {
        double volts = EAD(channel);
        // names live in one shared buffer: copy before the next call
        std::string name = NEAD(channel);
        if (volts < LOWEST_READING) {
            std::printf("%-12s no reply\n", name.c_str());
            ++failed;
        } else {
            std::printf("%-12s %.4f V\n", name.c_str(), volts);
        }
    }
    for (int16_t line = 0; line < 6; ++line) {
        int16_t state = EB(line);
        std::printf("binary input %d: %d\n", line, state);
        if (state != 0 && state != 1) ++failed;
    }

    SAD(0, 2.5);
    SB(3, 1);
    std::printf("analog output: raw %d, %.4f V\n", RSA(0), RSAD(0));
    std::printf("binary output 3: %d\n", RSB(3));
    return failed == 0 ? 0 : 1;
}
