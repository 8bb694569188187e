// The clock: system or injected, and the registry of threads waiting for a moment of it.
#include "Clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>

namespace {

class SystemClock : public IClock {
public:
    double UnixSeconds() override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    std::int64_t LocalOffset(double unixSeconds) override {
        std::time_t t = static_cast<std::time_t>(unixSeconds);
        std::tm local{};
        ::localtime_r(&t, &local);
        return local.tm_gmtoff;
    }
};

SystemClock TheSystemClock;
std::atomic<IClock*> Current{&TheSystemClock};

std::mutex WaitersLock;
std::set<platform::WakeEvent*>& Waiters() {
    static std::set<platform::WakeEvent*> set;
    return set;
}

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

std::uint32_t time32() {
    double s = Current.load()->UnixSeconds();
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(s));
}

void RegisterClockWaiter(platform::WakeEvent* event) {
    std::lock_guard<std::mutex> lock(WaitersLock);
    Waiters().insert(event);
}

void UnregisterClockWaiter(platform::WakeEvent* event) {
    std::lock_guard<std::mutex> lock(WaitersLock);
    Waiters().erase(event);
}

void NotifyClockChanged() {
    std::lock_guard<std::mutex> lock(WaitersLock);
    for (auto* e : Waiters()) e->Signal();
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
