#include "ADCImmediate.h"

#include <cmath>

#include "ADCExports.h"
#include "ADCModel.h"
#include "Core.h"
#include "PIOExports.h"

namespace {

uint32_t RangeRegister(uint32_t s) { return ADCRangeOffset + dSequencer * s; }
uint32_t StartStopRegister(uint32_t s) { return ADCStartStopOffset + dSequencer * s; }

// A channel's range field as the code of a command word: the code is three bits wide there,
// and a command never sets a bit that it does not mean to.
uint32_t FieldCode(uint32_t Gains, uint32_t Ch) { return (Gains >> (4 * Ch)) & 7; }

// Writes Count copies of Row from entry First on; false when the caller's memory refuses.
bool FillEntries(uint32_t* pRawData, uint32_t First, uint32_t Count, uint32_t Row) {
  std::array<uint32_t, ScanEntryCt> Rows;
  Rows.fill(Row);
  return PlatSafeWrite(pRawData + First, Rows.data(), Count * sizeof(uint32_t));
}

bool StoreEntry(uint32_t* pRawData, uint32_t Entry, uint32_t Row) {
  return PlatSafeStore(pRawData + Entry, Row);
}

// Highest sequencer that the 32-bit path and ADC_GetImmediateScanV scan, by register map;
// false for a map outside the table.
bool ScannedSequencers(TRegisterMap Map, uint32_t& hSequencer) {
  switch (Map) {
    case rmRuvo:
    case rmZulen:
      hSequencer = 1;
      return true;
    case rmTramel:
    case rmKorvane:
      hSequencer = 0;
      return true;
    default:
      return false;
  }
}

// Ticks of the performance counter in Microseconds, rounded.
int64_t CounterTicks(double Microseconds) {
  LARGE_INTEGER Frequency{};
  QueryPerformanceFrequency(&Frequency);
  return std::llround(static_cast<double>(Frequency.QuadPart) * Microseconds / 1'000'000.0);
}

int64_t CounterNow() {
  LARGE_INTEGER Now{};
  QueryPerformanceCounter(&Now);
  return Now.QuadPart;
}

// --- 16-bit path ---------------------------------------------------------------------------

constexpr uint32_t Native16CmdWrites = 15;

struct TNative16Op : TGuardedOp {
  uint32_t* pThisData = nullptr;
  std::array<uint32_t, Native16CmdWrites> DataRow{};
  TRangeWords Gains{};
  uint32_t Range = 0;
  uint16_t ImmediateCmd = 0;
};

// One sequencer's conversions under its mutex; leaves Op.Status.
void Native16Sequencer(TNative16Op& Op) {
  const uint64_t iBoard = Op.iBoard;
  const uint32_t s = Op.iSequencer;
  if (Dev[iBoard].SequencerAcq[s].Busy()) {
    Op.Status = ERROR_BUSY;
    return;
  }
  if (const uint32_t Status = ClearFIFO(iBoard, s); Status != ERROR_SUCCESS) {
    Op.Status = Status;
    return;
  }
  uint16_t Word = 0;
  if (const uint32_t Status = ReadRegister16(iBoard, StartStopRegister(s), Word);
      Status != ERROR_SUCCESS) {
    Op.Status = Status;
    return;
  }
  Op.ImmediateCmd = static_cast<uint16_t>(Word & ~ADCCmd_Continuous);
  // Channels 0-7, then channel 7's command seven more times: the converter hands each result
  // on one command later, so the last channel needs a command after it.
  for (uint32_t k = 0; k < Native16CmdWrites; ++k) {
    if (k < ADCChCt) {
      Op.Range = FieldCode(Op.Gains[s], k);
      Op.ImmediateCmd = static_cast<uint16_t>(
          (Op.ImmediateCmd & 0x8C7F) | k << ADCCmd_ChannelShift | Op.Range << ADCCmd_RangeShift);
    }
    if (const uint32_t Status = PIO_Out16(iBoard, StartStopRegister(s), Op.ImmediateCmd);
        Status != ERROR_SUCCESS) {
      Op.Status = Status;
      return;
    }
  }
  for (uint32_t& Row : Op.DataRow) {
    if (const uint32_t Status = ReadRegister32(iBoard, ADCDataOffset[s], Row);
        Status != ERROR_SUCCESS) {
      Op.Status = Status;
      return;
    }
  }
  // DataRow[k + 1] belongs to command k; differential pairs were commanded as channels 0, 2,
  // 4, 6, and the four entries after them keep the no-data row.
  const bool bSingleEnded = (Op.ImmediateCmd & ADCCmd_SingleEnded) != 0;
  const uint32_t Results = bSingleEnded ? ADCChCt : ADCChCt / 2;
  const uint32_t Step = bSingleEnded ? 1 : 2;
  for (uint32_t c = 0; c < Results; ++c) {
    if (!PlatSafeStore(Op.pThisData + c, Op.DataRow[1 + Step * c])) {
      Op.Status = ERROR_INVALID_ADDRESS;
      return;
    }
  }
  Op.pThisData += ADCChCt;
  if (const uint32_t Status = ClearFIFO(iBoard, s); Status != ERROR_SUCCESS) {
    Op.Status = Status;
    return;
  }
  Op.Status = ERROR_SUCCESS;
}

// The 32-bit path after its presets: commands, then the rows.
uint32_t Native32Conversions(uint64_t iBoard, uint32_t* pRawData, uint32_t hSequencer,
                             const TRangeWords& NewGains) {
  // A rewrite of a start/stop word that still carries the go bit from an earlier scan (the
  // settings keep that bit) is a conversion command too: the converter may still be busy
  // with it, and its row may still arrive. Both are over 28 us after it.
  const int64_t TicksPerStart = CounterTicks(28.0);
  const int64_t Settled = CounterNow() + TicksPerStart;

  uint32_t BaseImmediateCmd = 0;
  if (const uint32_t Status = ReadRegister32(iBoard, StartStopRegister(siFirst), BaseImmediateCmd);
      Status != ERROR_SUCCESS)
    return Status;
  BaseImmediateCmd =
      ((BaseImmediateCmd | ADCCmd_Go | ADCCmd_Bit17) & ~ADCCmd_Continuous) & 0xFFFF8C7F;
  const bool bDifferential = (BaseImmediateCmd & ADCCmd_SingleEnded) == 0;
  const uint32_t hChannel = bDifferential ? 3 : 7;
  const uint32_t ChannelShift = bDifferential ? 13 : 12;  // pair p is channel 2p

  double Hz = 0.0;
  ADC_SetRate(iBoard, siFirst, Hz);  // unpaced: nothing but the commands converts
  while (CounterNow() - Settled < 0) {
  }
  // A row left from before would shift every result by one.
  if (const uint32_t Status = ClearFIFO(iBoard, siFirst); Status != ERROR_SUCCESS) return Status;

  // One conversion per command; the converter needs 28 us before it takes the next one.
  for (uint32_t s = 0; s <= hSequencer; ++s) {
    for (uint32_t c = 0; c <= hChannel; ++c) {
      const uint32_t ThisImmediateCmd =
          c << ChannelShift | BaseImmediateCmd | FieldCode(NewGains[s], c) << ADCCmd_RangeShift;
      if (const uint32_t Status = PIO_Out32(iBoard, StartStopRegister(s), ThisImmediateCmd);
          Status != ERROR_SUCCESS)
        return Status;
      const int64_t NextTime = CounterNow() + TicksPerStart;
      while (CounterNow() - NextTime < 0) {
      }
    }
  }

  const uint32_t N = (hSequencer + 1) * (hChannel + 1);
  uint32_t Depth = 0;
  if (const uint32_t Status = ReadRegister32(iBoard, ADCDepthOffset, Depth);
      Status != ERROR_SUCCESS)
    return Status;
  // Every row comes from sequencer 0's FIFO, in the order of the conversions.
  const uint32_t RowCt = Depth < N ? Depth : N;
  for (uint32_t k = 0; k < RowCt; ++k) {
    uint32_t Row = 0;
    if (const uint32_t Status = ReadRegister32(iBoard, ADCDataOffset[siFirst], Row);
        Status != ERROR_SUCCESS)
      return Status;
    const uint32_t Entry = (k / (hChannel + 1)) * ADCChCt + k % (hChannel + 1);
    if (!StoreEntry(pRawData, Entry, Row)) return ERROR_INVALID_ADDRESS;
  }
  return Depth < N ? ERROR_READ_FAULT : ERROR_SUCCESS;
}

// --- emulated path -------------------------------------------------------------------------

class TEmulatedScan {
 public:
  TEmulatedScan(uint64_t iBoard, uint32_t* pRawData, uint32_t Range)
      : iBoard_(iBoard), pRawData_(pRawData), Range_(Range) {}

