#pragma once
// zlib decompression for the readers: a gzip file read as a stream (a .nii.gz is read up to the
// bytes its header needs, never further), and a zlib or gzip block inflated into a buffer whose
// size the caller has already checked. Nothing here allocates by what the compressed data claim.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// True when the file starts with the gzip magic bytes 1f 8b.
bool isGzipFile(const std::string& path);

// Reads the decompressed bytes of a gzip file (concatenated members included) front to back.
class GzipReader {
public:
    explicit GzipReader(const std::string& path);
    ~GzipReader();
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    bool isOpen() const { return file_ != nullptr; }
    // Fills up to `n` bytes and returns how many it wrote: fewer when the stream ends or is
    // damaged (then corrupt() tells which).
    size_t read(unsigned char* dst, size_t n);
    // Discards `n` bytes; false when the stream ends or fails first.
    bool skip(uint64_t n);
    // Appends up to `n` bytes to `out`, growing it as the data arrive, so a stream that ends
    // early costs only what it held. Returns the number appended.
    size_t readInto(std::vector<unsigned char>& out, size_t n);
    // Reads on for at most `limit` bytes to reach the end of the stream and its checksum;
    // false when the data turn out corrupt or truncated there. A stream still going after
    // `limit` bytes is not an error: it may hold more volumes than are read.
    bool checkTail(size_t limit);
    // True once the stream was found damaged or cut short (a file ending inside a member).
    bool corrupt() const { return corrupt_; }
    bool ended() const { return ended_; }

private:
    struct State;
    std::FILE* file_ = nullptr;
    std::unique_ptr<State> state_;
    bool corrupt_ = false;
    bool ended_ = false;
};

enum class InflateResult { Ok, Corrupt, Truncated, TooShort, TooLong };

// Inflates a zlib or gzip stream (told apart by its first bytes) from `src` into exactly
// `expected` bytes of `out`. TooShort when the stream ends, whole, before that many bytes
// (then `inflated`, when given, holds how many it gave); Truncated when the input runs out
// inside the stream; TooLong when it would give more; Corrupt when zlib finds the data invalid.
// `out` is sized to `expected` only after the first bytes inflate, so a stream that is
// damaged from the start allocates nothing.
InflateResult inflateExactly(const unsigned char* src, size_t srcBytes, size_t expected,
                             std::vector<unsigned char>& out, size_t* inflated = nullptr);
