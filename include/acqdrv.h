/* acqdrv: driver library for the Orphy GTS laboratory interface on a serial
 * port. ACQDRV1 (libacqdrv1, ACQDRV1.DLL) drives COM1, ACQDRV2 (libacqdrv2,
 * ACQDRV2.DLL) COM2; both export the 21 entry points below.
 *
 * THE PORT IS CHOSEN AT LOAD. The library opens its port when it is loaded,
 * that is when a program linked with it starts (or at dlopen/LoadLibrary), and
 * keeps it until it is unloaded. On Linux the tty comes from the environment
 * variable ACQDRV_COM1 (ACQDRV1; default /dev/ttyS0) or ACQDRV_COM2 (ACQDRV2;
 * default /dev/ttyS1), read at that moment: set it before the program starts
 * (ACQDRV_COM1=/dev/ttyUSB0 ./my_host). A setenv() in main() of a program
 * linked with the library comes too late and has no effect; a program that
 * wants to choose at run time sets it and then loads the library with dlopen.
 * On Windows the same variables may name any COM port, COM1 to COM256 in any
 * case or as \\.\COM12 (a USB adapter is COM3 or higher); unset, ACQDRV1
 * opens COM1 and ACQDRV2 COM2; a name that is no COM port opens nothing, as
 * a path that does not exist on Linux. On both, the variable may name a port
 * on another machine instead: rfc2217://HOST:PORT or socket://HOST:PORT. The
 * load succeeds whether or not the port opened: a port that is missing or
 * held by another program shows only as readings that time out (the acq tool
 * checks a port first).
 *
 * Results. Failures come back only as results, never as an error state:
 *   - a channel or value that the function refuses: ACQDRV_INVALID_VALUE,
 *     -777 as an integer, -777.0 as a real, or an empty text for a name;
 *   - a reading that got no complete reply line within one second:
 *     -(700 + L), L the characters received (0 to 255), ACQDRV_REPLY_TIMEOUT_BASE;
 *   - a reading whose reply line held no number: -771, ACQDRV_REPLY_NOT_NUMERIC.
 * The reading functions pass the last two on as they pass a reading: EA and
 * EB as integers, EAD and PEAD SCALED TO VOLTS like a reading. A silent
 * device thus reads -13.7255 V on inputs 0-3 but only -0.2745 V on inputs 4
 * and 5 (0-0.1 V range), -2.7451 V on input 6 and -5.4902 V on input 7: no
 * single threshold tells them from readings. Use the helpers at the end of
 * this header (acqdrv_ead_check and its kin), which also flag a garbled
 * reply whose digits make a value no reading can have (2515.88 V on a 0-5 V
 * input). Analog readings are 0 to 255 counts, binary ones 0 or 1.
 *
 * Time. Every reading is one exchange with the device and blocks the calling
 * thread until it is done: a pause of 0.1 s, the command, then the reply line
 * (a few ms at 9600 baud), or one second without it. EAD, PEAD and EB take
 * about 0.11 s and at most about 1.1 s; EA waits 0.2 s more (0.31 s, at most
 * about 1.3 s). SA, SAD, PSAD and SB only send a command (no reply is
 * awaited) and return at once. No call waits for a line that cannot take its
 * command now (a device or a server that stopped reading, a network
 * connection that is not made): the command is dropped, and the bounds above
 * hold; a command the line took only the start of goes whole, first, at the
 * next call. Three waits come on top: the first reading after the library
 * took its port (at load, or once another program let it go) first waits
 * until the line has been quiet for 0.3 s since the taking or the last byte
 * (1 s at most), so that an answer meant for a host before it is read away:
 * right after a load it adds about 0.2 s, later readings never wait; the
 * first command on a new network connection waits for it to settle (40 ms,
 * or twice the connect's time on a slow link, at most 0.5 s); and on Windows
 * a command lasts its own time on the line (about 1 ms a character at 9600
 * baud), as the serial driver ends a write when it has sent it. An unload
 * (dlclose, FreeLibrary) while another thread is inside a call waits for
 * that call to end. The name, read-back and identification functions never
 * touch the port.
 *
 * Texts are zero-terminated Windows-1252 and stay owned by the library. The
 * names of NEA, NEAD, NEB and NSB live in one shared buffer that the next
 * reading or name call rewrites: copy a name before the next call.
 *
 * Calls run their arithmetic with every floating-point exception masked,
 * whatever the caller unmasked, and give back the caller's x87 control word,
 * MXCSR and exception flags as they were: no call raises a floating-point
 * exception into the host, and a voltage that is not a number gives -777.0.
 *
 * On 32-bit Windows the entry points are __stdcall and return reals in
 * ST(0); on x64 Windows and elsewhere they follow the platform's one C
 * convention (reals in XMM0 on x86-64).
 *
 * Calls from several threads are serialised: one runs at a time, and each
 * command reaches the line whole. What a call hands back by address (a name
 * in the shared name buffer, the PEAD and PSAD results, the directory's
 * signature copies) may be rewritten by the next call from any thread, so a
 * program that calls from several threads copies it under a lock of its own. */
