// Replays the inputs a fuzz target keeps (its regressions and seeds) through the target's entry point.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace testsupport {

/// Hands bytes to the fuzz target linked into this test; a breach of its property aborts the process.
void ReplayFuzzInput(const std::string& bytes);

/// Replays every regular file under root (recursively), each under a SCOPED_TRACE of its path; returns
/// how many were replayed. A missing folder is a test failure and counts nothing.
int ReplayFuzzFolder(const std::filesystem::path& root);

}  // namespace testsupport
