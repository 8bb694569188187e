// A small writer of rich text (RTF): coloured runs of text into a document or a file.
#pragma once

#include <string>
#include <vector>

#include "MString.h"
#include "SysTypes.h"

/// A piece of text in one colour; line breaks inside it become paragraph ends.
struct RtfRun {
    TColor color = 0;
    MString text;
};

/// The document's font: its name and its size in half-points.
struct RtfFont {
    std::string name = "Tahoma";
    int halfPoints = 16;  // 8 points: the journal view's 11 pixels at 96 dpi
};

/// The whole RTF document for the runs: a colour table of the colours used, one colour switch per
/// change of colour, CR LF / CR / LF as \par, TAB as \tab, other characters below 0x20 as \'hh, and
/// everything beyond ASCII as \uN? (Cyrillic included). The result is 7-bit ASCII. Any thread.
std::string RtfDocument(const std::vector<RtfRun>& runs, const RtfFont& font = {});

/// Writes RtfDocument(runs) to the file at path (UTF-8 file name), creating or overwriting it.
/// Raises Exception with the reason when the file cannot be written. Any thread.
void WriteRtfFile(const MString& path, const std::vector<RtfRun>& runs, const RtfFont& font = {});
