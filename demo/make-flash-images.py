#!/usr/bin/env python3
"""Writes the demo cards' flash images (64 KB each) into the folder given, or beside this file.

Each image is recognisable in the flash writer: the area it manages (0x0000-0x7FFF) starts
with a text naming the card, then a calibration table of one 16-bit gain and offset word
per channel, erased bytes, and the counting bytes 00..FF at 0x7F00; the upper half, which
the erase keeps, starts with a factory text and holds the card's ID over and over.
"""
import pathlib
import struct
import sys

CARDS = {0x8258: "Sorrel-K AI16-8A", 0xC0E8: "Sorrel-K AIO16-16F", 0xCE50: "Sorrel-T AIO16-8D"}
FLASH_SIZE = 0x10000
AREA_SIZE = 0x8000


def image(device_id: int, name: str) -> bytes:
    flash = bytearray(b"\xff" * FLASH_SIZE)

    def put(offset: int, data: bytes) -> None:
        flash[offset:offset + len(data)] = data

    put(0x0000, f"QUILLET DEMO {device_id:04X} {name}\n".encode("ascii").ljust(0x40, b"\0"))
    table = b"".join(struct.pack("<HH", 0x8000 + 17 * ch + (device_id & 0xFF), 0x0100 + ch)
                     for ch in range(16))
    put(0x0040, table)
    put(0x7F00, bytes(range(256)))
    put(AREA_SIZE, f"FACTORY DATA {device_id:04X} - KEPT BY THE ERASE\n".encode("ascii"))
    put(AREA_SIZE + 0x100, struct.pack(">H", device_id) * ((FLASH_SIZE - AREA_SIZE - 0x100) // 2))
    return bytes(flash)


def main() -> int:
    folder = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent)
    for device_id, name in CARDS.items():
        (folder / f"flash-{device_id:04X}.bin").write_bytes(image(device_id, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