  uint32_t Run() {
    if (!FillEntries(pRawData_, 0, ADCChCt, ADRow_NoData)) return ERROR_INVALID_ADDRESS;
    if (const uint32_t Status = ReadRegister32(iBoard_, AFLevelOffset, BakAFLevel_);
        Status != ERROR_SUCCESS)
      return Status;
    uint32_t Word = 0;
    if (const uint32_t Status = ReadRegister32(iBoard_, ADCStartStopOffset, Word);
        Status != ERROR_SUCCESS)
      return Status;
    BakStartStopCmd_ = (Word & 0xFFFF) | ADCCmd_Bit17;

    uint32_t Status = ERROR_INTERNAL_ERROR;
    bool bStarted = false;
    try {
      Status = Convert(bStarted);
    } catch (...) {
      Status = ERROR_INTERNAL_ERROR;
    }
    // Whatever happened: the sequencer stopped, the two saved registers back.
    if (bStarted) Keep(Status, DoStop());
    Keep(Status, PIO_Out32(iBoard_, AFLevelOffset, BakAFLevel_));
    Keep(Status, PIO_Out32(iBoard_, ADCStartStopOffset, BakStartStopCmd_));
    // Rows already taken are no scan when anything failed: every entry written holds no data
    // again (the preset ones and those of the second scan alike).
    if (Status != ERROR_SUCCESS)
      FillEntries(pRawData_, 0, Stored_ > ADCChCt ? Stored_ : ADCChCt, ADRow_NoData);
    return Status;
  }

