/*
 * Implements the analog-input setters and the rate getter on the card's registers. Each export
 * first validates what it can without locking. It then hands a small operation struct to one of
 * the guarded runners. Their work callable checks that no acquisition runs, reads the register
 * when a field must be kept and writes the word back; the result travels back in the struct's
 * Status. Range words hold one 4-bit field per channel. The start/stop word is 16 bits wide on the
 * Ruvo map and 32 bits on Tramel, Zulen and Korvane.
 */
#include "ADCExports.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "ADCModel.h"
#include "Core.h"
#include "PIOExports.h"

namespace {

// Each sequencer's registers lie dSequencer apart; sequencer 1's range register is ADCRangeOffset
// + dSequencer.
uint32_t RangeRegister(uint32_t s) { return ADCRangeOffset + dSequencer * s; }
uint32_t DivisorRegister(uint32_t s) { return DivisorOffset + dSequencer * s; }
uint32_t StartStopRegister(uint32_t s) { return ADCStartStopOffset + dSequencer * s; }

// Read under the sequencer's mutex (or all mutexes): the acquisition sets and clears it there.
bool SequencerBusy(uint64_t iBoard, uint32_t iSequencer) {
  return Dev[iBoard].SequencerAcq[iSequencer].Busy();
}

bool Has32BitStartStop(TRegisterMap Map) {
  return Map == rmTramel || Map == rmZulen || Map == rmKorvane;
}

// Reads sequencer s's start/stop word at its map's width; 32-bit words come with bit 17 set,
// as every 32-bit word written back carries it.
uint32_t ReadStartStop(uint64_t iBoard, uint32_t s, uint32_t& StartStop) {
  if (Dev[iBoard].RegisterMap == rmRuvo) {
    uint16_t Word = 0;
    const uint32_t Status = ReadRegister16(iBoard, StartStopRegister(s), Word);
    StartStop = Word;
    return Status;
  }
  const uint32_t Status = ReadRegister32(iBoard, StartStopRegister(s), StartStop);
  StartStop |= ADCCmd_Bit17;
  return Status;
}

uint32_t WriteStartStop(uint64_t iBoard, uint32_t s, uint32_t StartStop) {
  if (Dev[iBoard].RegisterMap == rmRuvo)
    return PIO_Out16(iBoard, StartStopRegister(s), static_cast<uint16_t>(StartStop));
  return PIO_Out32(iBoard, StartStopRegister(s), StartStop);
}

// Only the low four bits of Code are used: channel 2 and code 5 on 0x11111111 clear bits 8-11 and
// give 0x11111511.
uint32_t ReplaceField(uint32_t Word, uint32_t Ch, uint32_t Code) {
  const uint32_t Shift = 4 * Ch;
  return (Word & ~(0xFu << Shift)) | (Code & 0xF) << Shift;
}

struct TSetRange1Op : TGuardedOp {
  uint32_t RangeCode = 0;
  uint32_t Ch = 0;
};

struct TSetRangeAllOp : TGuardedOp {
  std::array<uint32_t, ADCChCt> Ranges{};  // rcNoChange: keep that channel's field
};

struct TSetRateOp : TGuardedOp {
  uint32_t Divisor = 0;
};

struct TSetChannelCountOp : TGuardedOp {
  uint32_t hCh = 0;
  uint32_t bDifferential = 0;
  uint32_t StartStop = 0;
};

struct TSetDifferentialOp : TGuardedOp {
  uint32_t bDifferential = 0;
  uint32_t StartStop = 0;
};

// One sequencer's input mode; a failed read writes nothing.
uint32_t SetSequencerDifferential(TSetDifferentialOp& Op, uint32_t s) {
  // Other maps have no start/stop word to change, so they are refused before any register access.
  if (!Has32BitStartStop(Dev[Op.iBoard].RegisterMap) && Dev[Op.iBoard].RegisterMap != rmRuvo)
    return ERROR_BAD_DEV_TYPE;
  if (const uint32_t Status = ReadStartStop(Op.iBoard, s, Op.StartStop); Status != ERROR_SUCCESS)
    return Status;
  // A set SingleEnded bit means single-ended input; clearing it selects differential. The rest of
  // the word read goes back unchanged.
  if (Op.bDifferential != 0)
    Op.StartStop &= ~ADCCmd_SingleEnded;
  else
    Op.StartStop |= ADCCmd_SingleEnded;
  return WriteStartStop(Op.iBoard, s, Op.StartStop);
}

}  // namespace

