// CoreExports: start-up, card discovery and shutdown.
#pragma once

#include <cstdint>
#include <vector>

#include "Core.h"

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