 private:
  // The first failure is the one reported.
  static void Keep(uint32_t& Status, uint32_t Next) {
    if (Status == ERROR_SUCCESS) Status = Next;
  }

  uint32_t Convert(bool& bStarted) {
    const bool bSingleEnded = (BakStartStopCmd_ & ADCCmd_SingleEnded) != 0;
    // Highest channel 7, or pair 3 (channel 6) in differential mode.
    AFLevel_ = bSingleEnded ? ADCChCt : ADCChCt / 2;
    StartStopCmd_ = BakStartStopCmd_ | (bSingleEnded ? 0x7000u : 0x6000u);
    StartStopCmd_ = (StartStopCmd_ & 0xFFFFFC7F) | Range_ << ADCCmd_RangeShift | ADCCmd_Continuous;
    if (const uint32_t Status = DoStop(); Status != ERROR_SUCCESS) return Status;
    // Rows of an earlier run must not count towards the level or pass as this run's scan.
    if (const uint32_t Status = ClearFIFO(iBoard_, siFirst); Status != ERROR_SUCCESS) return Status;

    // The level leaves room for up to a scan of rows before the first channel turns up.
    AFLevel_ += 16;
    bStarted = true;
    uint32_t Status = PIO_Out32(iBoard_, IRQEnableOffset, IRQEn_FIFOAF);
    Keep(Status, PIO_Out32(iBoard_, AFLevelOffset, AFLevel_));
    Keep(Status, PIO_Out32(iBoard_, ADCStartStopOffset, StartStopCmd_ | ADCCmd_Go));
    if (Status != ERROR_SUCCESS) return Status;
    Hz_ = 10000.0;
    ADC_SetRate(iBoard_, siFirst, Hz_);  // set after the start; a refusal shows as a timeout

    const int64_t WaitTicks = CounterTicks(EmulatedWaitMs * 1000.0);
    int64_t Deadline = CounterNow() + WaitTicks;
    for (uint32_t Depth = 0;;) {
      if (const uint32_t Read = ReadRegister32(iBoard_, ADCDepthOffset, Depth);
          Read != ERROR_SUCCESS)
        return Read;
      if (Depth >= AFLevel_) break;
      if (CounterNow() - Deadline >= 0) return ERROR_TIMEOUT;
    }
    AFLevel_ -= 16;
    Status = PIO_Out32(iBoard_, IRQEnableOffset, 0xFFFF0000);
    Keep(Status, DoStop());
    bStarted = false;
    if (Status != ERROR_SUCCESS) return Status;

    // Drop rows up to a scan's first channel; a no-data row (an empty FIFO) is none.
    uint32_t Row = ADRow_NoData;
    Deadline = CounterNow() + WaitTicks;
    for (;;) {
      if (const uint32_t Read = ReadRegister32(iBoard_, ADCDataOffset[0], Row);
          Read != ERROR_SUCCESS)
        return Read;
      if ((Row & ADRow_NoData) == 0 && (Row >> ADRow_ChannelShift & 0xF) == 0) break;
      if (CounterNow() - Deadline >= 0) return ERROR_TIMEOUT;
    }
    // Two scans' worth: 16 rows single-ended, 8 differential.
    const uint32_t RowCt = 2 * AFLevel_;
    for (uint32_t Entry = 0; Entry < RowCt; ++Entry) {
      if (Entry > 0) {
        if (const uint32_t Read = ReadRegister32(iBoard_, ADCDataOffset[0], Row);
            Read != ERROR_SUCCESS)
          return Read;
      }
      if (!StoreEntry(pRawData_, Entry, Row)) return ERROR_INVALID_ADDRESS;
      Stored_ = Entry + 1;
    }
    return ERROR_SUCCESS;
  }