uint32_t RateDivisor(uint32_t BaseClock, double Hz, uint32_t& Divisor) noexcept {
  Divisor = 0;
  // 0 Hz means unpaced and gives divisor 0 without dividing.
  if (Hz == 0.0) return ERROR_SUCCESS;
  const double q = static_cast<double>(BaseClock) / Hz;
  // A NaN rate, or one small enough to overflow the quotient, ends here.
  if (!std::isfinite(q)) return ERROR_INVALID_DATA;
  // Ties to even without relying on the rounding mode: q - floor(q) is exact.
  const double Floor = std::floor(q);
  const double Fraction = q - Floor;
  double n = Floor;
  // Base clock 7 at 2 Hz gives 3.5, whose floor 3 is odd, so 4; base clock 5 at 2 Hz gives 2.5 and
  // stays 2.
  if (Fraction > 0.5 || (Fraction == 0.5 && std::fmod(Floor, 2.0) != 0.0)) n = Floor + 1.0;
  // Only a divisor the register holds: a negative rate, or one so slow that its divisor
  // passes 32 bits, is refused rather than set to whatever the low 32 bits give.
  if (n < 1.0 || n > 4294967295.0) return ERROR_INVALID_DATA;
  Divisor = static_cast<uint32_t>(n);
  return ERROR_SUCCESS;
}

