/*
 * Decompresses gzip and zlib data with bounded memory and reports damage instead of trusting
 * promised sizes. GzipReader streams a file: skip, readInto and checkTail all go through read,
 * which keeps unread input and the ended and corrupt flags between calls, so they continue where
 * the last one stopped. inflateExactly works on a block in memory and accepts only a stream that
 * gives exactly the expected number of bytes.
 */
#include "Inflate.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <zlib.h>

bool isGzipFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char magic[2] = {0, 0};
    const size_t got = std::fread(magic, 1, 2, f);
    std::fclose(f);
    return got == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

struct GzipReader::State {
    z_stream z{};
    // Set only after inflateInit2 succeeds, so the destructor never ends a stream that was not set
    // up.
    bool initialised = false;
    unsigned char input[1 << 16];
};

GzipReader::GzipReader(const std::string& path) : state_(std::make_unique<State>()) {
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) return;
    // 16 + 15: a gzip wrapper with the largest window.
    if (inflateInit2(&state_->z, 16 + 15) != Z_OK) {
        // A null file_ marks the reader as unusable; read then returns 0.
        std::fclose(file_);
        file_ = nullptr;
        return;
    }
    state_->initialised = true;
}

GzipReader::~GzipReader() {
    if (state_ && state_->initialised) inflateEnd(&state_->z);
    if (file_) std::fclose(file_);
}

// Returns fewer than n bytes only at the end of the data or on damage; corrupt_ tells the two
// apart. Bytes decoded before the damage are still delivered and counted.
size_t GzipReader::read(unsigned char* dst, size_t n) {
    if (!file_ || corrupt_ || ended_ || n == 0) return 0;
    z_stream& z = state_->z;
    size_t done = 0;
    while (done < n) {
        if (z.avail_in == 0) {
            z.next_in = state_->input;
            z.avail_in = uInt(std::fread(state_->input, 1, sizeof state_->input, file_));
            if (z.avail_in == 0) {
                // The file ended inside a member: truncated.
                corrupt_ = true;
                break;
            }
        }
        // zlib counts in uInt, so a larger request is served in several rounds.
        const size_t want = std::min<size_t>(n - done, std::numeric_limits<uInt>::max());
        z.next_out = dst + done;
        z.avail_out = uInt(want);
        const int rc = inflate(&z, Z_NO_FLUSH);
        done += want - z.avail_out;
        if (rc == Z_STREAM_END) {
            // Another member may follow (as concatenating gzip files or bgzip makes them);
            // anything else after the last member is ignored, as gzip does.
            if (z.avail_in == 0) {
                z.next_in = state_->input;
                z.avail_in = uInt(std::fread(state_->input, 1, sizeof state_->input, file_));
            }
            // inflateReset readies the same stream for the next member, whose output follows on
            // directly in `dst`.
            if (z.avail_in >= 2 && z.next_in[0] == 0x1f && z.next_in[1] == 0x8b && inflateReset(&z) == Z_OK) continue;
            ended_ = true;
            break;
        }
        // Z_BUF_ERROR only means no progress was possible this time; the loop goes on and refills
        // the input if it is empty.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            corrupt_ = true;
            break;
        }
    }
    return done;
}

// Compressed data cannot be jumped over, so the bytes are decoded into a scratch buffer and
// dropped.
bool GzipReader::skip(uint64_t n) {
    unsigned char scratch[1 << 14];
    while (n > 0) {
        const size_t want = size_t(std::min<uint64_t>(n, sizeof scratch));
        const size_t got = read(scratch, want);
        n -= got;
        if (got < want) return false;
    }
    return true;
}

// Appends to `out`, growing it by steps of 1, 2, 4 MB and so on up to 256 MB. A huge n from a
// header therefore costs memory only as data really arrive.
size_t GzipReader::readInto(std::vector<unsigned char>& out, size_t n) {
    const size_t start = out.size();
    size_t done = 0;
    size_t step = 1 << 20;
    while (done < n) {
        const size_t want = std::min(step, n - done);
        out.resize(start + done + want);
        const size_t got = read(out.data() + start + done, want);
        done += got;
        if (got < want) break;
        step = std::min<size_t>(step * 2, size_t(1) << 28);
    }
    // Cuts off the part of the last step that was not filled.
    out.resize(start + done);
    return done;
}

// read stops once its caller has enough bytes, possibly before the trailer with the checksum.
// Decoding on lets zlib check it. The result is also true when `limit` runs out before the end is
// reached.
bool GzipReader::checkTail(size_t limit) {
    unsigned char scratch[1 << 14];
    while (!ended_ && !corrupt_ && limit > 0) {
        const size_t want = std::min(limit, sizeof scratch);
        limit -= read(scratch, want);
    }
    return !corrupt_;
}

InflateResult inflateExactly(const unsigned char* src, size_t srcBytes, size_t expected,
                             std::vector<unsigned char>& out, size_t* inflated) {
    out.clear();
    z_stream z{};
    // 32 + 15: zlib or gzip, by the stream's own header.
    if (inflateInit2(&z, 32 + 15) != Z_OK) return InflateResult::Corrupt;
    z.next_in = const_cast<unsigned char*>(src);
    InflateResult result = InflateResult::Truncated;
    size_t done = 0;
    size_t consumed = 0;
    // The buffer grows with the output, from a size the compressed input could plausibly fill.
    size_t capacity = std::min(expected, std::max<size_t>(size_t(1) << 16, srcBytes * 4));
    unsigned char spare = 0;
    for (;;) {
        if (z.avail_in == 0 && consumed < srcBytes) {
            const size_t chunk = std::min<size_t>(srcBytes - consumed, std::numeric_limits<uInt>::max());
            z.next_in = const_cast<unsigned char*>(src + consumed);
            z.avail_in = uInt(chunk);
            consumed += chunk;
        }
        // With 100000 input bytes and 1000000 expected, the buffer grows from 400000 to 800000 and
        // then 1000000, never past `expected`.
        if (done == out.size() && done < expected) out.resize(std::min(expected, std::max(capacity, done * 2)));
        // Once `expected` bytes are out, one byte more shows whether the stream goes on.
        const bool full = done == expected;
        unsigned char* target = full ? &spare : out.data() + done;
        // The spare byte gives inflate room to go on to the stream's end and its checksum without
        // writing past `out`.
        const size_t room = full ? 1 : std::min<size_t>(out.size() - done, std::numeric_limits<uInt>::max());
        z.next_out = target;
        z.avail_out = uInt(room);
        const int rc = inflate(&z, Z_NO_FLUSH);
        const size_t produced = room - z.avail_out;
        if (full && produced > 0) { result = InflateResult::TooLong; break; }
        done += produced;
        if (rc == Z_STREAM_END) {
            result = done == expected ? InflateResult::Ok : InflateResult::TooShort;
            break;
        }
        // All input is used and inflate still wants more, so the stream was cut off.
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && consumed == srcBytes) { result = InflateResult::Truncated; break; }
        if (rc != Z_OK && rc != Z_BUF_ERROR) { result = InflateResult::Corrupt; break; }
    }
    inflateEnd(&z);
    if (inflated) *inflated = done;
    // `out` holds data only on Ok, while `inflated` reports how many bytes came out before a
    // failure.
    out.resize(result == InflateResult::Ok ? expected : 0);
    if (result != InflateResult::Ok) out.shrink_to_fit();
    return result;
}