  // Stops sequencer 0 and quiets its interrupt; every step is made, the first failed
  // register write is the result.
  uint32_t DoStop() {
    uint32_t Status = PIO_Out32(iBoard_, ADCStartStopOffset, StartStopCmd_);
    Hz_ = 0.0;
    ADC_SetRate(iBoard_, siFirst, Hz_);
    Keep(Status, PIO_Out32(iBoard_, IRQEnableOffset, 0));
    PIO_PollForIRQ(iBoard_, iiOnly);  // takes an interrupt latched meanwhile, if any
    Keep(Status, PIO_Out32(iBoard_, ADCDepthOffset, 0));
    return Status;
  }

  uint64_t iBoard_;
  uint32_t* pRawData_;
  uint32_t Range_;
  uint32_t AFLevel_ = 0;
  uint32_t BakAFLevel_ = 0;
  uint32_t BakStartStopCmd_ = 0;
  uint32_t StartStopCmd_ = 0;
  double Hz_ = 0.0;
  uint32_t Stored_ = 0;  // entries from 0 on that hold rows of this scan
};

// The range words written, then the path of the board's immediate mode.
uint32_t WriteRangesAndScan(uint64_t iBoard, uint32_t* pRawData, uint32_t Range) {
  TRangeWords Gains{};
  if (Range == rcNoChange) {
    for (uint32_t s : {siFirst, siSecond})
      if (const uint32_t Status = ReadRegister32(iBoard, RangeRegister(s), Gains[s]);
          Status != ERROR_SUCCESS)
        return Status;
  } else {
    Gains.fill(Range * 0x11111111u);
  }
  for (uint32_t s : {siFirst, siSecond})
    if (const uint32_t Status = PIO_Out32(iBoard, RangeRegister(s), Gains[s]);
        Status != ERROR_SUCCESS)
      return Status;
  switch (Dev[iBoard].ImmediateMode) {
    case imNative16:
      return GetImmediateScanRaw_Native16(iBoard, pRawData, Range, Gains);
    case imNative32:
      return GetImmediateScanRaw_Native32(iBoard, pRawData, Range, Gains);
    case imEmulated:
      return GetImmediateScanRaw_Emulated(iBoard, pRawData, Range, Gains);
    default:
      return ERROR_BAD_DEV_TYPE;
  }
}

// The 32-bit and emulated paths drive sequencer 0 and its FIFO from outside any sequencer
// operation: beside an acquisition (or its teardown) they would stop its stream and take its
// rows, and two of them at once would take each other's rows. They run one at a time per
// board, holding the board's and both sequencers' mutexes (the settings and acquisition
// starts wait meanwhile), at the caller's priority, as their spinning asks; beside an
// acquisition they answer busy before anything is written.
uint32_t ScanAlone(uint64_t iBoard, uint32_t* pRawData, uint32_t Range) {
  uint32_t Status = ERROR_INTERNAL_ERROR;
  WithAllThreadingMutexesHeldAsIs(iBoard, [&] {
    const TDeviceData& Board = Dev[iBoard];
    if (!Board.SequencerAcq[siFirst].Busy() && !Board.SequencerAcq[siSecond].Busy()) {
      Status = WriteRangesAndScan(iBoard, pRawData, Range);
      return;
    }
    // The entries the path would have preset hold no data.
    uint32_t hSequencer = 0;
    if (Board.ImmediateMode == imNative32 && !ScannedSequencers(Board.RegisterMap, hSequencer)) {
      Status = ERROR_BAD_TOKEN_TYPE;
      return;
    }
    Status = FillEntries(pRawData, 0, (hSequencer + 1) * ADCChCt, ADRow_NoData)
                 ? ERROR_BUSY
                 : ERROR_INVALID_ADDRESS;
  });
  return Status;
}

}  // namespace

