"""Reads a Carvell autosave from outside, from its layout alone (core/Autosave.h and
core/AutosaveJournal.h), with zlib and numpy: version 3, the journal, replayed to its last whole
commit. An independent reader for the end-to-end tests."""
import struct
import zlib

import numpy as np

MAGIC = b"CARVELL-AUTOSAVE"
EDGE = 16


def header(data):
    """(version, path, dims (x, y, z), end of the header)."""
    assert data[:16] == MAGIC, "an autosave"
    version, path_bytes = struct.unpack_from("<II", data, 16)
    dims = struct.unpack_from("<iii", data, 40)
    end = 84 + path_bytes + 4
    path = data[84:84 + path_bytes].decode()
    assert zlib.crc32(data[:84 + path_bytes]) == struct.unpack_from("<I", data, 84 + path_bytes)[0], "header checksum"
    return version, path, dims, end


def replay(data):
    """The journal's state at its last whole commit: (commits, savedAt, table, blocks) with
    table a list of (id, value, name, colour) and blocks {(id, block): float32[16,16,16] (z, y, x)}."""
    version, _, dims, at = header(data)
    assert version == 3, f"a journal, not version {version}"
    grid = [(d + EDGE - 1) // EDGE for d in dims]
    count = grid[0] * grid[1] * grid[2]
    table, blocks, commits, saved_at = None, {}, 0, None
    start, pending_table, pending = at, None, {}
    while at < len(data):
        kind = data[at:at + 1]
        at += 1
        try:
            if kind == b"T":
                (rows,) = struct.unpack_from("<I", data, at)
                at += 4
                pending_table = []
                for _ in range(rows):
                    ident, value, r, g, b, _visible, _locked, name_bytes = struct.unpack_from("<IHBBBBBI", data, at)
                    at += 15
                    name = data[at:at + name_bytes].decode()
                    at += name_bytes
                    (prop_bytes,) = struct.unpack_from("<I", data, at)
                    at += 4 + prop_bytes
                    pending_table.append((ident, value, name, (r, g, b)))
            elif kind == b"B":
                ident, block, enc, length = struct.unpack_from("<IqBI", data, at)
                at += 17
                payload = data[at:at + length]
                if len(payload) != length or not 0 <= block < count:
                    break
                at += length
                if enc == 0:
                    values = None
                elif enc == 1:
                    values = np.full((EDGE, EDGE, EDGE), struct.unpack("<f", payload)[0], dtype="<f4")
                else:
                    values = np.frombuffer(zlib.decompress(payload), dtype="<f4").reshape(EDGE, EDGE, EDGE)
                pending[(ident, block)] = values
            elif kind == b"C":
                when, crc = struct.unpack_from("<qI", data, at)
                if zlib.crc32(data[start:at + 8]) != crc or pending_table is None:
                    break
                at += 12
                table, saved_at, commits = pending_table, when, commits + 1
                blocks.update(pending)
                start, pending_table, pending = at, None, {}
            else:
                break
        except (struct.error, zlib.error):
            break
    return commits, saved_at, table, {k: v for k, v in blocks.items() if v is not None}, dims


def soft_values(data):
    """Per table row, the label's soft values as an array [z, y, x] over the grid, and the table."""
    commits, _, table, blocks, dims = replay(data)
    assert commits > 0, "at least one whole commit"
    nx, ny, nz = dims
    gx, gy = (nx + EDGE - 1) // EDGE, (ny + EDGE - 1) // EDGE
    out = []
    for ident, _, _, _ in table:
        full = np.zeros(((nz + EDGE - 1) // EDGE * EDGE, (ny + EDGE - 1) // EDGE * EDGE, gx * EDGE), dtype="<f4")
        for (i, b), v in blocks.items():
            if i != ident:
                continue
            bx, by, bz = b % gx, (b // gx) % gy, b // (gx * gy)
            full[bz * EDGE:(bz + 1) * EDGE, by * EDGE:(by + 1) * EDGE, bx * EDGE:(bx + 1) * EDGE] = v
        out.append(full[:nz, :ny, :nx])
    return table, np.array(out)
