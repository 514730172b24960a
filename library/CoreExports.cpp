#include "CoreExports.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "ADCStreamExports.h"
#include "PIOExports.h"
#include "Registry.h"
#include "SetupDiW.h"

constinit TDLLProc DLLProc = nullptr;

namespace {

constexpr uint32_t FixedBaseClock = 10'000'000;

constexpr TCardClass Ruvo10MHz{false, imNative16, rmRuvo, dlNonM, 4, false};
constexpr TCardClass RuvoContinuous{true, imNative16, rmRuvo, dlNonM, 4, true};
constexpr TCardClass ZulenDioRuvo{true, imNative32, rmZulen, dlRuvo, 4, false};
constexpr TCardClass Tramel{true, imNative32, rmTramel, dlTramel, 4, false};
constexpr TCardClass ZulenDioNonM{true, imNative32, rmZulen, dlNonM, 4, false};
constexpr TCardClass Korvane8DAC{true, imNative32, rmKorvane, dlNonM, 8, false};
constexpr TCardClass Korvane4DAC{true, imNative32, rmKorvane, dlNonM, 4, false};

struct TDeviceIDRange {
  uint32_t First;
  uint32_t Last;  // inclusive
  const TCardClass* Class;
};

constexpr TDeviceIDRange DeviceIDTable[] = {
    {0x0C40, 0x0C40, &Ruvo10MHz},      {0x0E63, 0x0E63, &Ruvo10MHz},
    {0x8258, 0x825A, &RuvoContinuous}, {0x82E8, 0x82EA, &RuvoContinuous},
    {0xC258, 0xC25A, &RuvoContinuous}, {0xC2E8, 0xC2EA, &RuvoContinuous},
    {0x8058, 0x805A, &ZulenDioRuvo},   {0x80E8, 0x80EA, &ZulenDioRuvo},
    {0xC058, 0xC05A, &ZulenDioRuvo},   {0xC0E8, 0xC0EB, &ZulenDioRuvo},
    {0x805C, 0x805E, &Tramel},         {0x80EC, 0x80EE, &Tramel},
    {0xC05C, 0xC05E, &Tramel},         {0xC0EC, 0xC0EF, &Tramel},
    {0x825C, 0x825E, &ZulenDioNonM},   {0x82EC, 0x82EE, &ZulenDioNonM},
    {0xC25C, 0xC25E, &ZulenDioNonM},   {0xC2EC, 0xC2EF, &ZulenDioNonM},
    {0x4CE8, 0x4CE8, &Korvane8DAC},    {0xCE50, 0xCE52, &Korvane8DAC},
    {0xCEE8, 0xCEEA, &Korvane8DAC},    {0x4CD8, 0x4CD8, &Korvane4DAC},
    {0xCE8A, 0xCE8B, &Korvane4DAC},    {0xCE98, 0xCE98, &Korvane4DAC},
    {0xCED8, 0xCEDA, &Korvane4DAC},
};

// Closes the device handle and the three mutexes of a board, in that order, then the events
// of its teardowns. bKeepValues: the handle fields keep their values (other threads may still
// read them; calls with a closed handle fail).
void CloseBoardHandles(TDeviceData& Board, bool bKeepValues = false) noexcept {
  for (HANDLE* h : {&Board.hDevice, &Board.hThreadingMutex,
                    &Board.SequencerAcq[siFirst].hThreadingMutex,
                    &Board.SequencerAcq[siSecond].hThreadingMutex,
                    &Board.SequencerAcq[siFirst].hTeardownEnded,
                    &Board.SequencerAcq[siSecond].hTeardownEnded}) {
    HANDLE Copy = *h;
    CloseAndInvalidateHandle(bKeepValues ? Copy : *h);
  }
}

// Carries out a row of the device-ID table on the card in slot iBoard.
void ApplyCardClass(uint64_t iBoard, TDeviceData& Board, const TCardClass& Class) {
  // The results of these register accesses are not examined: a failed clock read leaves
  // the read's failure value in BaseClock.
  Board.BaseClock = Class.bReadBaseClock ? PIO_In32(iBoard, BaseClockOffset) : FixedBaseClock;
  Board.ImmediateMode = Class.ImmediateMode;
  Board.RegisterMap = Class.RegisterMap;
  Board.DIOLayout = Class.DIOLayout;
  Board.DACCt = Class.DACCt;
  Board.LastDACRanges.assign(Class.DACCt, 0xFFFFFFFF);
  if (Class.bStartContinuous) {
    constexpr auto StartStop = static_cast<uint16_t>(BaseADCCmd | ADCCmd_Continuous);
    for (uint32_t s : {siFirst, siSecond})
      PIO_Out16(iBoard, ADCStartStopOffset + dSequencer * s, StartStop);
  }
}

// A new unnamed mutex, not owned; false when the platform cannot make one.
bool CreateThreadingMutex(HANDLE& Mutex) noexcept {
  const HANDLE h = CreateMutexW(nullptr, FALSE, nullptr);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  Mutex = h;
  return true;
}

// Opens, queries and classifies the device of Board.SymbolicLink in slot iBoard. A rejected
// device leaves no handle open (also when an exception ends the attempt).
bool AcceptCard(uint64_t iBoard, TDeviceData& Board) {
  bool bAccepted = false;
  const TScopeExit Reject([&]() noexcept {
    if (!bAccepted) CloseBoardHandles(Board);
  });

  const HANDLE h = CreateFileW(Board.SymbolicLink.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
  Board.hDevice = h;

  TCardInfo CardData{};
  DWORD BytesTransferred = 0;
  if (!DeviceIoControl(Board.hDevice, IOCTL_QUERY_INFO, nullptr, 0, &CardData, sizeof CardData,
                       &BytesTransferred, nullptr) ||
      BytesTransferred < sizeof CardData)
    return false;
  Board.DeviceID = CardData.DeviceID;

  const TCardClass* Class = LookupDeviceID(Board.DeviceID);
  if (Class == nullptr) return false;
  ApplyCardClass(iBoard, Board, *Class);

  // A card is never used without its mutexes: one that cannot get them is rejected.
  if (!CreateThreadingMutex(Board.hThreadingMutex) ||
      !CreateThreadingMutex(Board.SequencerAcq[siFirst].hThreadingMutex) ||
      !CreateThreadingMutex(Board.SequencerAcq[siSecond].hThreadingMutex))
    return false;

  bAccepted = true;
  return true;
}

}  // namespace

const TCardClass* LookupDeviceID(uint32_t DeviceID) noexcept {
  for (const TDeviceIDRange& Range : DeviceIDTable)
    if (DeviceID >= Range.First && DeviceID <= Range.Last) return Range.Class;
  return nullptr;
}

TOS ClassifyOS(const OSVERSIONINFOW& Info) noexcept {
  const uint32_t VerNum = (static_cast<uint32_t>(Info.dwMajorVersion) & 0xFFFF) << 16 |
                          (static_cast<uint32_t>(Info.dwMinorVersion) & 0xFFFF);
  switch (Info.dwPlatformId) {
    case 0:
      return osWin95;
    case 1:
      return VerNum < 0x4000A ? osWin95 : osWin98;
    case 2:
      if (VerNum < 0x50000) return osNT;
      if (VerNum < 0x60000) return osNT5;
      return osNTVistaCore;
    default:
      return osDunno;
  }
}

TOS GetOS() noexcept {
  OSVERSIONINFOW Info{};
  Info.dwOSVersionInfoSize = sizeof Info;
  GetVersionExW(&Info);  // not examined: a failed query leaves the zeroed record
  return ClassifyOS(Info);
}

TStringArray16 GetDevicePaths(const GUID& ClassGUID) {
  TStringArray16 Paths;
  const TDevInfoList DevInfo(
      SetupDiGetClassDevsW(&ClassGUID, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
  if (!DevInfo.valid()) return Paths;

  for (DWORD MemberIndex = 0;; ++MemberIndex) {
    SP_DEVICE_INTERFACE_DATA DevInterfaceData{};
    DevInterfaceData.cbSize = sizeof DevInterfaceData;
    if (!SetupDiEnumDeviceInterfaces(DevInfo.get(), nullptr, &ClassGUID, MemberIndex,
                                     &DevInterfaceData))
      break;

    DWORD L = 0;
    SetupDiGetDeviceInterfaceDetailW(DevInfo.get(), &DevInterfaceData, nullptr, 0, &L, nullptr);
    // No size (the interface went away between the calls, say): nothing to ask for, so the
    // interface is passed over like one whose detail query fails.
    if (L == 0) continue;

    // DWORD-aligned room for at least L bytes, and never less than the fixed part.
    const size_t Bytes = std::max<size_t>(L, DeviceInterfaceDetailFixedSize);
    std::vector<DWORD> Record((Bytes + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* pDetail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(Record.data());
    pDetail->cbSize = DeviceInterfaceDetailFixedSize;
    if (!SetupDiGetDeviceInterfaceDetailW(DevInfo.get(), &DevInterfaceData, pDetail, L, nullptr,
                                          nullptr))
      continue;

    // The path follows cbSize up to its first NUL, and never reaches past the L bytes given.
    constexpr size_t PathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    const size_t MaxChars = L > PathOffset ? (L - PathOffset) / sizeof(WCHAR) : 0;
    TString16 Path(MaxChars, WCHAR{});
    std::memcpy(Path.data(), reinterpret_cast<const char*>(Record.data()) + PathOffset,
                MaxChars * sizeof(WCHAR));
    if (const size_t Nul = Path.find(WCHAR{}); Nul != TString16::npos) Path.resize(Nul);
    Paths.push_back(std::move(Path));
  }
  return Paths;
}

void LoadCardList() {
  const TStringArray16 DevicePath = GetDevicePaths(KestrinClassGUID);
  Dev.assign(DevicePath.size(), TDeviceData{});
  uint64_t iBoard = 0;  // the next free slot
  // On every way out, an exception included, the table keeps exactly the accepted cards.
  const TScopeExit Cut([&]() noexcept { Dev.resize(static_cast<size_t>(iBoard)); });

  for (const TString16& Path : DevicePath) {
    TDeviceData& Board = Dev[static_cast<size_t>(iBoard)];
    Board = TDeviceData{};
    Board.SymbolicLink = Path;
    // A rejected device leaves iBoard as it is: the next path reuses the slot.
    if (AcceptCard(iBoard, Board)) ++iBoard;
  }
}

void InitDLL() noexcept {
  if (OS != osDunno) return;
  // The C++ run-time needs no word that the process runs several threads.
  DLLProc = &DLLHandler;
  try {
    OS = GetOS();
    LoadCardList();
  } catch (...) {
    // Discovery ended early: the library loads with the cards accepted until then.
  }
}

void DLLHandler(int32_t Reason) noexcept {
  if (Reason != DLL_PROCESS_DETACH) return;
  // At the process's end other threads of the program may still be inside an export (Linux;
  // on Windows they are gone): the table and the handle values in it stay, only the handles
  // are closed, and the memory goes with the process.
#if defined(_WIN32)
  const bool bProcessEnds = bDetachProcessTerminating;
#else
  const bool bProcessEnds = ProcessExitBegun();
#endif
  for (uint64_t iBoard = 0; iBoard < Dev.size(); ++iBoard) {
    // Ends the acquisition of sequencer 0 as ADC_AcquireEnd does (its status is not used).
    EndAcquisitionOnDetach(iBoard);
    CloseBoardHandles(Dev[iBoard], bProcessEnds);
  }
  if (bProcessEnds) return;
  // Closing a device ends its reads: what was kept for the driver can go.
  ReleaseEndedKeptReads();
  // The table goes with the module, and only now: see Dev.
  ReleaseBoardTable();
}

// ---------------------------------------------------------------------------------------
// Board information

namespace {

// Sets Count elements at p to zero; false when the memory cannot be written (the elements
// before the first unwritable one may be cleared by then).
template <class T>
bool SafeClear(T* p, uint32_t Count) noexcept {
  static constexpr std::array<unsigned char, 4096> Zeros{};
  auto* Dst = reinterpret_cast<unsigned char*>(p);
  // In 64 bits: Count elements of two bytes exceed a 32-bit size_t.
  uint64_t Bytes = uint64_t{Count} * sizeof(T);
  while (Bytes > 0) {
    const auto Chunk = static_cast<size_t>(std::min<uint64_t>(Bytes, Zeros.size()));
    if (!PlatSafeWrite(Dst, Zeros.data(), Chunk)) return false;
    Dst += Chunk;
    Bytes -= Chunk;
  }
  return true;
}

// Text in the system's ANSI code page.
std::string ToAnsi(const WCHAR* Text, size_t Length) {
  if (Length == 0) return {};
  const int Units = static_cast<int>(Length);
  const int Need = WideCharToMultiByte(CP_ACP, 0, Text, Units, nullptr, 0, nullptr, nullptr);
  if (Need <= 0) throw std::runtime_error("the name has no ANSI form");
  std::string Ansi(static_cast<size_t>(Need), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, Text, Units, Ansi.data(), Need, nullptr, nullptr) != Need)
    throw std::runtime_error("the name has no ANSI form");
  return Ansi;
}

}  // namespace

TString16 DeviceIDValueName(uint32_t DeviceID) {
  constexpr char Digits[] = "0123456789ABCDEF";
  TString16 Name;
  do {
    Name.insert(Name.begin(), static_cast<WCHAR>(Digits[DeviceID & 0xF]));
    DeviceID >>= 4;
  } while (DeviceID != 0);
  if (Name.size() < 4) Name.insert(0, 4 - Name.size(), static_cast<WCHAR>('0'));
  return Name;
}

uint32_t ReadBoardName(uint32_t DeviceID, TString16& Name) {
  TRegistry Registry(HKEY_LOCAL_MACHINE, KEY_QUERY_VALUE | KEY_WOW64_64KEY);
  if (!Registry.OpenKey(ZebrowKey)) return ERROR_BAD_NET_NAME;
  const TString16 CompanyStr = Registry.ReadString(W16("Company"));
  Registry.CloseKey();
  if (!Registry.OpenKey(W16("Software\\") + CompanyStr + W16("\\Cardlist")))
    return ERROR_BAD_NET_NAME;
  Name = Registry.ReadString(DeviceIDValueName(DeviceID));
  Registry.CloseKey();
  return ERROR_SUCCESS;
}

extern "C" {

uint64_t TARNOK_CDECL BRD_GetHighestBoardIndex(void) noexcept {
  // An empty table gives biNone (all ones).
  return static_cast<uint64_t>(Dev.size()) - 1;
}

uint32_t TARNOK_CDECL BRD_GetDeviceID(uint64_t iBoard, uint32_t* pDeviceID) noexcept {
  if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS) return Status;
  if (pDeviceID == nullptr || !PlatSafeStore(pDeviceID, Dev[iBoard].DeviceID))
    return ERROR_INVALID_ADDRESS;
  return ERROR_SUCCESS;
}

uint32_t TARNOK_CDECL BRD_GetNameW(uint64_t iBoard, uint32_t BufLen, WCHAR* pNameBuf,
                                   uint32_t* pNameLen) noexcept {
  return GuardedExport([&]() -> uint32_t {
    if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS)
      return Status;
    // The outputs are cleared before the name is looked for, so every failure after this
    // leaves a length of 0 and an empty buffer.
    if (pNameLen != nullptr && !PlatSafeStore(pNameLen, uint32_t{0})) return ERROR_INVALID_ADDRESS;
    if (BufLen > 0 && pNameBuf != nullptr && !SafeClear(pNameBuf, BufLen))
      return ERROR_INVALID_ADDRESS;

    TString16 NameBuf;
    if (const uint32_t Status = ReadBoardName(Dev[iBoard].DeviceID, NameBuf);
        Status != ERROR_SUCCESS)
      return Status;
    const auto NameLen = static_cast<uint32_t>(NameBuf.size());
    if (pNameLen != nullptr && !PlatSafeStore(pNameLen, NameLen)) return ERROR_INVALID_ADDRESS;
    // No NUL is added: the clearing leaves the characters after a shorter name 0.
    const uint32_t n = std::min(BufLen, NameLen);
    if (n > 0 && pNameBuf != nullptr && !PlatSafeWrite(pNameBuf, NameBuf.data(), n * sizeof(WCHAR)))
      return ERROR_INVALID_ADDRESS;
    return ERROR_SUCCESS;
  });
}

// The name as BRD_GetNameW gives it (BufLen characters: the name, then the zeros of the
// clearing) converted to the ANSI code page, of which as many bytes are copied as the name
// has UTF-16 characters (at most BufLen). The reported length is the UTF-16 length, as
// BRD_GetNameW reports it. In a multi-byte code page the copy can thus end early or inside a
// character; callers rely on these lengths, so they stay as they are.
uint32_t TARNOK_CDECL BRD_GetNameA(uint64_t iBoard, uint32_t BufLen, char* pNameBuf,
                                   uint32_t* pNameLen) noexcept {
  return GuardedExport([&]() -> uint32_t {
    if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS)
      return Status;
    if (pNameLen != nullptr && !PlatSafeStore(pNameLen, uint32_t{0})) return ERROR_INVALID_ADDRESS;

    TString16 NameBufW;
    if (const uint32_t Status = ReadBoardName(Dev[iBoard].DeviceID, NameBufW);
        Status != ERROR_SUCCESS)
      return Status;
    const auto NameLen = static_cast<uint32_t>(NameBufW.size());
    if (pNameLen != nullptr && !PlatSafeStore(pNameLen, NameLen)) return ERROR_INVALID_ADDRESS;

    const uint32_t n = std::min(BufLen, NameLen);
    if (n == 0 || pNameBuf == nullptr) return ERROR_SUCCESS;
    // Only the first n bytes of the converted buffer can be copied, so the first n
    // characters and, after a shorter name, up to n bytes of its trailing zeros are enough.
    std::string Converted = ToAnsi(NameBufW.data(), n);
    if (BufLen > NameLen && Converted.size() < n)
      Converted.append(std::min<size_t>(BufLen - NameLen, n - Converted.size()), '\0');
    // Nothing else of pNameBuf is written: no NUL, and the bytes after the copy keep theirs.
    const size_t Copied = std::min<size_t>(n, Converted.size());
    if (!PlatSafeWrite(pNameBuf, Converted.data(), Copied)) return ERROR_INTERNAL_ERROR;
    return ERROR_SUCCESS;
  });
}

uint32_t TARNOK_CDECL BRD_GetSerialNumber(uint64_t iBoard, TPSerialNumber pSN) noexcept {
  if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS) return Status;
  if (pSN != nullptr && !PlatSafeStore(pSN, uint64_t{0})) return ERROR_INVALID_ADDRESS;
  return ERROR_NOT_SUPPORTED;
}

uint32_t TARNOK_CDECL BRD_Reset(uint64_t iBoard) noexcept {
  if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS) return Status;
  switch (Dev[iBoard].RegisterMap) {
    case rmRuvo:
      return PIO_Out8(iBoard, ResetOffset, 0xFF);
    case rmTramel:
    case rmZulen:
    case rmKorvane:
      return PIO_Out32(iBoard, ResetOffset, 1);
    default:
      return ERROR_BAD_TOKEN_TYPE;
  }
}

}  // extern "C"
