// The exports of the Tarnok library that the flash writer uses. The program links the
// library by name, so these are bound when it is loaded: without the library it does not start.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define TARNOK_IMPORT __declspec(dllimport)
#define TARNOK_CALL __cdecl
#else
#define TARNOK_IMPORT
#define TARNOK_CALL
#endif

extern "C" {

// Highest board index; all ones when there is no board.
TARNOK_IMPORT uint64_t TARNOK_CALL BRD_GetHighestBoardIndex(void);
// The board's display name as ANSI text: at most BufLen bytes, no terminating NUL;
// *pNameLen receives the name's full length.
TARNOK_IMPORT uint32_t TARNOK_CALL BRD_GetNameA(uint64_t iBoard, uint32_t BufLen, char* pNameBuf,
                                                uint32_t* pNameLen);
TARNOK_IMPORT uint32_t TARNOK_CALL BRD_GetDeviceID(uint64_t iBoard, uint32_t* pDeviceID);
// A failed read returns 0xAA55AA55; only the thread's last-error value (0 after a good read)
// tells it from a register that holds that value.
TARNOK_IMPORT uint32_t TARNOK_CALL PIO_In32(uint64_t iBoard, uint32_t Offset);
TARNOK_IMPORT uint32_t TARNOK_CALL PIO_Out32(uint64_t iBoard, uint32_t Offset, uint32_t Data);

}  // extern "C"