#ifndef ACQDRV_H
#define ACQDRV_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define ACQDRV_CALL __stdcall
#else
#define ACQDRV_CALL
#endif

#if defined(_WIN32)
#if defined(ACQDRV_BUILDING_LIBRARY)
#define ACQDRV_API __declspec(dllexport)
#else
#define ACQDRV_API __declspec(dllimport)
#endif
#elif defined(ACQDRV_BUILDING_LIBRARY)
#define ACQDRV_API __attribute__((visibility("default")))
#else
#define ACQDRV_API
#endif

/* Arithmetic. Every real is computed in the x87 80-bit extended format at
 * 64-bit precision rounding to nearest even, so results are the same bits on
 * every machine. On x86 the library computes on the coprocessor, in that mode
 * whatever the caller's x87 control word says, and gives the caller its word
 * back. On ARM (aarch64, armhf) it computes with a software type of the same
 * format and results: there is no x87 control word there, and a host can
 * change nothing in the library's arithmetic. The host's own floating-point
 * settings (FPCR or FPSCR rounding, flush-to-zero, exception enables) are
 * neither read nor changed; they reach only the range check of the volts a
 * host passes to SAD, a comparison of doubles (with flush-to-zero a negative
 * denormal passes it as zero, as with DAZ on x86). */