extern "C" {

uint32_t TARNOK_CDECL ADC_SetRange1(uint64_t iBoard, uint32_t iSequencer, uint32_t Ch,
                                    uint32_t RangeCode) noexcept {
  TSetRange1Op Op;
  Op.iBoard = iBoard;
  Op.iSequencer = iSequencer;
  Op.Ch = Ch;
  Op.RangeCode = RangeCode;
  // Indices and the range code are checked before RunSeqWork, so a bad argument returns without
  // taking the sequencer's mutex.
  return GuardedExport([&]() -> uint32_t {
    if (const uint32_t Status = ValidateBoardAndSequencerIndex(iBoard, iSequencer);
        Status != ERROR_SUCCESS)
      return Status;
    switch (const uint32_t Status = ValidateADCRange(Op.RangeCode)) {
      case ERROR_SUCCESS:
        break;
      case ERROR_HANDLE_EOF:
        return ERROR_SUCCESS;  // rcNoChange: nothing to change, nothing locked
      default:
        return Status;
    }
    RunSeqWork(Op, [](TSetRange1Op& O) {
      // The busy test runs inside the work, under the sequencer's mutex, so it cannot race an
      // acquisition starting.
      if (SequencerBusy(O.iBoard, O.iSequencer)) {
        O.Status = ERROR_BUSY;
        return;
      }
      const uint32_t Register = RangeRegister(O.iSequencer);
      if (O.Ch == ciAll) {
        // ciAll copies the code into all eight fields without reading the word: code 3 gives
        // 0x33333333.
        O.Status = PIO_Out32(O.iBoard, Register, O.RangeCode * 0x11111111u);
        return;
      }
      if (O.Ch >= ADCChCt) {
        O.Status = ERROR_INVALID_INDEX;
        return;
      }
      // Read, modify and write back, so that the other seven channels keep their fields.
      uint32_t Word = 0;
      if (const uint32_t Status = ReadRegister32(O.iBoard, Register, Word);
          Status != ERROR_SUCCESS) {
        O.Status = Status;
        return;
      }
      O.Status = PIO_Out32(O.iBoard, Register, ReplaceField(Word, O.Ch, O.RangeCode));
    });
    return Op.Status;
  });
}

uint32_t TARNOK_CDECL ADC_SetRangeAll(uint64_t iBoard, uint32_t iSequencer, uint32_t RangeCt,
                                      const uint32_t* pRangeCodes) noexcept {
  TSetRangeAllOp Op;
  Op.iBoard = iBoard;
  Op.iSequencer = iSequencer;
  return GuardedExport([&]() -> uint32_t {
    if (const uint32_t Status = ValidateBoardAndSequencerIndex(iBoard, iSequencer);
        Status != ERROR_SUCCESS)
      return Status;
    // No codes given changes nothing and never touches pRangeCodes.
    if (RangeCt == 0) return ERROR_SUCCESS;
    const uint32_t Given = std::min(RangeCt, ADCChCt);  // codes beyond the eighth are not read
    // Only Given codes are copied; a failed copy returns before anything is locked.
    if (!PlatSafeRead(Op.Ranges.data(), pRangeCodes, Given * sizeof(uint32_t)))
      return ERROR_INVALID_ADDRESS;
    for (uint32_t n = 0; n < Given; ++n) {
      const uint32_t Status = ValidateADCRange(Op.Ranges[n]);
      // rcNoChange is accepted per channel, and the loop below skips such channels.
      if (Status != ERROR_SUCCESS && Status != ERROR_HANDLE_EOF) return Status;
    }
    // The last code given also applies to the channels not given.
    std::fill(Op.Ranges.begin() + Given, Op.Ranges.end(), Op.Ranges[Given - 1]);
    RunSeqWork(Op, [](TSetRangeAllOp& O) {
      if (SequencerBusy(O.iBoard, O.iSequencer)) {
        O.Status = ERROR_BUSY;
        return;
      }
      const uint32_t Register = RangeRegister(O.iSequencer);
      uint32_t Word = 0;
      if (const uint32_t Status = ReadRegister32(O.iBoard, Register, Word);
          Status != ERROR_SUCCESS) {
        O.Status = Status;
        return;
      }
      for (uint32_t n = 0; n < ADCChCt; ++n)
        if (O.Ranges[n] != rcNoChange) Word = ReplaceField(Word, n, O.Ranges[n]);
      O.Status = PIO_Out32(O.iBoard, Register, Word);
    });
    return Op.Status;
  });
}

uint32_t TARNOK_CDECL ADC_SetRate(uint64_t iBoard, uint32_t iSequencer, double Hz) noexcept {
  TSetRateOp Op;
  Op.iBoard = iBoard;
  Op.iSequencer = iSequencer;
  return GuardedSeqOperation(
      Op,
      [&](TSetRateOp& O) -> uint32_t {
        if (const uint32_t Status = ValidateBoardAndSequencerIndex(O.iBoard, O.iSequencer);
            Status != ERROR_SUCCESS)
          return Status;
        // The first callable validates and stores the divisor in O.Divisor; a refused rate leaves
        // it 0, and the second callable writes it.
        return RateDivisor(Dev[O.iBoard].BaseClock, Hz, O.Divisor);
      },
      [](TSetRateOp& O) {
        if (SequencerBusy(O.iBoard, O.iSequencer)) {
          O.Status = ERROR_BUSY;
          return;
        }
        O.Status = PIO_Out32(O.iBoard, DivisorRegister(O.iSequencer), O.Divisor);
      });
}

uint32_t TARNOK_CDECL ADC_GetRate(uint64_t iBoard, uint32_t iSequencer, double* pHz) noexcept {
  return GuardedExport([&]() -> uint32_t {
    if (const uint32_t Status = ValidateBoardAndSequencerIndex(iBoard, iSequencer);
        Status != ERROR_SUCCESS)
      return Status;
    // pHz holds 0.0 before the register is read, so a failed read leaves it 0.
    if (!PlatSafeStore(pHz, 0.0)) return ERROR_INVALID_ADDRESS;
    uint32_t Divisor = 0;
    if (const uint32_t Status = ReadRegister32(iBoard, DivisorRegister(iSequencer), Divisor);
        Status != ERROR_SUCCESS)
      return Status;
    // Divisor 0 reads as 0 Hz. Otherwise the rate is BaseClock / Divisor, so a base clock of 10
    // MHz with divisor 1000 gives 10 kHz. A rate set earlier comes back exactly only when it
    // divided the clock evenly.
    const double Hz =
        Divisor == 0 ? 0.0
                     : static_cast<double>(Dev[iBoard].BaseClock) / static_cast<double>(Divisor);
    if (!PlatSafeStore(pHz, Hz)) return ERROR_INVALID_ADDRESS;
    return ERROR_SUCCESS;
  });
}

uint32_t TARNOK_CDECL ADC_SetChannelCount(uint64_t iBoard, uint32_t iSequencer,
                                          uint32_t ChCt) noexcept {
  TSetChannelCountOp Op;
  Op.iBoard = iBoard;
  Op.iSequencer = iSequencer;
  return GuardedSeqOperation(
      Op,
      [&](TSetChannelCountOp& O) -> uint32_t {
        if (const uint32_t Status = ValidateBoardAndSequencerIndex(O.iBoard, O.iSequencer);
            Status != ERROR_SUCCESS)
          return Status;
        // ciAll means every channel, while 0 and counts above ADCChCt are refused. The register
        // holds count minus one, so 8 channels store 7.
        const uint32_t Count = ChCt == ciAll ? ADCChCt : ChCt;
        if (Count < 1 || Count > ADCChCt) return ERROR_INVALID_INDEX;
        O.hCh = Count - 1;
        return ERROR_SUCCESS;
      },
      [](TSetChannelCountOp& O) {
        if (SequencerBusy(O.iBoard, O.iSequencer)) {
          O.Status = ERROR_BUSY;
          return;
        }
        const TRegisterMap Map = Dev[O.iBoard].RegisterMap;
        if (Map != rmRuvo && !Has32BitStartStop(Map)) return;  // Status stays 1359
        if (const uint32_t Status = ReadStartStop(O.iBoard, O.iSequencer, O.StartStop);
            Status != ERROR_SUCCESS) {
          O.Status = Status;
          return;
        }
        // A clear SingleEnded bit means differential input, and the count is then one of pairs.
        O.bDifferential = (O.StartStop & ADCCmd_SingleEnded) == 0;
        if (O.bDifferential != 0) {
          // Four channel pairs, pair p addressed as channel 2p: a fifth pair has no address.
          if (O.hCh >= ADCChCt / 2) {
            O.Status = ERROR_INVALID_INDEX;
            return;
          }
          O.hCh *= 2;
        }
        // Only the channel field changes; the mode, range and other bits read stay as they were.
        O.StartStop = (O.StartStop & ~ADCCmd_ChannelMask) | O.hCh << ADCCmd_ChannelShift;
        O.Status = WriteStartStop(O.iBoard, O.iSequencer, O.StartStop);
      });
}

uint32_t TARNOK_CDECL ADC_SetDifferential(uint64_t iBoard, uint32_t bDifferential) noexcept {
  TSetDifferentialOp Op;
  Op.iBoard = iBoard;
  Op.bDifferential = bDifferential;
  return GuardedAllOperation(
      Op, [](TSetDifferentialOp& O) -> uint32_t { return ValidateBoardIndex(O.iBoard); },
      [](TSetDifferentialOp& O) {
        // Both sequencers are checked before either is written, so one busy sequencer leaves both
        // modes unchanged.
        if (SequencerBusy(O.iBoard, siFirst) || SequencerBusy(O.iBoard, siSecond)) {
          O.Status = ERROR_BUSY;
          return;
        }
        O.Status = ERROR_SUCCESS;
        // Sequencer 1 is set even when sequencer 0 failed; the first failure is reported.
        for (uint32_t s : {siFirst, siSecond}) {
          const uint32_t Result = SetSequencerDifferential(O, s);
          if (O.Status == ERROR_SUCCESS) O.Status = Result;
        }
      });
}

}  // extern "C"