uint32_t ClearFIFO(uint64_t iBoard, uint32_t iSequencer) noexcept {
  return PIO_Out32(iBoard, ADCDataOffset[iSequencer], 0);
}

uint32_t GetImmediateScanRaw_Native16(uint64_t iBoard, uint32_t* pRawData, uint32_t Range,
                                      const TRangeWords& NewGains) {
  TNative16Op Op;
  Op.iBoard = iBoard;
  Op.Gains = NewGains;
  Op.Range = Range;
  if (!FillEntries(pRawData, 0, ScanEntryCt, ADRow_NoData)) return ERROR_INVALID_ADDRESS;
  Op.pThisData = pRawData;
  for (uint32_t s : {siFirst, siSecond}) {
    Op.iSequencer = s;
    Op.DataRow.fill(ADRow_NoData);
    RunSeqWork(Op, Native16Sequencer);
    if (Op.Status != ERROR_SUCCESS) {
      // A scan is whole or not at all: sequencer 0's results go too.
      FillEntries(pRawData, 0, ScanEntryCt, ADRow_NoData);
      return Op.Status;
    }
  }
  return ERROR_SUCCESS;
}

uint32_t GetImmediateScanRaw_Native32(uint64_t iBoard, uint32_t* pRawData, uint32_t /*Range*/,
                                      const TRangeWords& NewGains) {
  uint32_t hSequencer = 0;
  if (!ScannedSequencers(Dev[iBoard].RegisterMap, hSequencer)) return ERROR_BAD_TOKEN_TYPE;
  const uint32_t EntryCt = (hSequencer + 1) * ADCChCt;
  // The presets come first, so that a failure anywhere below can leave them.
  if (!FillEntries(pRawData, 0, EntryCt, ADRow_NoData)) return ERROR_INVALID_ADDRESS;
  const uint32_t Status = Native32Conversions(iBoard, pRawData, hSequencer, NewGains);
  // Rows already taken are no scan when a register access failed.
  if (Status != ERROR_SUCCESS && Status != ERROR_READ_FAULT)
    FillEntries(pRawData, 0, EntryCt, ADRow_NoData);
  return Status;
}

uint32_t GetImmediateScanRaw_Emulated(uint64_t iBoard, uint32_t* pRawData, uint32_t Range,
                                      const TRangeWords& NewGains) {
  // One code for the whole run; rcNoChange takes sequencer 0's channel 0.
  const uint32_t Code = Range == rcNoChange ? FieldCode(NewGains[siFirst], 0) : Range & 7;
  return TEmulatedScan(iBoard, pRawData, Code).Run();
}

