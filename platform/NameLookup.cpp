// Host name look-up: numeric addresses parsed at once, names through getaddrinfo on the resolver's own
// threads.
#include "NameLookup.h"

#include <cstring>
#include <deque>
#include <memory>
#include <netdb.h>
#include <pthread.h>
#include <time.h>

#include "Exception.h"
#include "Locks.h"

namespace platform {

namespace {

std::vector<NetAddress> Collect(const addrinfo* list) {
    std::vector<NetAddress> out;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        // An address larger than the storage is left out, as copying it would write past the end
        // of Storage.
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        NetAddress a;
        std::memcpy(&a.Storage, ai->ai_addr, ai->ai_addrlen);
        a.Length = ai->ai_addrlen;
        out.push_back(a);
    }
    return out;
}

std::string Unbracketed(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

addrinfo StreamHints(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    return hints;
}

std::string LookupErrorText(const std::string& host, int error) {
    return "Could not resolve host \"" + host + "\": " + NameErrorText(error);
}

// getaddrinfo for a name, waiting as long as the name server takes: the failure's text, or "".
std::string Resolve(const std::string& hostText, std::uint16_t port, std::vector<NetAddress>& out) {
    const std::string host = Unbracketed(hostText);
    if (host.empty()) return "Host name is empty";
    const std::string service = std::to_string(port);
    const addrinfo hints = StreamHints(AI_NUMERICSERV);
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (error != 0) return LookupErrorText(host, error);
    out = Collect(found);
    ::freeaddrinfo(found);
    if (out.empty()) return LookupErrorText(host, EAI_NONAME);
    return std::string();
}

// The resolver: a fixed few threads taking look-ups from one queue. Made once and never freed; at the
// process's exit its threads are told to end and waited for briefly (one stuck with a silent name
// server is left to the exit).
class Resolver {
public:
    static constexpr std::size_t MaxThreads = 2;

    static Resolver& Get() {
        static Resolver* resolver = [] {
            auto* made = new Resolver;
            std::atexit([] { Get().Stop(); });
            return made;
        }();
        return *resolver;
    }

    void Add(std::string host, std::uint16_t port, std::function<void(LookupResult)> done) EXCLUDES(Lock) {
        MMutexLock lock(Lock);
        Queue.push_back(Job{std::move(host), port, std::move(done)});
        // A new thread when every one is busy, up to the bound.
        if (Idle == 0 && Threads.size() < MaxThreads) {
            pthread_t handle;
            if (::pthread_create(&handle, nullptr, &Resolver::Run, this) == 0) Threads.push_back(handle);
        }
        Changed.NotifyOne();
    }

    std::size_t ThreadCount() EXCLUDES(Lock) {
        MMutexLock lock(Lock);
        return Threads.size();
    }

private:
    struct Job {
        std::string Host;
        std::uint16_t Port;
        std::function<void(LookupResult)> Done;
    };

    static void* Run(void* self) {
        static_cast<Resolver*>(self)->Serve();
        return nullptr;
    }

    void Serve() EXCLUDES(Lock) {
        for (;;) {
            Job job;
            {
                MMutexLock lock(Lock);
                ++Idle;
                Changed.Wait(Lock, [this]() REQUIRES(Lock) { return Quit || !Queue.empty(); });
                --Idle;
                if (Quit) return;
                job = std::move(Queue.front());
                Queue.pop_front();
            }
            LookupResult result;
            result.Error = Resolve(job.Host, job.Port, result.Addresses);
            if (!result.Error.empty()) result.Addresses.clear();
            job.Done(std::move(result));
        }
    }

    void Stop() EXCLUDES(Lock) {
        std::vector<pthread_t> threads;
        {
            MMutexLock lock(Lock);
            Quit = true;
            threads.swap(Threads);
        }
        Changed.NotifyAll();
        for (pthread_t t : threads) {
            timespec until{};
            ::clock_gettime(CLOCK_REALTIME, &until);
            until.tv_nsec += 200 * 1000 * 1000;
            if (until.tv_nsec >= 1000 * 1000 * 1000) {
                until.tv_sec += 1;
                until.tv_nsec -= 1000 * 1000 * 1000;
            }
            ::pthread_timedjoin_np(t, nullptr, &until);
        }
    }

    MMutex Lock;
    MCondition Changed;
    std::deque<Job> Queue GUARDED_BY(Lock);
    std::vector<pthread_t> Threads GUARDED_BY(Lock);
    std::size_t Idle GUARDED_BY(Lock) = 0;
    bool Quit GUARDED_BY(Lock) = false;
};

}  // namespace

bool NumericHost(const std::string& hostText, std::uint16_t port, std::vector<NetAddress>& out) {
    const std::string host = Unbracketed(hostText);
    if (host.empty()) return false;
    const addrinfo hints = StreamHints(AI_NUMERICHOST | AI_NUMERICSERV);
    addrinfo* numeric = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &numeric) != 0) return false;
    out = Collect(numeric);
    ::freeaddrinfo(numeric);
    return !out.empty();
}

std::vector<NetAddress> LookupHost(const std::string& host, std::uint16_t port) {
    std::vector<NetAddress> out;
    if (NumericHost(host, port, out)) return out;
    const std::string error = Resolve(host, port, out);
    if (!error.empty()) throw Exception(error);
    return out;
}

void LookupHostAsync(std::string host, std::uint16_t port, std::function<void(LookupResult)> done) {
    Resolver::Get().Add(std::move(host), port, std::move(done));
}

std::size_t ResolverThreads() { return Resolver::Get().ThreadCount(); }

}  // namespace platform
