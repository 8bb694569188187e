// The clock: local date-time (Now) and whole seconds since 1970 (time32), injectable for tests.
#pragma once

#include <cstdint>

#include "SysTypes.h"

/// A source of time. The default is the system clock; tests install a FakeClock.
class IClock {
public:
    virtual ~IClock() = default;
    /// Seconds since 1970 (UTC), with a fraction.
    virtual double UnixSeconds() = 0;
    /// Offset of local time from UTC, in seconds, at the given moment.
    virtual std::int64_t LocalOffset(double unixSeconds) = 0;
};

/// Installs a clock (null restores the system clock). Not owned. Call while no worker reads the clock.
void SetClock(IClock* clock);

/// Current local date-time as days since 30 December 1899.
TDateTime Now();
/// Current time as seconds since 1970 (UTC), with a fraction: one reading of the clock that Now and
/// time32 also read (UnixToDateTime turns it into Now's value).
double UnixNow();
/// The C library's time as an unsigned 32-bit count of seconds since 1970.
std::uint32_t time32();

/// Milliseconds of the steady clock, which never jumps (not the installed clock): for time limits.
std::int64_t SteadyMs();

/// Converts seconds since 1970 to a local TDateTime, and back, with the current clock's offset.
TDateTime UnixToDateTime(double unixSeconds);
double DateTimeToUnix(TDateTime value);

/// Told when the installed clock jumps (a FakeClock moved, another clock installed), so that whoever
/// waits for a moment of that clock looks at the time again.
class IClockListener {
public:
    virtual ~IClockListener() = default;
    /// On the thread that moved the clock; must not wait, nor register or unregister a listener.
    virtual void ClockChanged() = 0;
};
/// Lists a listener; Unregister returns only once no call of it is under way. Any thread.
void RegisterClockListener(IClockListener* listener);
void UnregisterClockListener(IClockListener* listener);
/// Tells every listener (the clocks call it themselves when they move).
void NotifyClockChanged();

/// A clock that stands still until moved; local time is UTC plus a fixed offset.
class FakeClock : public IClock {
public:
    explicit FakeClock(double unixSeconds = 1486458303.0, std::int64_t offsetSeconds = 0);
    double UnixSeconds() override;
    std::int64_t LocalOffset(double unixSeconds) override;
    /// Moves the clock and wakes every registered waiter.
    void Advance(double seconds);
    void SetUnix(double unixSeconds);
    /// Sets the clock so that Now() returns the given local date-time.
    void SetLocal(TDateTime value);

private:
    double Unix;
    std::int64_t Offset;
};