extern "C" {

uint32_t TARNOK_CDECL ADC_GetImmediateScanRaw(uint64_t iBoard, uint32_t* pRawData,
                                              uint32_t Range) noexcept {
  if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS) return Status;
  return GuardedExport([&]() -> uint32_t {
    if (Range != rcNoChange)
      if (const uint32_t Status = ValidateADCRange(Range); Status != ERROR_SUCCESS) return Status;
    const TImmediateMode Mode = Dev[iBoard].ImmediateMode;
    if (Mode == imNative32 || Mode == imEmulated) return ScanAlone(iBoard, pRawData, Range);
    // The 16-bit path makes its busy test per sequencer, under that sequencer's mutex.
    return WriteRangesAndScan(iBoard, pRawData, Range);
  });
}

uint32_t TARNOK_CDECL ADC_GetImmediateScanV(uint64_t iBoard, double* pVData,
                                            uint32_t Range) noexcept {
  if (const uint32_t Status = ValidateBoardIndex(iBoard); Status != ERROR_SUCCESS) return Status;
  return GuardedExport([&]() -> uint32_t {
    uint32_t hSequencer = 0;
    if (!ScannedSequencers(Dev[iBoard].RegisterMap, hSequencer)) return ERROR_BAD_TOKEN_TYPE;
    const uint32_t ValueCt = (hSequencer + 1) * ADCChCt;
    std::array<double, ScanEntryCt> Values;
    Values.fill(NoValueV());
    if (!PlatSafeWrite(pVData, Values.data(), ValueCt * sizeof(double)))
      return ERROR_INVALID_ADDRESS;
    std::array<uint32_t, ScanEntryCt> RawData;
    RawData.fill(ADRow_NoData);
    if (const uint32_t Status = ADC_GetImmediateScanRaw(iBoard, RawData.data(), Range);
        Status != ERROR_SUCCESS)
      return Status;
    for (uint32_t k = 0; k < ValueCt; ++k) Values[k] = VFromRow(RawData[k]);
    if (!PlatSafeWrite(pVData, Values.data(), ValueCt * sizeof(double)))
      return ERROR_INVALID_ADDRESS;
    return ERROR_SUCCESS;
  });
}

uint32_t TARNOK_CDECL ADC_GetImmediateRaw(uint64_t iBoard, uint32_t iSequencer, uint32_t* Data,
                                          uint32_t Ch, uint32_t Range) noexcept {
  if (const uint32_t Status = ValidateBoardAndSequencerIndex(iBoard, iSequencer);
      Status != ERROR_SUCCESS)
    return Status;
  return GuardedExport([&]() -> uint32_t {
    if (!PlatSafeStore(Data, uint32_t{0})) return ERROR_INVALID_ADDRESS;
    if (Ch >= ADCChCt) return ERROR_INVALID_INDEX;
    // A channel that no conversion reached reads as no data, never as 0 counts.
    std::array<uint32_t, ScanEntryCt> ADData;
    ADData.fill(ADRow_NoData);
    if (const uint32_t Status = ADC_GetImmediateScanRaw(iBoard, ADData.data(), Range);
        Status != ERROR_SUCCESS)
      return Status;
    if (!PlatSafeStore(Data, ADData[iSequencer * ADCChCt + Ch])) return ERROR_INVALID_ADDRESS;
    return ERROR_SUCCESS;
  });
}

uint32_t TARNOK_CDECL ADC_GetImmediateV(uint64_t iBoard, uint32_t iSequencer, double* V,
                                        uint32_t Ch, uint32_t Range) noexcept {
  // V holds "no value" before anything is checked.
  if (!PlatSafeStore(V, NoValueV())) return ERROR_INVALID_ADDRESS;
  return GuardedExport([&]() -> uint32_t {
    uint32_t DataRow = 0;
    if (const uint32_t Status = ADC_GetImmediateRaw(iBoard, iSequencer, &DataRow, Ch, Range);
        Status != ERROR_SUCCESS)
      return Status;
    if (!PlatSafeStore(V, VFromRow(DataRow))) return ERROR_INVALID_ADDRESS;
    return ERROR_SUCCESS;
  });
}

}  // extern "C"
