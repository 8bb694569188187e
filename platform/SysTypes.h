// Value types the whole system shares: colours and date-times.
#pragma once

#include <cstdint>

/// A colour, 0x00BBGGRR: the low byte is red. Black is 0, red is 255.
using TColor = std::uint32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clNavy = 0x800000;
constexpr TColor clBlue = 0xFF0000;

/// Days since 30 December 1899, local time; the fraction is the time of day. 0 means never.
using TDateTime = double;
