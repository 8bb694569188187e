// The clock: system or injected, and the registry of threads waiting for a moment of it.
#include "Clock.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <set>

#include "Locks.h"

namespace {

std::int64_t OffsetAt(std::int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    return local.tm_gmtoff;
}

class SystemClock : public IClock {
public:
    double UnixSeconds() override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    // Every relayed chunk asks for the time, and localtime_r takes the C library's time-zone lock, so
    // the offset is kept for the whole minute it was found in. A minute with the same offset at its
    // first and its last second holds no change of offset (changes come at whole minutes and never
    // twice in one); a minute with a change is looked up second by second.
    std::int64_t LocalOffset(double unixSeconds) override {
        const double floored = std::floor(unixSeconds);
        if (!(floored > -CachedRange && floored < CachedRange))
            return OffsetAt(static_cast<std::int64_t>(floored));  // far outside any real clock; also NaN
        const auto second = static_cast<std::int64_t>(floored);
        const std::int64_t minute = second >= 0 ? second / 60 : -((-second + 59) / 60);
        const std::uint64_t cached = Cache.load(std::memory_order_relaxed);
        if (cached != Empty && MinuteOf(cached) == minute) return OffsetOf(cached);
        const std::int64_t first = OffsetAt(minute * 60);
        const std::int64_t last = OffsetAt(minute * 60 + 59);
        if (first != last || first <= -OffsetBias || first >= OffsetBias) return OffsetAt(second);
        Cache.store(Pack(minute, first), std::memory_order_relaxed);
        return first;
    }

private:
    // One word holds the minute and its offset, so that readers on any thread see a matching pair.
    static constexpr std::int64_t OffsetBias = 1 << 20;  // offsets are within a day: well inside 2^20 s
    static constexpr double CachedRange = 1e14;           // seconds; their minutes fit in 41 bits
    static constexpr std::uint64_t Empty = ~std::uint64_t{0};
    static std::uint64_t Pack(std::int64_t minute, std::int64_t offset) {
        return (static_cast<std::uint64_t>(minute) << 21) | static_cast<std::uint64_t>(offset + OffsetBias);
    }
    static std::int64_t MinuteOf(std::uint64_t packed) { return static_cast<std::int64_t>(packed) >> 21; }
    static std::int64_t OffsetOf(std::uint64_t packed) {
        return static_cast<std::int64_t>(packed & ((std::uint64_t{1} << 21) - 1)) - OffsetBias;
    }

    std::atomic<std::uint64_t> Cache{Empty};
};

SystemClock TheSystemClock;
std::atomic<IClock*> Current{&TheSystemClock};

// The listeners of the installed clock's jumps. A leaf lock but for what the listeners take when told
// (a loop's task queue).
MMutex ListenersLock;
std::set<IClockListener*> Listeners GUARDED_BY(ListenersLock);

constexpr double SecondsPerDay = 86400.0;
constexpr double UnixEpochAsDateTime = 25569.0;  // 1 January 1970 in days since 30 December 1899

}  // namespace

void SetClock(IClock* clock) {
    Current.store(clock ? clock : &TheSystemClock);
    NotifyClockChanged();
}

TDateTime UnixToDateTime(double unixSeconds) {
    IClock* c = Current.load();
    double local = unixSeconds + static_cast<double>(c->LocalOffset(unixSeconds));
    return local / SecondsPerDay + UnixEpochAsDateTime;
}

double DateTimeToUnix(TDateTime value) {
    IClock* c = Current.load();
    double local = (value - UnixEpochAsDateTime) * SecondsPerDay;
    return local - static_cast<double>(c->LocalOffset(local));
}

TDateTime Now() { return UnixToDateTime(Current.load()->UnixSeconds()); }

double UnixNow() { return Current.load()->UnixSeconds(); }

std::uint32_t time32() {
    double s = Current.load()->UnixSeconds();
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(s));
}

std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RegisterClockListener(IClockListener* listener) {
    MMutexLock lock(ListenersLock);
    Listeners.insert(listener);
}

void UnregisterClockListener(IClockListener* listener) {
    MMutexLock lock(ListenersLock);
    Listeners.erase(listener);
}

void NotifyClockChanged() {
    // Under the lock: a listener that unregisters waits until it has been told.
    MMutexLock lock(ListenersLock);
    for (IClockListener* listener : Listeners) listener->ClockChanged();
}

FakeClock::FakeClock(double unixSeconds, std::int64_t offsetSeconds) : Unix(unixSeconds), Offset(offsetSeconds) {}

double FakeClock::UnixSeconds() { return std::atomic_ref<double>(Unix).load(); }

std::int64_t FakeClock::LocalOffset(double) { return Offset; }

void FakeClock::Advance(double seconds) {
    std::atomic_ref<double> u(Unix);
    u.store(u.load() + seconds);
    NotifyClockChanged();
}

void FakeClock::SetUnix(double unixSeconds) {
    std::atomic_ref<double>(Unix).store(unixSeconds);
    NotifyClockChanged();
}

void FakeClock::SetLocal(TDateTime value) {
    double local = (value - UnixEpochAsDateTime) * SecondsPerDay;
    SetUnix(local - static_cast<double>(Offset));
}
