#!/usr/bin/env python3
"""Crash states from a log of a guest disk's writes and flushes (qemu's blklogwrites format).

  replay_log.py flushes LOG            prints the index of every flush entry, one per line
  replay_log.py build LOG IMAGE K HALF SEED
                                       applies to IMAGE (a copy of the disk as it was when
                                       the log began) every write up to entry K; with HALF,
                                       also each write between entry K and the next flush
                                       with probability one half, as a disk whose cache had
                                       put some of them down may leave them
"""
import random
import struct
import sys

MAGIC = 0x6A736677736872
FLUSH, FUA, DISCARD = 1, 2, 4
DEVICE_SECTOR = 512


def entries(path):
    """The log's entries: (flags, byte offset on the disk, data offset in the log, length)."""
    with open(path, "rb") as log:
        data = log.read()
    magic, _version, _count, sector_size = struct.unpack_from("<QQQI", data, 0)
    if magic != MAGIC:
        sys.exit(f"{path}: not a write log")
    position = sector_size
    found = []
    while position + 32 <= len(data):
        sector, sectors, flags, _ = struct.unpack_from("<QQQQ", data, position)
        if flags & ~0x1F:
            break
        length = 0 if flags & DISCARD else sectors * DEVICE_SECTOR
        start = position + sector_size
        if start + length > len(data):
            break  # the guest was killed while this entry was written
        found.append((flags, sector * DEVICE_SECTOR, start, length))
        position = start + -(-length // sector_size) * sector_size
    return data, found


def main():
    if sys.argv[1] == "flushes":
        _, found = entries(sys.argv[2])
        for index, (flags, *_rest) in enumerate(found):
            if flags & FLUSH:
                print(index)
        return
    _, path, image, upto, half, seed = sys.argv[1:]
    upto, half = int(upto), half == "1"
    data, found = entries(path)
    chance = random.Random(int(seed))
    nxt = next((i for i in range(upto + 1, len(found)) if found[i][0] & FLUSH), len(found))
    with open(image, "r+b") as disk:
        for index, (flags, offset, start, length) in enumerate(found[:nxt]):
            if index > upto and not (half and chance.random() < 0.5):
                continue
            if length:
                disk.seek(offset)
                disk.write(data[start:start + length])


if __name__ == "__main__":
    main()
