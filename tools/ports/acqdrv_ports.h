/* The port rules of the host tools as a C interface: what acq says of a port
 * before the library loads, for a host in another language (the Python
 * package loads libacqdrv_ports.so, on Windows acqdrv_ports.dll, through
 * ctypes; on 32-bit Windows the functions are cdecl). Not part of the driver
 * libraries, which export their 21 entry points and nothing else.
 *
 * Every text is UTF-8 (paths as the system gives them), written into the
 * caller's buffer with its terminator and cut to fit; a function that
 * returns a size_t gives the whole text's length, so that a caller whose
 * buffer was too small can ask again with a larger one. */
#ifndef ACQDRV_PORTS_H
#define ACQDRV_PORTS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(ACQDRV_PORTS_BUILDING)
#define ACQDRV_PORTS_API __declspec(dllexport)
#elif defined(_WIN32)
#define ACQDRV_PORTS_API __declspec(dllimport)
#else
#define ACQDRV_PORTS_API __attribute__((visibility("default")))
#endif

/* What acqdrv_ports_check found, in order: ready, missing, not a serial
 * device, access denied, held by another program, no device, no server, no
 * answer, unknown host, busy, not a Telnet server, not a port URL. */
enum {
    ACQDRV_PORT_READY = 0,
    ACQDRV_PORT_MISSING,
    ACQDRV_PORT_NOT_SERIAL,
    ACQDRV_PORT_ACCESS_DENIED,
    ACQDRV_PORT_HELD,
    ACQDRV_PORT_NO_DEVICE,
    ACQDRV_PORT_UNREACHABLE,
    ACQDRV_PORT_NO_ANSWER,
    ACQDRV_PORT_UNKNOWN_HOST,
    ACQDRV_PORT_BUSY,
    ACQDRV_PORT_NOT_TELNET,
    ACQDRV_PORT_BAD_URL,
};

/* The room for each text of a port status. */
#define ACQDRV_PORT_TEXT_CAPACITY 2048

typedef struct AcqdrvPortStatus {
    int state;                                  /* ACQDRV_PORT_* */
    char word[64];                              /* "ready", "missing", ... */
    char detail[ACQDRV_PORT_TEXT_CAPACITY];     /* the sentence for the user; "" when ready */
    char note[ACQDRV_PORT_TEXT_CAPACITY];       /* a ready network port: what its server agreed to */
    char warning[ACQDRV_PORT_TEXT_CAPACITY];    /* a ready network port: what it refused or left unanswered */
} AcqdrvPortStatus;

/* Looks at a tty path (on Windows a COM port name) or network port name as acq does before it loads the
 * library, and lets go of it; fills *status and returns its state. Never
 * blocks on a tty; a network port waits on its server for a few seconds at
 * most. */
ACQDRV_PORTS_API int acqdrv_ports_check(const char* port, AcqdrvPortStatus* status);

/* Reads a network port name: 1 and the scheme ("rfc2217" or "socket"), the
 * host and the port for one; 0 for a text that is a device path; -1 for a URL
 * that is not one of the two forms, with the sentence that says so in
 * problem. */
ACQDRV_PORTS_API int acqdrv_ports_parse_url(const char* text, char* scheme, size_t schemeCapacity, char* host,
                                            size_t hostCapacity, int* port, char* problem, size_t problemCapacity);

/* The port map of COM port com (1 or 2): the device the library will open
 * and where it comes from. given, when neither null nor empty, is the port
 * the host sets before the load and givenSource its name ("port="). Returns
 * the device's length; source gets "ACQDRV_COM1", "the default", "the
 * default, as ACQDRV_COM1 is empty" or givenSource. */
ACQDRV_PORTS_API size_t acqdrv_ports_map(int com, const char* given, const char* givenSource, char* device,
                                         size_t deviceCapacity, char* source, size_t sourceCapacity);

/* The device path a Windows COM port name opens by: COM1 to COM256 in any
 * case, or the same as \\.\COMn, each given as \\.\COMn (from COM10 on
 * the one form that opens). Returns the path's length, 0 with path "" for
 * any other name (COM0, COM05, COM1:, LPT1). The same answer on every
 * system, as the DLLs take their port map by it. */
ACQDRV_PORTS_API size_t acqdrv_ports_com_path(const char* name, char* path, size_t capacity);

/* The variable of com's map ("ACQDRV_COM1") and its default device. */
ACQDRV_PORTS_API const char* acqdrv_ports_variable(int com);
ACQDRV_PORTS_API const char* acqdrv_ports_default(int com);

/* The serial ports of this computer, one a line, fields parted by tabs:
 * path, kind, description, use, then the /dev/serial/by-id aliases. Opens
 * none of them. Returns the text's length. */
ACQDRV_PORTS_API size_t acqdrv_ports_list(char* text, size_t capacity);

/* The listing of acq ports: the serial ports, then each module's COM port
 * with its map and state; com's port as acqdrv_ports_map gives it with
 * given. Returns the text's length. */
ACQDRV_PORTS_API size_t acqdrv_ports_report(int com, const char* given, const char* givenSource, char* text,
                                            size_t capacity);

#ifdef __cplusplus
}
#endif

#endif
