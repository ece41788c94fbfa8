"""A 360 KB FAT12 floppy image for DOSBox's imgmount: made empty, and its root folder read back (names,
sizes, DOS dates). DOSBox does not limit what a program writes to a mounted host folder (-freesize only
changes what DOS reports as free), so a disk that really fills needs an image."""
import struct

SECTOR = 512
SECTORS = 720
RESERVED, FATS, FAT_SECTORS, ROOT_ENTRIES = 1, 2, 2, 112
ROOT_START = (RESERVED + FATS * FAT_SECTORS) * SECTOR
MEDIA = 0xFD


def make(path):
    image = bytearray(SECTORS * SECTOR)
    boot = struct.pack("<3s8sHBHBHHBHHHLL", b"\xeb\x3c\x90", b"ZELKTEST", SECTOR, 2, RESERVED, FATS, ROOT_ENTRIES,
                       SECTORS, MEDIA, FAT_SECTORS, 9, 2, 0, 0)
    image[0:len(boot)] = boot
    image[510:512] = b"\x55\xaa"
    for n in range(FATS):
        start = (RESERVED + n * FAT_SECTORS) * SECTOR
        image[start:start + 3] = bytes([MEDIA, 0xFF, 0xFF])
    with open(path, "wb") as f:
        f.write(image)


def files(path):
    """{name: (size, date, time)} of the files in the root folder, dates and times as DOS keeps them."""
    with open(path, "rb") as f:
        image = f.read()
    found = {}
    for n in range(ROOT_ENTRIES):
        entry = image[ROOT_START + 32 * n:ROOT_START + 32 * (n + 1)]
        if entry[0] == 0:
            break
        if entry[0] == 0xE5 or entry[11] & 0x18:  # deleted, a volume label or a folder
            continue
        name = entry[0:8].decode("latin-1").rstrip()
        extension = entry[8:11].decode("latin-1").rstrip()
        time, date, _, size = struct.unpack("<HHHL", entry[22:32])
        found[name + ("." + extension if extension else "")] = (size, date, time)
    return found


def dos_time(seconds):
    """A Unix time (UTC) as DOS's date and time words."""
    import datetime
    t = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return ((t.year - 1980) << 9 | t.month << 5 | t.day, t.hour << 11 | t.minute << 5 | t.second // 2)
