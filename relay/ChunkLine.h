// The journal line of one relayed chunk: receiving socket, sending socket, the bytes as text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "MString.h"
#include "RuleOptions.h"

/// How many bytes of a chunk its line shows; the rest is summed up by a short marker.
constexpr std::size_t ChunkLineShown = 4096;

/// from + "->" + to + ": " + the bytes, as two upper-case hex digits each (asHex) or as characters in the
/// rule's text encoding. As characters no byte vanishes and none reaches a screen as a control: a C0
/// control or DEL shows as its picture (NUL ␀, TAB ␉, CR ␍, LF ␊, ESC ␛, DEL ␡), a C1 control or a format
/// character (soft hyphen, bidi override) as "\uXXXX", and a byte that stands for no character (0x98 in
/// Windows-1251; in UTF-8 a byte that is not part of a valid sequence) as "\xNN". Each chunk is decoded by
/// itself. A chunk longer than ChunkLineShown shows its first ChunkLineShown bytes and
/// " … (ещё N байт не показано)".
MString ChunkLine(const MString& from, const MString& to, const std::uint8_t* data, std::size_t n, bool asHex,
                  TextEncoding text = TextEncoding::Cp1251);
/// The size in bytes of the text ChunkLine would give, estimated without building it (one character a
/// byte as characters).
std::size_t ChunkLineBytes(const MString& from, const MString& to, std::size_t n, bool asHex);
