// The system clock's local time: the offset it keeps between look-ups follows every change of offset.
#include "Clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

// Puts a time zone in force for one test and gives the previous one back.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) Previous = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        if (Previous)
            ::setenv("TZ", Previous->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    std::optional<std::string> Previous;
};

// The local date-time of a moment as the C library gives it, asked afresh.
TDateTime Expected(double unixSeconds) {
    std::time_t t = static_cast<std::time_t>(std::floor(unixSeconds));
    std::tm local{};
    ::localtime_r(&t, &local);
    return (unixSeconds + static_cast<double>(local.tm_gmtoff)) / 86400.0 + 25569.0;
}

struct Change {
    const char* Name;
    const char* Zone;
    double At;  // the moment of the change, UTC seconds since 1970
};

// Walks each second across a change, forwards and then backwards, so that an offset kept from the
// minute before or after would show.
TEST(SystemClockTest, LocalTimeFollowsEveryChangeOfOffset) {
    const Change changes[] = {
        {"summer time begins", "CET-1CEST,M3.5.0,M10.5.0/3", 1490490000.0},  // 26.03.2017 01:00 UTC
        {"summer time ends", "CET-1CEST,M3.5.0,M10.5.0/3", 1509238800.0},    // 29.10.2017 01:00 UTC
        {"change inside a minute", "CET-1CEST,M3.5.0/2:00:30,M10.5.0/3", 1490490030.0},
        {"southern summer time ends", "NZST-12NZDT,M9.5.0,M4.1.0/3", 1491055200.0},  // 02.04.2017 14:00 UTC
    };
    SetClock(nullptr);
    for (const Change& c : changes) {
        SCOPED_TRACE(c.Name);
        ZoneGuard zone(c.Zone);
        ASSERT_NE(Expected(c.At - 1) - Expected(c.At), 1.0 / 86400.0) << "no change of offset at this moment";
        for (int s = -150; s <= 150; ++s) {
            const double t = c.At + s + 0.25;
            ASSERT_DOUBLE_EQ(UnixToDateTime(t), Expected(t)) << "second " << s;
        }
        for (int s = 150; s >= -150; --s) {
            const double t = c.At + s + 0.75;
            ASSERT_DOUBLE_EQ(UnixToDateTime(t), Expected(t)) << "second " << s;
        }
        // Far jumps, as after a clock set by hand, land on the right side as well.
        for (double t : {c.At - 86400.0 * 180, c.At + 30, c.At - 30, c.At + 86400.0 * 180})
            ASSERT_DOUBLE_EQ(UnixToDateTime(t), Expected(t)) << std::fixed << t;
    }
}

TEST(SystemClockTest, NowAndDateTimeToUnixAgreeWithTheCLibrary) {
    SetClock(nullptr);
    ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const double before = static_cast<double>(std::time(nullptr));
    const TDateTime now = Now();
    // time() reads the coarse clock, which may trail the one Now() reads by a tick: at a second's turn
    // it still says the old second after Now() has seen the new one.
    const double after = static_cast<double>(std::time(nullptr)) + 2;
    EXPECT_GE(now, Expected(before));
    EXPECT_LE(now, Expected(after));
    const double summer = 1500000000.5;  // 14.07.2017, an hour more than in winter
    EXPECT_NEAR(DateTimeToUnix(UnixToDateTime(summer)), summer, 1e-4);
}

}  // namespace
