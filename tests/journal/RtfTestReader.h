// Reads back the small RTF subset the archive writer produces, to check documents by their content.
#pragma once

#include <string>
#include <vector>

#include "RichText.h"

/// The text of an RTF document as runs, one per change of colour; paragraph ends come back as
/// CR LF. Raises std::runtime_error on anything it does not understand or on unbalanced braces.
std::vector<RtfRun> ReadRtfRuns(const std::string& rtf);

/// The same runs with every line break written as CR LF, empty runs dropped and neighbours of one
/// colour joined: what a document made of `runs` should read back as.
std::vector<RtfRun> NormalRuns(const std::vector<RtfRun>& runs);
