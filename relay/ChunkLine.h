// The journal line of one relayed chunk: receiving socket, sending socket, the bytes as text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "MString.h"
#include "RuleOptions.h"

/// How many bytes of a chunk its line shows; the rest is summed up by a short marker.
constexpr std::size_t ChunkLineShown = 4096;

/// from + "->" + to + ": " + the bytes, as two upper-case hex digits each (asHex) or as characters in the
/// rule's text encoding: in Windows-1251 the character each byte stands for, taken by itself, byte 0 as
/// U+0000 and control bytes as their control characters; in UTF-8 each valid sequence's character, and a
/// byte that is not part of one as "\xNN". Each chunk is decoded by itself. The window's journal shows
/// byte 0 as nothing and line breaks as line ends; what goes to a terminal or a log shows every control
/// as its picture or escape (VisibleText), so no byte vanishes there and none acts. A chunk longer than
/// ChunkLineShown shows its first ChunkLineShown bytes and " … (ещё N байт не показано)".
MString ChunkLine(const MString& from, const MString& to, const std::uint8_t* data, std::size_t n, bool asHex,
                  TextEncoding text = TextEncoding::Cp1251);
/// The size in bytes of the text ChunkLine would give, estimated without building it (one character a
/// byte as characters).
std::size_t ChunkLineBytes(const MString& from, const MString& to, std::size_t n, bool asHex);
