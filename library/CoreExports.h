// CoreExports: start-up, card discovery and shutdown, and the board information exports.
#pragma once

#include <cstdint>
#include <vector>

#include "Core.h"
#include "TarnokExport.h"

// The device-interface paths of a class, in enumeration order.
using TStringArray16 = std::vector<TString16>;

// Handler of the library's loader notifications after process attach.
using TDLLProc = void (*)(int32_t Reason);
// Installed by InitDLL; the entry hands it every later notification.
extern constinit TDLLProc DLLProc;

// Start-up, run once: installs DLLHandler, records OS and builds Dev. Discovery that ends by
// an exception leaves the cards accepted until then; nothing leaves this routine.
void InitDLL() noexcept;
// The operating-system generation (GetVersionExW, classified by ClassifyOS).
TOS GetOS() noexcept;
TOS ClassifyOS(const OSVERSIONINFOW& Info) noexcept;
TStringArray16 GetDevicePaths(const GUID& ClassGUID);
// Builds Dev from the driver's device interfaces.
void LoadCardList();
// Acts on DLL_PROCESS_DETACH only: closes every handle of every board.
void DLLHandler(int32_t Reason) noexcept;

// One row of the device-ID table: how a card of the listed IDs is set up.
struct TCardClass {
  bool bReadBaseClock;  // false: the fixed 10 MHz
  TImmediateMode ImmediateMode;
  TRegisterMap RegisterMap;
  TDIOLayout DIOLayout;
  uint32_t DACCt;
  bool bStartContinuous;  // write BaseADCCmd | ADCCmd_Continuous to both start/stop words
};
// The row of a device ID (the full 32-bit value), or nullptr: the card is not ours.
const TCardClass* LookupDeviceID(uint32_t DeviceID) noexcept;

// ---------------------------------------------------------------------------------------
// Board information. The board names live in the registry, in the 64-bit view:
//   HKEY_LOCAL_MACHINE\Software\Zebrow, value "Company": the name of a key under Software;
//   HKEY_LOCAL_MACHINE\Software\<Company>\Cardlist, one value per device ID, named by the
//   ID in upper-case hexadecimal of at least four digits: the display name.

inline constexpr const WCHAR* ZebrowKey = W16("Software\\Zebrow");

// The registry value name of a device ID: 0xC0E8 -> "C0E8", 0x0C40 -> "0C40".
TString16 DeviceIDValueName(uint32_t DeviceID);
// The display name of a card with DeviceID: ERROR_SUCCESS and the name (empty when the card
// list has no value for the ID), or ERROR_BAD_NET_NAME when a key of the names is missing.
// Raises TRegistryError for a name value that is not a string.
uint32_t ReadBoardName(uint32_t DeviceID, TString16& Name);

extern "C" {
TARNOK_EXPORT uint64_t TARNOK_CDECL BRD_GetHighestBoardIndex(void) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL BRD_GetDeviceID(uint64_t iBoard,
                                                    uint32_t* pDeviceID) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL BRD_GetNameW(uint64_t iBoard, uint32_t BufLen,
                                                 WCHAR* pNameBuf, uint32_t* pNameLen) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL BRD_GetNameA(uint64_t iBoard, uint32_t BufLen,
                                                 char* pNameBuf, uint32_t* pNameLen) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL BRD_GetSerialNumber(uint64_t iBoard,
                                                        TPSerialNumber pSN) noexcept;
TARNOK_EXPORT uint32_t TARNOK_CDECL BRD_Reset(uint64_t iBoard) noexcept;
}
