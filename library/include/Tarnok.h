/* Tarnok: access to the Kestrin family of analog I/O cards.
 *
 * The public interface for C and C++ callers. Every function is exported under three names:
 * its name, the same name with a leading underscore (one entry point with the name, for
 * callers that link by the C decoration of 32-bit compilers), and VB<name>, a twin of its
 * own with the stdcall convention for callers that can only call stdcall functions. The
 * twins forward unchanged. On x86-64 both conventions are the platform's one convention.
 *
 * Rules that hold for every function:
 * - Boards are numbered from 0; iBoard is checked by every function that takes it but
 *   ADC_ConfigureAcquire: an index at or beyond the number of boards gives 1413
 *   (ERROR_INVALID_INDEX).
 * - The result is a Windows error code, 0 on success, except where a function says
 *   otherwise. Nothing is thrown: a failure inside the library gives 1359
 *   (ERROR_INTERNAL_ERROR).
 * - Buffers and outputs belong to the caller and are written only during the call; an
 *   output that is nil (where not allowed) or not writable gives 487 (ERROR_INVALID_ADDRESS)
 *   unless the function names another code.
 * - Any thread may call any function.
 */
#ifndef TARNOK_H
#define TARNOK_H

#include <stdint.h>

/* Calling conventions. */
#if defined(_WIN32) || defined(_MSC_VER)
#define TARNOK_CDECL __cdecl
#define TARNOK_STDCALL __stdcall
#elif defined(__i386__)
#define TARNOK_CDECL __attribute__((cdecl))
#define TARNOK_STDCALL __attribute__((stdcall))
#else
#define TARNOK_CDECL
#define TARNOK_STDCALL
#endif

/* Set by the library's own build: on Linux its exports are the visible symbols (the
 * export list then picks the names); on Windows the .def file exports them. */
#if defined(TARNOK_BUILDING) && !defined(_WIN32)
#define TARNOK_API __attribute__((visibility("default")))
#else
#define TARNOK_API
#endif

