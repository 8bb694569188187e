// The journal line of one relayed chunk: receiving socket, sending socket, the bytes as text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "MString.h"

/// How many bytes of a chunk its line shows; the rest is summed up by a short marker.
constexpr std::size_t ChunkLineShown = 4096;

/// from + "->" + to + ": " + the bytes, as two upper-case hex digits each (asHex) or as the
/// characters of the 8-bit code page, byte 0 adding nothing. A chunk longer than ChunkLineShown
/// shows its first ChunkLineShown bytes and " … (ещё N байт не показано)".
MString ChunkLine(const MString& from, const MString& to, const std::uint8_t* data, std::size_t n, bool asHex);
/// The size in bytes of the text ChunkLine would give, estimated without building it.
std::size_t ChunkLineBytes(const MString& from, const MString& to, std::size_t n, bool asHex);
