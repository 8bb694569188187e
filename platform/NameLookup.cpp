// Host name look-up: numeric addresses parsed at once, names through getaddrinfo_a in short waits.
#include "NameLookup.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <netdb.h>

#include "Exception.h"
#include "Thread.h"

namespace platform {

namespace {

// One background request. Its strings and control block must outlive the request, so a request
// abandoned by a cancelled thread is kept in a list and freed only once the resolver is done with it.
struct PendingLookup {
    std::string Name;
    std::string Service;
    addrinfo Hints{};
    gaicb Block{};
    // getaddrinfo_a takes an array of block pointers. This one points into its own object, so a
    // request must stay where it was allocated; moving its unique_ptr into the abandoned list
    // keeps the address.
    gaicb* List[1] = {&Block};

    ~PendingLookup() {
        // The results belong to the block, so they go with the request, also when a look-up
        // completes after its caller left. A failed look-up has none.
        if (Block.ar_result) ::freeaddrinfo(Block.ar_result);
    }
};

std::mutex AbandonedLock;
std::vector<std::unique_ptr<PendingLookup>>& Abandoned() {
    static auto* list = new std::vector<std::unique_ptr<PendingLookup>>;  // outlives every request
    return *list;
}

void FreeCompletedAbandoned() {
    std::lock_guard<std::mutex> lock(AbandonedLock);
    auto& list = Abandoned();
    for (std::size_t i = 0; i < list.size();) {
        // Every state but "in progress" counts as finished, a cancelled or failed request
        // included. After an erase the index stays, since the next entry has moved into its place.
        if (::gai_error(&list[i]->Block) != EAI_INPROGRESS)
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        else
            ++i;
    }
}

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

std::string LookupErrorText(const std::string& host, int error) {
    return "Could not resolve host \"" + host + "\": " + ::gai_strerror(error);
}

}  // namespace

std::size_t AbandonedLookups() {
    // This call takes AbandonedLock itself and the mutex is not recursive, so it has to come
    // before the lock below.
    FreeCompletedAbandoned();
    std::lock_guard<std::mutex> lock(AbandonedLock);
    return Abandoned().size();
}

std::vector<NetAddress> LookupHost(const std::string& hostText, std::uint16_t port) {
    std::string host = hostText;
    // "[host]" becomes "host", while "[]" becomes empty and is refused by the next check.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) throw Exception("Host name is empty");
    std::string service = std::to_string(port);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // AI_NUMERICHOST makes getaddrinfo fail on a name instead of asking a server, so this call
    // does not wait on the network. Its failure only means that the text is looked up as a name
    // below.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* numeric = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &numeric) == 0) {
        std::vector<NetAddress> out = Collect(numeric);
        ::freeaddrinfo(numeric);
        return out;
    }

#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot follow the threads glibc starts for getaddrinfo_a and crashes in them;
    // its builds look names up in place (tests resolve only local names, which answer at once).
    {
        addrinfo plain = hints;
        plain.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        int error = ::getaddrinfo(host.c_str(), service.c_str(), &plain, &found);
        if (error != 0) throw Exception(LookupErrorText(host, error));
        std::vector<NetAddress> out = Collect(found);
        ::freeaddrinfo(found);
        if (out.empty()) throw Exception(LookupErrorText(host, EAI_NONAME));
        return out;
    }
#endif
    FreeCompletedAbandoned();
    auto request = std::make_unique<PendingLookup>();
    request->Name = host;
    request->Service = service;
    request->Hints = hints;
    request->Hints.ai_flags = AI_NUMERICSERV;
    request->Block.ar_name = request->Name.c_str();
    request->Block.ar_service = request->Service.c_str();
    request->Block.ar_request = &request->Hints;
    int r = ::getaddrinfo_a(GAI_NOWAIT, request->List, 1, nullptr);
    if (r != 0) throw Exception(LookupErrorText(host, r));

    // One slice is 20 ms, which bounds how long a cancellation goes unnoticed; gai_suspend returns
    // earlier when the request completes.
    const timespec slice{0, 20 * 1000 * 1000};
    for (;;) {
        CancelToken* token = CurrentCancelToken();
        if (token && token->IsCancelled()) {
            ::gai_cancel(&request->Block);
            {
                std::lock_guard<std::mutex> lock(AbandonedLock);
                // gai_cancel cannot stop a request that the resolver is already working on, so the
                // request is parked whatever the call returned. A later look-up or count frees it.
                Abandoned().push_back(std::move(request));
            }
            throw ThreadCancelled{};
        }
        int error = ::gai_error(&request->Block);
        if (error == EAI_INPROGRESS) {
            // The result of gai_suspend is not needed: after completion, timeout or a signal
            // alike, the loop checks for cancellation and asks gai_error again.
            const gaicb* wait[1] = {&request->Block};
            ::gai_suspend(wait, 1, &slice);
            continue;
        }
        if (error != 0) throw Exception(LookupErrorText(host, error));
        std::vector<NetAddress> out = Collect(request->Block.ar_result);
        if (out.empty()) throw Exception(LookupErrorText(host, EAI_NONAME));
        return out;
    }
}

}  // namespace platform
