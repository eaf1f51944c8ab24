/* acqdrv: driver library for the Orphy GTS laboratory interface on a serial
 * port. ACQDRV1 drives COM1, ACQDRV2 COM2; both export the entry points below.
 *
 * Texts are zero-terminated Windows-1252 and stay owned by the library (names
 * returned in the shared name buffer stay valid until the next reading or name
 * call). A rejected channel or value gives -777 (integers), -777.0 (reals) or
 * an empty text. A device that does not answer within a second gives
 * -(700 + characters received); a reply without a number gives -771.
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

#ifdef __cplusplus
extern "C" {
#endif

#define ACQDRV_INVALID_VALUE (-777)

/* One row of the function directory: a signature text such as
 * "PURE PASCAL int EA(int)" and the entry point it describes, two native
 * pointers: 8 bytes a row in a 32-bit process, 16 bytes in a 64-bit one
 * (x64 Windows, x86-64 Linux). The table has 17 rows and ends with a row of
 * two null pointers. */
typedef struct AcqdrvDirectoryEntry {
    const char* signature;
    void* entry;
} AcqdrvDirectoryEntry;

/* ordinal  1 */ ACQDRV_API AcqdrvDirectoryEntry* ACQDRV_CALL DLLFUNCTIONDIRECTORY(int16_t unused);
/* ordinal  2 */ ACQDRV_API int16_t ACQDRV_CALL EA(int16_t channel);
/* ordinal  3 */ ACQDRV_API const char* ACQDRV_CALL NEA(int16_t channel);
/* ordinal  4 */ ACQDRV_API double ACQDRV_CALL EAD(int16_t channel);
/* ordinal  5 */ ACQDRV_API const char* ACQDRV_CALL NEAD(int16_t channel);
/* ordinal  6 */ ACQDRV_API int16_t ACQDRV_CALL SA(int16_t channel, int16_t value);
/* ordinal  7 */ ACQDRV_API const char* ACQDRV_CALL NSA(int16_t channel);
/* ordinal  8 */ ACQDRV_API double ACQDRV_CALL SAD(int16_t channel, double volts);
/* ordinal  9 */ ACQDRV_API const char* ACQDRV_CALL NSAD(int16_t channel);
/* ordinal 10 */ ACQDRV_API int16_t ACQDRV_CALL EB(int16_t channel);
/* ordinal 11 */ ACQDRV_API const char* ACQDRV_CALL NEB(int16_t channel);
/* ordinal 12 */ ACQDRV_API int16_t ACQDRV_CALL SB(int16_t channel, int16_t state);
/* ordinal 13 */ ACQDRV_API const char* ACQDRV_CALL NSB(int16_t channel);
/* ordinal 14 */ ACQDRV_API const char* ACQDRV_CALL DETAIL(void);
/* ordinal 15 */ ACQDRV_API const char* ACQDRV_CALL TITRE(void);
/* ordinal 16 */ ACQDRV_API double* ACQDRV_CALL PEAD(int16_t channel);
/* ordinal 17 */ ACQDRV_API double* ACQDRV_CALL PSAD(int16_t channel, const double* volts);
/* ordinal 18 */ ACQDRV_API int16_t ACQDRV_CALL RSA(int16_t channel);
/* ordinal 19 */ ACQDRV_API double ACQDRV_CALL RSAD(int16_t channel);
/* ordinal 20 */ ACQDRV_API int16_t ACQDRV_CALL RSB(int16_t channel);
/* ordinal 21 */ ACQDRV_API int16_t ACQDRV_CALL WEP(int16_t reason);

#ifdef __cplusplus
}
#endif

#endif
