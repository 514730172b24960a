// The card's flash controller as seen through its register window: shared by the flash
// writer, which drives it, and by the simulated card, which serves it. Every register is
// accessed as one 32-bit word.
#pragma once

#include <cstdint>

// Written: bits 0-23 flash address, bits 24-30 zero, bit 31 the write strobe.
// Strobe clear: select the address for a read of `FlashDataOffset`.
// Strobe set: program the byte last written to `FlashDataOffset` at that address.
inline constexpr uint32_t FlashAddressOffset = 0x70;
inline constexpr uint32_t FlashAddressBits = 0x00FFFFFFu;
inline constexpr uint32_t FlashWriteStrobe = 0x80000000u;
// Written: bits 0-7 the byte to program. Read: bits 0-7 the byte at the selected address.
inline constexpr uint32_t FlashDataOffset = 0x74;
// Written: the two erase command words, in order.
inline constexpr uint32_t FlashEraseOffset = 0x78;

// First erase command word; bits 0-15 carry the card's 16-bit device ID when it is sent.
inline constexpr uint32_t FlashEraseWord1 = 0xEA5E0000u;
// Second erase command word, sent unchanged right after the first.
inline constexpr uint32_t FlashEraseWord2 = 0x0E5AF1A5u;