#ifdef __cplusplus
#define TARNOK_NOEXCEPT noexcept
extern "C" {
#else
#define TARNOK_NOEXCEPT
#endif

/* A UTF-16 code unit, as the platform's wide-character API takes it. */
#if defined(_WIN32)
typedef wchar_t TWideChar;
#elif defined(__cplusplus)
typedef char16_t TWideChar;
#else
typedef uint_least16_t TWideChar;
#endif

/* Output of BRD_GetSerialNumber. */
typedef uint64_t* TPSerialNumber;

/* --- Board information -------------------------------------------------------------------- */

/* The highest board index: the number of boards minus 1, all ones when there is no board. */
TARNOK_API uint64_t TARNOK_CDECL BRD_GetHighestBoardIndex(void) TARNOK_NOEXCEPT;
TARNOK_API uint64_t TARNOK_STDCALL VBBRD_GetHighestBoardIndex(void) TARNOK_NOEXCEPT;

/* The board's display name as ANSI text (the system's ANSI code page). *pNameLen (pNameLen
 * may be nil) receives the name's length in UTF-16 characters, as BRD_GetNameW reports it,
 * whatever BufLen is, so a call with BufLen 0 asks for the length. Copied to pNameBuf (may
 * be nil) are as many bytes of the ANSI text as that length, at most BufLen, and never a
 * terminating NUL; the bytes after them keep their contents. In a code page with multi-byte
 * characters the copy can therefore end early or inside a character, however large the
 * buffer; BRD_GetNameW gives the whole name. Results: 0, also when the board has no name
 * (length 0); 67 (ERROR_BAD_NET_NAME) when the registry keys of the names are missing; 487
 * when pNameLen is not writable; 1359 when pNameBuf is not writable or the name's value is
 * not a string. */
TARNOK_API uint32_t TARNOK_CDECL BRD_GetNameA(uint64_t iBoard, uint32_t BufLen, char* pNameBuf,
                                              uint32_t* pNameLen) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBBRD_GetNameA(uint64_t iBoard, uint32_t BufLen,
                                                  char* pNameBuf,
                                                  uint32_t* pNameLen) TARNOK_NOEXCEPT;

/* The board's display name as UTF-16 text. First *pNameLen is set to 0 and all BufLen
 * characters of pNameBuf to 0 (either may be nil); then *pNameLen receives the name's full
 * length in characters and pNameBuf its first BufLen characters, without a terminating NUL
 * (the cleared characters after a shorter name stay 0). Results as BRD_GetNameA's, with 487
 * for either output not writable. */
TARNOK_API uint32_t TARNOK_CDECL BRD_GetNameW(uint64_t iBoard, uint32_t BufLen,
                                              TWideChar* pNameBuf,
                                              uint32_t* pNameLen) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBBRD_GetNameW(uint64_t iBoard, uint32_t BufLen,
                                                  TWideChar* pNameBuf,
                                                  uint32_t* pNameLen) TARNOK_NOEXCEPT;

/* Not supported: after the board is checked (1413), stores 0 in *pSN (pSN may be nil; 487
 * when it cannot be written) and returns 50 (ERROR_NOT_SUPPORTED). */
TARNOK_API uint32_t TARNOK_CDECL BRD_GetSerialNumber(uint64_t iBoard,
                                                     TPSerialNumber pSN) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBBRD_GetSerialNumber(uint64_t iBoard,
                                                         TPSerialNumber pSN) TARNOK_NOEXCEPT;

/* Resets the board through its reset register; the result is that of the register write. */
TARNOK_API uint32_t TARNOK_CDECL BRD_Reset(uint64_t iBoard) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBBRD_Reset(uint64_t iBoard) TARNOK_NOEXCEPT;

/* The device ID that the driver reports for the board; pDeviceID must not be nil. */
TARNOK_API uint32_t TARNOK_CDECL BRD_GetDeviceID(uint64_t iBoard,
                                                 uint32_t* pDeviceID) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBBRD_GetDeviceID(uint64_t iBoard,
                                                     uint32_t* pDeviceID) TARNOK_NOEXCEPT;

/* --- Analog output ------------------------------------------------------------------------ */

/* Each board has 4 analog outputs (8 on some boards of its family). Ch is an output number
 * from 0, or 0xFFFFFFFF for every output of the board; another Ch at or beyond the number of
 * outputs gives 1413. A range is a plain range code or a four-character range constant:
 *
 *   code  LTC2664 boards   current-output boards  constant
 *   0     0 to 5 V         0 to 5 V               0x35303055 "U005"
 *   1     0 to 10 V        0 to 10 V              0x30313055 "U010"
 *   2     -5 to +5 V       -5 to +5 V             0x3530E142
 *   3     -10 to +10 V     -10 to +10 V           0x3031E142
 *   4     -2.5 to +2.5 V   -                      0xBD32E142 (LTC2664 boards only)
 *   4     -                4 to 20 mA             0x30323449 "I420" (current-output boards)
 *   5     -                0 to 20 mA             0x30323049 "I020"
 *   6     -                0 to 24 mA             0x34323049 "I024"
 *
 * 0xFFFFFFFF leaves a range unchanged; any other value gives 87 (ERROR_INVALID_PARAMETER)
 * with nothing written. The library remembers the range it last set on each output, once the
 * card has taken it; an output whose range it never set is taken to be at code 3. These
 * functions take no lock: calls for one board from several threads may interleave their
 * command words. A failed register write returns its code. */

/* Sets the range of output Ch, or of every output. With Ch 0xFFFFFFFF every output is
 * written even when one write fails, and such a failure is returned. */
TARNOK_API uint32_t TARNOK_CDECL DAC_SetRange1(uint64_t iBoard, uint32_t Ch,
                                               uint32_t Range) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBDAC_SetRange1(uint64_t iBoard, uint32_t Ch,
                                                   uint32_t Range) TARNOK_NOEXCEPT;

/* Sets the ranges of outputs 0, 1, ... from the RangeCt values of pRange; values beyond the
 * board's outputs are not read, and outputs beyond RangeCt take the last value given.
 * RangeCt 0 does nothing; a nil or unreadable pRange gives 487. Every value is checked before
 * anything is written. The outputs are written in order, each whose value is not 0xFFFFFFFF;
 * the first failed write ends the call with its code. */
TARNOK_API uint32_t TARNOK_CDECL DAC_SetRangeAll(uint64_t iBoard, uint32_t RangeCt,
                                                 const uint32_t* pRange) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBDAC_SetRangeAll(uint64_t iBoard, uint32_t RangeCt,
                                                     const uint32_t* pRange) TARNOK_NOEXCEPT;

/* Drives output Ch, or every output, with the 16-bit code Counts; Counts above 0xFFFF gives
 * 13 (ERROR_INVALID_DATA) with nothing written. */
TARNOK_API uint32_t TARNOK_CDECL DAC_OutputCounts(uint64_t iBoard, uint32_t Ch,
                                                  uint64_t Counts) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBDAC_OutputCounts(uint64_t iBoard, uint32_t Ch,
                                                      uint64_t Counts) TARNOK_NOEXCEPT;

/* Drives output Ch, or every output in turn, with V: volts, or milliamperes on a current
 * range, converted with each output's remembered range (rounded to the nearest code, ties to
 * even; the top of every range is outside it). A V that the range cannot give ends the call
 * with 13. Two more end it with 1359: a V that is not finite, and a finite V whose scaled
 * code, V / width of the range x 65536, has no 64-bit value (below -2^63, or 2^63 and more;
 * the width is 20 for -10 to +10 V, 16 for 4 to 20 mA). Outputs already driven by the call
 * keep their new values. */
TARNOK_API uint32_t TARNOK_CDECL DAC_OutputV(uint64_t iBoard, uint32_t Ch,
                                             double V) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBDAC_OutputV(uint64_t iBoard, uint32_t Ch,
                                                 double V) TARNOK_NOEXCEPT;

/* --- Block and stream acquisition ---------------------------------------------------------- */

/* An acquisition delivers the rows that sequencer 0 converts at its rate (ADC_SetRate: one
 * row per conversion, the scanned channels in turn), laid out as the rows of the immediate
 * scans (below). The library does not interpret bits 24-30 of a row (what the simulated card
 * puts there: kestrin-sim/README.md).
 *
 * Callback procedures of an acquisition, called on the library's callback thread with one
 * chunk each, in order; stdcall on i386. A chunk carries the rows the driver reported for
 * its read: DataCt is normally 2 x the almost-full level, but may be less (a read completed
 * short, such as the last one after a stop). The arrays are the library's and valid only
 * until the procedure returns. Counts and volts come with each row's status word (bits 16-31
 * of the row, so its bits 8-14 are the row's bits 24-30) and a timestamp of 0.
 *
 * After ADC_AcquireEnd has returned, the chunks queued before the end are still delivered,
 * one callback each (an acquisition started meanwhile may call its own callback at the same
 * time), and no call waits for the last of them. So what a callback uses is freed only
 * behind a guard that outlives every callback, such as a mutex and an "ended" flag in static
 * storage, never destroyed: the callback returns at once when the flag is set, and the
 * program sets it under the mutex after ADC_AcquireEnd (examples/stream-rows does this). A
 * callback must not unload the library.
 *
 * Unloading with an acquisition running (the calling order asks for ADC_AcquireEnd first):
 * on Windows every thread of the library holds a reference on the DLL, so FreeLibrary then
 * leaves the DLL loaded and the acquisition running (callbacks go on); LoadLibrary gives the
 * same module with its acquisition, which ADC_AcquireEnd ends, and the DLL is unloaded once
 * the program's last reference and the library's last thread are gone. On Linux dlclose
 * ends every acquisition (discarding what is still queued), waits for every teardown in
 * progress and for the library's threads, and then unloads. */
typedef void(TARNOK_STDCALL* TPCallbackProcSRaw)(uint64_t iBoard, uint32_t iSequencer,
                                                 uint32_t DataCt, uint32_t* pDataRaw);
typedef void(TARNOK_STDCALL* TPCallbackProcSCounts)(uint64_t iBoard, uint32_t iSequencer,
                                                    uint32_t DataCt, uint16_t* pData,
                                                    uint16_t* pStatus, uint16_t* pTimestamp);
typedef void(TARNOK_STDCALL* TPCallbackProcSV)(uint64_t iBoard, uint32_t iSequencer,
                                               uint32_t DataCt, double* pData, uint16_t* pStatus,
                                               uint16_t* pTimestamp);
/* What ADC_SetCallback takes: one of the three, cast to this type. */
typedef void(TARNOK_STDCALL* TPCallbackProc)(void);

/* Callback types of ADC_SetCallback. */
#define TARNOK_CT_RAW 0x00776152u    /* "Raw": TPCallbackProcSRaw */
#define TARNOK_CT_COUNTS 0x6E756F43u /* "Coun": TPCallbackProcSCounts */
#define TARNOK_CT_V 0x746C6F56u      /* "Volt": TPCallbackProcSV */
#define TARNOK_CT_NONE 0xFFFFFFFFu   /* no callback: polling */

/* Not supported: the chunk size of an acquisition is always 8 bytes x the FIFO almost-full
 * level. Returns 50 (ERROR_NOT_SUPPORTED) for any arguments, a bad board included. */
TARNOK_API uint32_t TARNOK_CDECL ADC_ConfigureAcquire(uint64_t iBoard, uint32_t iSequencer,
                                                      uint32_t NewChunkingType,
                                                      uint32_t Chunk) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_ConfigureAcquire(uint64_t iBoard, uint32_t iSequencer,
                                                          uint32_t NewChunkingType,
                                                          uint32_t Chunk) TARNOK_NOEXCEPT;

/* Starts an acquisition on sequencer 0 (the only one that acquires): a block of SampleCt
 * rows, rounded up to whole chunks (SampleCt 0 starts nothing and returns 0), or a stream
 * that runs until ADC_AcquireEnd. With a callback registered the chunks go to it; otherwise
 * they wait for the data exports. Results: 0; 1413 for a bad board or a sequencer other
 * than 0; 66 (ERROR_BAD_DEV_TYPE) for a card that cannot acquire; 170 (ERROR_BUSY) while
 * the sequencer has an acquisition, also one that has finished or is being ended; 13
 * (ERROR_INVALID_DATA) for an almost-full level of 0, or one whose chunks the library's
 * memory bound cannot hold five at a time (four reads at the driver and one being
 * delivered; buffers of reads that a driver ended neither on the stop nor on their cancel
 * stay charged against the bound until it ends them); the status of a failed read of that
 * level. An acquisition whose
 * consumer falls so far behind that its chunks reach the memory bound ends by itself: the
 * card stops, what was delivered is still a gap-free run of rows, and the polling functions
 * and ADC_AcquireEnd then say why with 8 (ERROR_NOT_ENOUGH_MEMORY). */
TARNOK_API uint32_t TARNOK_CDECL ADC_AcquireBlock(uint64_t iBoard, uint32_t iSequencer,
                                                  uint32_t SampleCt) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_AcquireBlock(uint64_t iBoard, uint32_t iSequencer,
                                                      uint32_t SampleCt) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_CDECL ADC_AcquireStream(uint64_t iBoard,
                                                   uint32_t iSequencer) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_AcquireStream(uint64_t iBoard,
                                                       uint32_t iSequencer) TARNOK_NOEXCEPT;

/* Ends the sequencer's acquisition, whether it runs or has finished, and frees what was not
 * read; needed after every start. Returns once the card is stopped and the acquisition is
 * torn down (0), or 21 (ERROR_NOT_READY) when there is none. An acquisition that had ended
 * by itself for a failure answers, after the same teardown, why it ended: 8
 * (ERROR_NOT_ENOUGH_MEMORY) at the memory bound, the driver's status of a read that failed
 * (31, ERROR_GEN_FAILURE, when it gave none), 995 (ERROR_OPERATION_ABORTED) when something
 * else stopped the card's transfer, 1359 for a failure inside the library; in callback mode
 * this is the only sign. A block that completed answers 0. May be called from inside a
 * callback. In callback mode the chunks queued before the end are still delivered after it
 * has returned: see the callback procedures above. */
TARNOK_API uint32_t TARNOK_CDECL ADC_AcquireEnd(uint64_t iBoard,
                                                uint32_t iSequencer) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_AcquireEnd(uint64_t iBoard,
                                                    uint32_t iSequencer) TARNOK_NOEXCEPT;

/* Registers the callback of the next acquisitions on the sequencer: CallbackType one of
 * TARNOK_CT_RAW, _COUNTS, _V with a procedure of that type; TARNOK_CT_NONE or a nil
 * pCallback registers none. Results: 0; 1426 (ERROR_INVALID_HOOK_FILTER) for another type;
 * 170 during an acquisition, until ADC_AcquireEnd has torn it down. */
TARNOK_API uint32_t TARNOK_CDECL ADC_SetCallback(uint64_t iBoard, uint32_t iSequencer,
                                                 uint32_t CallbackType,
                                                 TPCallbackProc pCallback) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_SetCallback(uint64_t iBoard, uint32_t iSequencer,
                                                     uint32_t CallbackType,
                                                     TPCallbackProc pCallback) TARNOK_NOEXCEPT;

/* Takes up to DataCt of the oldest acquired rows of a polling acquisition: as volts (with
 * status words and timestamps), as counts (the same), or raw. *GotDataCt (may be nil)
 * receives the rows delivered; every other output may be nil too and must otherwise hold
 * DataCt elements, which are zeroed first. Results: 0 when DataCt rows were delivered (also
 * for DataCt 0, which touches nothing); 38 (ERROR_HANDLE_EOF) when fewer were waiting, or in
 * its place, once an acquisition that ended by itself for a failure has no rows left, the
 * status that ADC_AcquireEnd gives for that failure; 21
 * with no acquisition; 1427 (ERROR_INVALID_FILTER_PROC) for an acquisition that delivers to
 * a callback; 487 for an output that cannot be written (nothing is taken then). */
TARNOK_API uint32_t TARNOK_CDECL ADC_GetDataV(uint64_t iBoard, uint32_t iSequencer,
                                              uint32_t DataCt, uint32_t* GotDataCt,
                                              double* pData, uint16_t* pStatus,
                                              uint16_t* pTimestamp) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_GetDataV(uint64_t iBoard, uint32_t iSequencer,
                                                  uint32_t DataCt, uint32_t* GotDataCt,
                                                  double* pData, uint16_t* pStatus,
                                                  uint16_t* pTimestamp) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_CDECL ADC_GetDataCounts(uint64_t iBoard, uint32_t iSequencer,
                                                   uint32_t DataCt, uint32_t* GotDataCt,
                                                   uint16_t* pData, uint16_t* pStatus,
                                                   uint16_t* pTimestamp) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_GetDataCounts(uint64_t iBoard, uint32_t iSequencer,
                                                       uint32_t DataCt, uint32_t* GotDataCt,
                                                       uint16_t* pData, uint16_t* pStatus,
                                                       uint16_t* pTimestamp) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_CDECL ADC_GetDataRaw(uint64_t iBoard, uint32_t iSequencer,
                                                uint32_t DataCt, uint32_t* GotDataCt,
                                                uint32_t* pDataRaw) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_GetDataRaw(uint64_t iBoard, uint32_t iSequencer,
                                                    uint32_t DataCt, uint32_t* GotDataCt,
                                                    uint32_t* pDataRaw) TARNOK_NOEXCEPT;

/* ADC_PollData: 0 when rows are waiting, 38 when none, 21 or 1427 as above. ADC_ClearData
 * discards every row waiting: 0, or 38 when there were none, 21 or 1427 as above. Both answer
 * the failure of an acquisition that ended by itself in place of 38, as the data functions
 * do. */
TARNOK_API uint32_t TARNOK_CDECL ADC_PollData(uint64_t iBoard, uint32_t iSequencer) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_PollData(uint64_t iBoard,
                                                  uint32_t iSequencer) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_CDECL ADC_ClearData(uint64_t iBoard, uint32_t iSequencer) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_ClearData(uint64_t iBoard,
                                                   uint32_t iSequencer) TARNOK_NOEXCEPT;

/* --- Single register access --------------------------------------------------------------- */

/* One read of a card register, 1, 2 or 4 bytes wide, at Offset (its low 16 bits). A failed
 * read returns 0x55, 0xAA55 or 0xAA55AA55 and leaves the failure's code as the thread's
 * last-error value; a good read leaves 0 there. */
TARNOK_API uint8_t TARNOK_CDECL PIO_In8(uint64_t iBoard, uint32_t Offset) TARNOK_NOEXCEPT;
TARNOK_API uint8_t TARNOK_STDCALL VBPIO_In8(uint64_t iBoard, uint32_t Offset) TARNOK_NOEXCEPT;
TARNOK_API uint16_t TARNOK_CDECL PIO_In16(uint64_t iBoard, uint32_t Offset) TARNOK_NOEXCEPT;
TARNOK_API uint16_t TARNOK_STDCALL VBPIO_In16(uint64_t iBoard, uint32_t Offset) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_CDECL PIO_In32(uint64_t iBoard, uint32_t Offset) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBPIO_In32(uint64_t iBoard, uint32_t Offset) TARNOK_NOEXCEPT;

/* One write of a card register, 1, 2 or 4 bytes wide, at Offset (its low 16 bits). */
TARNOK_API uint32_t TARNOK_CDECL PIO_Out8(uint64_t iBoard, uint32_t Offset,
                                          uint8_t Data) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBPIO_Out8(uint64_t iBoard, uint32_t Offset,
                                              uint8_t Data) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_CDECL PIO_Out16(uint64_t iBoard, uint32_t Offset,
                                           uint16_t Data) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBPIO_Out16(uint64_t iBoard, uint32_t Offset,
                                               uint16_t Data) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_CDECL PIO_Out32(uint64_t iBoard, uint32_t Offset,
                                           uint32_t Data) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBPIO_Out32(uint64_t iBoard, uint32_t Offset,
                                               uint32_t Data) TARNOK_NOEXCEPT;

/* --- Repeated register access ------------------------------------------------------------- */

/* DataCt reads of one card register, 1, 2 or 4 bytes wide, at Offset (its low 16 bits), into
 * pData, in order. DataCt = 1 is a single read as PIO_In8/16/32 make it: pData receives the
 * value, or the failure value when the read failed, and the result is the read's code, also
 * left as the thread's last-error value; a nil or unwritable pData gives 487 and reads
 * nothing. Any other count, 0 included, is one request for DataCt reads. A count whose
 * bytes exceed 32 bits gives 1413. */
TARNOK_API uint32_t TARNOK_CDECL PIO_INS8(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                          uint8_t* pData) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBPIO_INS8(uint64_t iBoard, uint32_t Offset,
                                              uint32_t DataCt, uint8_t* pData) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_CDECL PIO_INS16(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                           uint16_t* pData) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBPIO_INS16(uint64_t iBoard, uint32_t Offset,
                                               uint32_t DataCt, uint16_t* pData) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_CDECL PIO_INS32(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                           uint32_t* pData) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBPIO_INS32(uint64_t iBoard, uint32_t Offset,
                                               uint32_t DataCt, uint32_t* pData) TARNOK_NOEXCEPT;

/* DataCt writes of the values in pData to one card register, in order. DataCt = 1 is a
 * single write as PIO_Out8/16/32 make it (a nil or unreadable pData gives 487 and writes
 * nothing); any other count is one request. A count whose bytes exceed 32 bits gives 1413. */
TARNOK_API uint32_t TARNOK_CDECL PIO_OUTS8(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                           const uint8_t* pData) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBPIO_OUTS8(uint64_t iBoard, uint32_t Offset,
                                               uint32_t DataCt,
                                               const uint8_t* pData) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_CDECL PIO_OUTS16(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                            const uint16_t* pData) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBPIO_OUTS16(uint64_t iBoard, uint32_t Offset,
                                                uint32_t DataCt,
                                                const uint16_t* pData) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_CDECL PIO_OUTS32(uint64_t iBoard, uint32_t Offset, uint32_t DataCt,
                                            const uint32_t* pData) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBPIO_OUTS32(uint64_t iBoard, uint32_t Offset,
                                                uint32_t DataCt,
                                                const uint32_t* pData) TARNOK_NOEXCEPT;

/* --- Interrupt ---------------------------------------------------------------------------- */

/* IRQIndex is not used: the card has one interrupt (0).
 * PIO_WaitForIRQ returns 0 at once when an interrupt is already waiting; otherwise it blocks
 * until the card's interrupt ends the wait (0), PIO_AbortIRQWait from another thread ends it
 * (995, ERROR_OPERATION_ABORTED) or the driver fails it (its code, 31 when it gives none).
 * Two more results come from the driver's statuses: 18 (ERROR_NO_MORE_FILES) when the wait
 * fails at once with it (only a wait that was pending turns 18 into 0), and 997
 * (ERROR_IO_PENDING) when a pending wait completes with plain success, without a status of
 * its own. PIO_PollForIRQ takes an interrupt that has occurred (0) or reports the driver's
 * code for none. */
TARNOK_API uint32_t TARNOK_CDECL PIO_WaitForIRQ(uint64_t iBoard,
                                                uint32_t IRQIndex) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBPIO_WaitForIRQ(uint64_t iBoard,
                                                    uint32_t IRQIndex) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_CDECL PIO_PollForIRQ(uint64_t iBoard,
                                                uint32_t IRQIndex) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBPIO_PollForIRQ(uint64_t iBoard,
                                                    uint32_t IRQIndex) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_CDECL PIO_AbortIRQWait(uint64_t iBoard,
                                                  uint32_t IRQIndex) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBPIO_AbortIRQWait(uint64_t iBoard,
                                                      uint32_t IRQIndex) TARNOK_NOEXCEPT;

/* --- DMA ping-pong ------------------------------------------------------------------------ */

/* The system's overlapped record (OVERLAPPED). */
struct _OVERLAPPED;

/* Sends ControlSize control bytes from pControlReply (0x11 starts a transfer, 0x10 stops it
 * and ends every pending read). The reply comes back in the same buffer, whose room is
 * *ReplySize on entry, and its length through ReplySize; with ReplySize nil there is no room
 * for a reply. A ReplySize that cannot be read and written gives 487 and sends nothing. */
TARNOK_API uint32_t TARNOK_CDECL PIO_DMAPiongControl(uint64_t iBoard, uint8_t* pControlReply,
                                                     uint32_t ControlSize,
                                                     uint32_t* ReplySize) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBPIO_DMAPiongControl(uint64_t iBoard,
                                                         uint8_t* pControlReply,
                                                         uint32_t ControlSize,
                                                         uint32_t* ReplySize) TARNOK_NOEXCEPT;

/* Starts a DMA read of DataSize bytes into pData on the overlapped record pOverlap: nil gives
 * 87, a record that cannot be read and written whole 998 (ERROR_NOACCESS), and nothing is
 * sent. Results: 0 when the read completed at once; 997 (ERROR_IO_PENDING) while it runs:
 * pData and *pOverlap stay the caller's to keep until it has completed, and
 * GetOverlappedResult on the handle of PIO_GetDeviceHandle collects its end; another code
 * when it failed. PIO_DMAChPiongIn names the DMA channel as well. */
TARNOK_API uint32_t TARNOK_CDECL PIO_DMAPiongIn(uint64_t iBoard, uint8_t* pData,
                                                uint32_t DataSize,
                                                struct _OVERLAPPED* pOverlap) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBPIO_DMAPiongIn(uint64_t iBoard, uint8_t* pData,
                                                    uint32_t DataSize,
                                                    struct _OVERLAPPED* pOverlap) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_CDECL PIO_DMAChPiongIn(uint64_t iBoard, uint32_t DMAChannel,
                                                  uint8_t* pData, uint32_t DataSize,
                                                  struct _OVERLAPPED* pOverlap) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBPIO_DMAChPiongIn(uint64_t iBoard, uint32_t DMAChannel,
                                                      uint8_t* pData, uint32_t DataSize,
                                                      struct _OVERLAPPED* pOverlap)
    TARNOK_NOEXCEPT;

/* --- Device --------------------------------------------------------------------------------- */

/* The board's device handle in *hDevice, which is set to 0 first (a nil or unwritable hDevice
 * gives 998, ERROR_NOACCESS, whatever the board). The handle stays the library's: never close
 * it. */
TARNOK_API uint32_t TARNOK_CDECL PIO_GetDeviceHandle(uint64_t iBoard,
                                                     uintptr_t* hDevice) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBPIO_GetDeviceHandle(uint64_t iBoard,
                                                         uintptr_t* hDevice) TARNOK_NOEXCEPT;

/* The base of the board's PCI base address register iBAR (0 to 5) in *pBase. After the board
 * is checked: a nil or unwritable pBase gives 12 (ERROR_INVALID_ACCESS); *pBase is set to 0;
 * iBAR above 5 gives 87 (ERROR_INVALID_PARAMETER). */
TARNOK_API uint32_t TARNOK_CDECL PIO_QueryBARBase(uint64_t iBoard, uint32_t iBAR,
                                                  uint32_t* pBase) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBPIO_QueryBARBase(uint64_t iBoard, uint32_t iBAR,
                                                      uint32_t* pBase) TARNOK_NOEXCEPT;

/* --- Analog input: settings ---------------------------------------------------------------- */

/* Each board has two sequencers (iSequencer 0 and 1) of 8 input channels each. The settings
 * live only in the card's registers; the library keeps no copy. When it loads it sets the
 * 16-bit boards 0x8258-0x825A, 0x82E8-0x82EA, 0xC258-0xC25A and 0xC2E8-0xC2EA to single-ended
 * inputs with 8 channels and sets nothing on the others (0x0C40 and 0x0E63 included), which
 * start with what the card holds at power-up (the simulated card's: kestrin-sim/README.md).
 * So a program sets the input mode, then the channel count, the ranges and the rate before
 * its first reading. A setter refuses with 170 (ERROR_BUSY) while an acquisition runs on the
 * sequencer or ADC_AcquireEnd on another thread is still tearing one down
 * (ADC_SetDifferential: on either sequencer). A bad board, sequencer or channel index gives
 * 1413; a failed register access ends the call with its code, and a failed read writes
 * nothing.
 *
 * Range arguments: a range code or its constant (the value's bytes, least significant first,
 * are 'B', 0xE1 and two more), or 0xFFFFFFFF to leave the range unchanged:
 *
 *   code  input span   constant
 *   0     +-12 V       0x3231E142
 *   1     +-5 V        0x3530E142
 *   2     +-2.5 V      0xBD32E142
 *   3     +-1.25 V     0xBC31E142
 *   4     +-0.625 V    0x3835E142
 *   5     +-0.3125 V   0x3331E142
 *   7     +-10 V       0x3031E142
 *
 * 16000 counts are the span's full-scale voltage. Code 6 and any other value give 87
 * (ERROR_INVALID_PARAMETER) with nothing written. */

/* Sets the range of channel Ch (0-7), or of every channel with Ch 0xFFFFFFFF. A range of
 * 0xFFFFFFFF returns 0 at once, whatever Ch is. */
TARNOK_API uint32_t TARNOK_CDECL ADC_SetRange1(uint64_t iBoard, uint32_t iSequencer,
                                               uint32_t Ch, uint32_t RangeCode) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_SetRange1(uint64_t iBoard, uint32_t iSequencer,
                                                   uint32_t Ch,
                                                   uint32_t RangeCode) TARNOK_NOEXCEPT;

/* Sets the ranges of channels 0, 1, ... from the RangeCt values of pRangeCodes (values beyond
 * the eighth are not read); the channels beyond RangeCt take the last value given, and a
 * value of 0xFFFFFFFF keeps that channel's range. RangeCt 0 does nothing; a nil or unreadable
 * pRangeCodes gives 487. Every value is checked before anything is written. */
TARNOK_API uint32_t TARNOK_CDECL ADC_SetRangeAll(uint64_t iBoard, uint32_t iSequencer,
                                                 uint32_t RangeCt,
                                                 const uint32_t* pRangeCodes) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_SetRangeAll(uint64_t iBoard, uint32_t iSequencer,
                                                     uint32_t RangeCt,
                                                     const uint32_t* pRangeCodes)
    TARNOK_NOEXCEPT;

/* Sets the sequencer's pace to the board's base clock divided by a whole divisor: the
 * quotient base clock / Hz rounded to the nearest integer (ties to even). A rate
 * counts rows: one conversion, of one channel (or pair), per period, so 8 channels at
 * 8000 Hz are scanned 1000 times a second. The top rate is the base clock itself, divisor 1
 * (the base clock is read from the card when the library loads; fixed at 10 MHz for 0x0C40
 * and 0x0E63). 0 Hz stops the pacing. 13 (ERROR_INVALID_DATA), with nothing written, for every
 * rate whose divisor does not lie from 1 to 2^32 - 1: twice the base clock and more
 * (divisor 0), a negative rate, a rate below base clock / (2^32 - 1) (about 0.0023 Hz at
 * 10 MHz), and one that is not a number or infinite. */
TARNOK_API uint32_t TARNOK_CDECL ADC_SetRate(uint64_t iBoard, uint32_t iSequencer,
                                             double Hz) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_SetRate(uint64_t iBoard, uint32_t iSequencer,
                                                 double Hz) TARNOK_NOEXCEPT;

/* The sequencer's pace in *pHz: the base clock divided by the divisor the card holds, 0.0
 * when it is not paced. *pHz is set to 0.0 first (after the indexes are checked); may be
 * called while an acquisition runs. */
TARNOK_API uint32_t TARNOK_CDECL ADC_GetRate(uint64_t iBoard, uint32_t iSequencer,
                                             double* pHz) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_GetRate(uint64_t iBoard, uint32_t iSequencer,
                                                 double* pHz) TARNOK_NOEXCEPT;

/* Sets the number of channels the sequencer scans: 1-8 single-ended, 1-4 channel pairs in
 * differential mode (0xFFFFFFFF means 8). Set the input mode first: the count is taken in
 * the mode the card is in. A count outside 1-8 gives 1413; 5-8 in differential mode give
 * 1413 too, with nothing written. */
TARNOK_API uint32_t TARNOK_CDECL ADC_SetChannelCount(uint64_t iBoard, uint32_t iSequencer,
                                                     uint32_t ChCt) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_SetChannelCount(uint64_t iBoard, uint32_t iSequencer,
                                                         uint32_t ChCt) TARNOK_NOEXCEPT;

/* Selects differential inputs (bDifferential not 0: 4 channel pairs per sequencer, pair p of
 * channels 2p and 2p+1) or single-ended inputs (0: 8 channels) on both sequencers. Sequencer
 * 1 is set even when sequencer 0 fails; the first failure is returned. */
TARNOK_API uint32_t TARNOK_CDECL ADC_SetDifferential(uint64_t iBoard,
                                                     uint32_t bDifferential) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_SetDifferential(uint64_t iBoard,
                                                         uint32_t bDifferential) TARNOK_NOEXCEPT;

/* --- Analog input: immediate conversions -------------------------------------------------- */

/* A scan converts every channel of the board's sequencers once, inside the call, and returns
 * its data rows: 16 entries, sequencer s's channel c at s * 8 + c. A row holds the counts
 * (signed 16 bits) in bits 0-15, the range code in bits 16-18, the channel in bits 20-23
 * (bits 24-30 are the card's, not interpreted: see the acquisition's rows above);
 * 0x80000000 marks an entry that no conversion filled (in differential mode the last four
 * of each sequencer, the four pairs coming first; boards whose immediate scans cover
 * sequencer 0 only leave sequencer 1's entries as they find them). Volts are counts times
 * the range's volts per count, and NaN (bits 0xFFF8000000000000) for an entry without data.
 *
 * Range: a range argument as above, written to every channel of both sequencers before the
 * scan (so both range registers hold it afterwards), or 0xFFFFFFFF to convert each channel
 * at the range it has. The scans change the start/stop words and sequencer 0's rate: set
 * the input settings again after them. Results: 87 for a bad range (nothing written); 487
 * for an output that cannot be written; 170 while an acquisition runs on the board or is
 * being ended (nothing is written then: the acquisition goes on undisturbed); 30
 * (ERROR_READ_FAULT) when the card delivered
 * fewer rows than it was commanded (the rows it delivered are in place, the rest
 * 0x80000000); 1460 (ERROR_TIMEOUT) when a scan that runs the sequencer got no rows; a failed
 * register access ends the scan with its code. Scans of one 32-bit board from several
 * threads run one after the other (and the settings and an acquisition's start wait for
 * the scan in progress). */

/* The scan's rows at pRawData, which holds 16 entries; the entries of the scanned
 * sequencers are set to 0x80000000 first. */
TARNOK_API uint32_t TARNOK_CDECL ADC_GetImmediateScanRaw(uint64_t iBoard, uint32_t* pRawData,
                                                         uint32_t Range) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_GetImmediateScanRaw(uint64_t iBoard,
                                                             uint32_t* pRawData,
                                                             uint32_t Range) TARNOK_NOEXCEPT;

/* The scan in volts at pVData: 16 values on boards that scan both sequencers, 8 on the
 * others, all set to NaN first. */
TARNOK_API uint32_t TARNOK_CDECL ADC_GetImmediateScanV(uint64_t iBoard, double* pVData,
                                                       uint32_t Range) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_GetImmediateScanV(uint64_t iBoard, double* pVData,
                                                           uint32_t Range) TARNOK_NOEXCEPT;

/* One channel (Ch 0-7) of a whole scan: its row in *Data, set to 0 first, after the indexes
 * are checked (a bad Ch gives 1413 with *Data 0). */
TARNOK_API uint32_t TARNOK_CDECL ADC_GetImmediateRaw(uint64_t iBoard, uint32_t iSequencer,
                                                     uint32_t* Data, uint32_t Ch,
                                                     uint32_t Range) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_GetImmediateRaw(uint64_t iBoard, uint32_t iSequencer,
                                                         uint32_t* Data, uint32_t Ch,
                                                         uint32_t Range) TARNOK_NOEXCEPT;

/* The same in volts in *V, which is set to NaN before anything else, so an unwritable V
 * gives 487 whatever the other arguments are. */
TARNOK_API uint32_t TARNOK_CDECL ADC_GetImmediateV(uint64_t iBoard, uint32_t iSequencer,
                                                   double* V, uint32_t Ch,
                                                   uint32_t Range) TARNOK_NOEXCEPT;
TARNOK_API uint32_t TARNOK_STDCALL VBADC_GetImmediateV(uint64_t iBoard, uint32_t iSequencer,
                                                       double* V, uint32_t Ch,
                                                       uint32_t Range) TARNOK_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TARNOK_H */