#ifdef __cplusplus
extern "C" {
#endif

/* A refused channel or value: -777, or -777.0 from the functions that return reals. */
#define ACQDRV_INVALID_VALUE (-777)
/* No complete reply line within a second: -(700 + L), L the characters received. */
#define ACQDRV_REPLY_TIMEOUT_BASE (-700)
/* The most characters of one reply that the library keeps, so L is 0 to 255. */
#define ACQDRV_REPLY_MAX_RECEIVED 255
/* A complete reply line that held no number. */
#define ACQDRV_REPLY_NOT_NUMERIC (-771)
/* The environment variables that map COM1 and COM2 to another port, read at
 * load on Linux and on Windows: a device path (Linux), a COM name (Windows) or
 * a network URL (rfc2217://HOST:PORT, socket://HOST:PORT). */
#define ACQDRV_COM1_VARIABLE "ACQDRV_COM1"
#define ACQDRV_COM2_VARIABLE "ACQDRV_COM2"

/* One row of the function directory: a signature text such as
 * "PURE PASCAL int EA(int)" and the entry point it describes, two native
 * pointers: 8 bytes a row in a 32-bit process, 16 bytes in a 64-bit one
 * (x64 Windows, x86-64 Linux). The table has 17 rows and ends with a row of
 * two null pointers. */
typedef struct AcqdrvDirectoryEntry {
    const char* signature;
    void* entry;
} AcqdrvDirectoryEntry;

/* The function directory, the library's own table (never freed); the
 * argument is not used. Does not block. */
/* ordinal  1 */ ACQDRV_API AcqdrvDirectoryEntry* ACQDRV_CALL DLLFUNCTIONDIRECTORY(int16_t unused);

/* Analog input 0-7 as a raw count, 0 to 255; blocks about 0.31 s (at most
 * about 1.3 s). Sends its command even for a channel outside 0-7, then gives
 * -777. Failure: -(700 + L) or -771 (acqdrv_ea_check). */
/* ordinal  2 */ ACQDRV_API int16_t ACQDRV_CALL EA(int16_t channel);

/* The raw text of the last reply line a reading collected, carriage return
 * included ("128\r"), at most 80 characters; "" before any reading; for
 * channel 0-7 (the text is the same for all), "" for others. A reply that
 * ends in "\r" came whole. Does not block. */
/* ordinal  3 */ ACQDRV_API const char* ACQDRV_CALL NEA(int16_t channel);

/* Analog input 0-7 in volts: the count times the channel's range over 255.
 * Ranges: inputs 0-3 0-5 V, 4 and 5 0-0.1 V, 6 0-1 V, 7 0-2 V
 * (acqdrv_input_full_scale). Blocks about 0.11 s (at most about 1.1 s).
 * Sends its command even for a channel outside 0-7, then gives -777.0.
 * Failure: -(700 + L) or -771 SCALED like a count (-0.2745 V for a silent
 * device on input 4): use acqdrv_ead_check. */
/* ordinal  4 */ ACQDRV_API double ACQDRV_CALL EAD(int16_t channel);

/* "Voie n (V)" for input 0-7, "" for others. Does not block. */
/* ordinal  5 */ ACQDRV_API const char* ACQDRV_CALL NEAD(int16_t channel);

/* Sets analog output 0 to a raw value (0-255 is 0-5 V) and returns it. The
 * command is sent and the value recorded whatever the arguments, but only
 * channel 0 with 1 to 254 is accepted: otherwise -777 (the output is set all
 * the same). Returns at once. */
/* ordinal  6 */ ACQDRV_API int16_t ACQDRV_CALL SA(int16_t channel, int16_t value);

/* "sortie analogique" for channel 0, "" for others. Does not block. */
/* ordinal  7 */ ACQDRV_API const char* ACQDRV_CALL NSA(int16_t channel);

/* Sets analog output 0 in volts, 0.0 to 5.0 (sent as the nearest raw value,
 * 2.5 V -> 128) and returns the volts. Another channel, or volts outside
 * 0-5 V (NaN too): -777.0, nothing sent. Returns at once. */
/* ordinal  8 */ ACQDRV_API double ACQDRV_CALL SAD(int16_t channel, double volts);

/* "sortie 0-->5V" for channel 0, "" for others. Does not block. */
/* ordinal  9 */ ACQDRV_API const char* ACQDRV_CALL NSAD(int16_t channel);

/* Binary input 0-5: 0 or 1. Blocks about 0.11 s (at most about 1.1 s).
 * Sends its command even for an input outside 0-5, then gives -777.
 * Failure: -(700 + L) or -771 (acqdrv_eb_check). */
/* ordinal 10 */ ACQDRV_API int16_t ACQDRV_CALL EB(int16_t channel);

/* "Entrée binaire n" for input 0-5, followed by the raw text of the last
 * reply once a reading has been made; "" for others. Does not block. */
/* ordinal 11 */ ACQDRV_API const char* ACQDRV_CALL NEB(int16_t channel);

/* Sets (state 1) or resets (0) binary output 0-5 and returns the state.
 * Another output or state: -777, nothing sent. Returns at once. */
/* ordinal 12 */ ACQDRV_API int16_t ACQDRV_CALL SB(int16_t channel, int16_t state);

/* "sortie binaire n" for output 0-5, "" for others. Does not block. */
/* ordinal 13 */ ACQDRV_API const char* ACQDRV_CALL NSB(int16_t channel);

/* The description, "DLL pour Orphy GTS en Com1:, par Vanterel, le 15 décembre 99"
 * (Com2: in ACQDRV2), and the title, "Orphy GTS, Com1:". Do not block. */
/* ordinal 14 */ ACQDRV_API const char* ACQDRV_CALL DETAIL(void);
/* ordinal 15 */ ACQDRV_API const char* ACQDRV_CALL TITRE(void);

/* As EAD, the result in a double of the library's that the next PEAD
 * rewrites. Same time and failures as EAD. */
/* ordinal 16 */ ACQDRV_API double* ACQDRV_CALL PEAD(int16_t channel);

/* As SAD with the volts passed by address (NULL gives -777.0), the result in
 * a double of the library's that the next PSAD rewrites. Returns at once. */
/* ordinal 17 */ ACQDRV_API double* ACQDRV_CALL PSAD(int16_t channel, const double* volts);

/* The raw value last sent to analog output 0, and the same in volts (raw
 * times 5 over 255), from the library's record, 0 after load; -777 / -777.0
 * for another channel. The device is not asked. Do not block. */
/* ordinal 18 */ ACQDRV_API int16_t ACQDRV_CALL RSA(int16_t channel);
/* ordinal 19 */ ACQDRV_API double ACQDRV_CALL RSAD(int16_t channel);

/* The state last given to binary output 0-5 from the library's record, 0
 * after load; only the low 8 bits of the number count (256 is output 0);
 * -777 for others. The device is not asked. Does not block. */
/* ordinal 20 */ ACQDRV_API int16_t ACQDRV_CALL RSB(int16_t channel);

/* The unload step, also run when the library is unloaded: closes the port.
 * Returns 1; readings afterwards time out. The argument is not used. */
/* ordinal 21 */ ACQDRV_API int16_t ACQDRV_CALL WEP(int16_t reason);

/* ---- Header-only helpers: what a reading's result means. Not exported. */

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define ACQDRV_INLINE static inline
#else
#define ACQDRV_INLINE static __inline
#endif

typedef enum AcqdrvReading {
    ACQDRV_READING_OK = 0,        /* a reading of the device */
    ACQDRV_READING_REFUSED = 1,   /* -777: no such channel */
    ACQDRV_READING_NO_REPLY = 2,  /* no complete reply line within a second */
    ACQDRV_READING_BAD_REPLY = 3  /* a reply line without a number, or with one no reading can be */
} AcqdrvReading;

/* The volts of count 255 on analog input 0-7 (5, 5, 5, 5, 0.1, 0.1, 1, 2); 0 for others. */
ACQDRV_INLINE double acqdrv_input_full_scale(int16_t channel) {
    static const double full_scale[8] = {5.0, 5.0, 5.0, 5.0, 0.1, 0.1, 1.0, 2.0};
    return channel >= 0 && channel < 8 ? full_scale[channel] : 0.0;
}

/* A value before scaling, against the range [low, high] of the channel's
 * readings. reply: NEA's text right after the reading, or NULL. A line that
 * ended in "\r" came whole, so a value that looks like a time-out (an
 * answer of "-800\r") is then the device's own, and a bad reply. */
ACQDRV_INLINE AcqdrvReading acqdrv_check_value_(double value, double high, const char* reply) {
    long whole;
    int complete = 0;
    if (value >= 0.0 && value <= high) return ACQDRV_READING_OK;
    if (reply) {
        const char* end = reply;
        while (*end != '\0') ++end;
        complete = end != reply && end[-1] == '\r';
    }
    /* every error value lies in -955 to -700 (written so that a NaN lands here too) */
    if (!(value <= ACQDRV_REPLY_TIMEOUT_BASE + 0.5 &&
          value >= ACQDRV_REPLY_TIMEOUT_BASE - ACQDRV_REPLY_MAX_RECEIVED - 0.5)) {
        return ACQDRV_READING_BAD_REPLY;
    }
    /* they are whole numbers; scaled ones come back within rounding */
    whole = (long)(value - 0.5);
    if ((double)whole - value > 1e-6 || value - (double)whole > 1e-6) return ACQDRV_READING_BAD_REPLY;
    if (whole == ACQDRV_REPLY_NOT_NUMERIC && (!reply || complete)) return ACQDRV_READING_BAD_REPLY;
    if (complete) return ACQDRV_READING_BAD_REPLY;
    return ACQDRV_READING_NO_REPLY;
}

/* What EAD's or PEAD's result means: volts = EAD(channel);
 * if (acqdrv_ead_check(channel, volts, NEA(0)) != ACQDRV_READING_OK) ... */
ACQDRV_INLINE AcqdrvReading acqdrv_ead_check(int16_t channel, double volts, const char* reply) {
    if (channel < 0 || channel > 7) return ACQDRV_READING_REFUSED;
    return acqdrv_check_value_(volts * 255.0 / acqdrv_input_full_scale(channel), 255.0, reply);
}

/* What EA's result means (a count 0 to 255 when OK). */
ACQDRV_INLINE AcqdrvReading acqdrv_ea_check(int16_t channel, int16_t count, const char* reply) {
    if (channel < 0 || channel > 7) return ACQDRV_READING_REFUSED;
    return acqdrv_check_value_((double)count, 255.0, reply);
}

/* What EB's result means (0 or 1 when OK). */
ACQDRV_INLINE AcqdrvReading acqdrv_eb_check(int16_t channel, int16_t state, const char* reply) {
    if (channel < 0 || channel > 5) return ACQDRV_READING_REFUSED;
    return acqdrv_check_value_((double)state, 1.0, reply);
}

/* "ok", "refused", "no reply" or "bad reply". */
ACQDRV_INLINE const char* acqdrv_reading_text(AcqdrvReading reading) {
    switch (reading) {
        case ACQDRV_READING_OK: return "ok";
        case ACQDRV_READING_REFUSED: return "refused";
        case ACQDRV_READING_NO_REPLY: return "no reply";
        case ACQDRV_READING_BAD_REPLY: return "bad reply";
    }
    return "?";
}

#ifdef __cplusplus
}
#endif

#endif
