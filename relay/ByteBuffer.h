// A receive buffer: bytes appended at the back by reads, taken from the front by sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

/// A growable array of bytes whose front can be consumed without moving the rest. Not locked: its
/// owner's BufferLock guards it.
class ByteBuffer {
public:
    /// Number of bytes held.
    std::size_t Size() const { return End - Begin; }
    bool Empty() const { return End == Begin; }
    /// The first byte held; valid until the next change.
    const std::uint8_t* Data() const { return Store.get() + Begin; }
    std::uint8_t operator[](std::size_t i) const { return Store[Begin + i]; }

    /// Room for n more bytes at the back; fill some of it, then CommitAppend.
    std::uint8_t* PrepareAppend(std::size_t n) {
        if (Capacity - End < n) MakeRoom(n);
        return Store.get() + End;
    }
    /// Takes count bytes written into the room PrepareAppend gave.
    void CommitAppend(std::size_t count) { End += count; }
    /// Appends a copy of n bytes.
    void Append(const std::uint8_t* data, std::size_t n) {
        if (n == 0) return;
        std::memcpy(PrepareAppend(n), data, n);
        CommitAppend(n);
    }
    /// Drops the first n bytes (they have been sent).
    void Consume(std::size_t n) {
        Begin += n;
        if (Begin >= End) Begin = End = 0;
    }
    /// Drops every byte; the storage stays for the next read.
    void Clear() { Begin = End = 0; }
    /// Drops every byte and gives the storage back (an idle buffer costs no memory).
    void Release() {
        Clear();
        Store.reset();
        Capacity = 0;
    }
    /// Bytes of storage held.
    std::size_t StorageSize() const { return Capacity; }
    /// A copy of the bytes held.
    std::vector<std::uint8_t> ToVector() const { return std::vector<std::uint8_t>(Data(), Data() + Size()); }

private:
    void MakeRoom(std::size_t n) {
        std::size_t size = Size();
        if (size + n <= Capacity) {
            std::memmove(Store.get(), Store.get() + Begin, size);
        } else {
            std::size_t grown = Capacity * 2 > size + n ? Capacity * 2 : size + n;
            std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[grown]);  // left uninitialised on purpose
            if (size) std::memcpy(fresh.get(), Store.get() + Begin, size);
            Store = std::move(fresh);
            Capacity = grown;
        }
        Begin = 0;
        End = size;
    }

    std::unique_ptr<std::uint8_t[]> Store;
    std::size_t Capacity = 0;
    std::size_t Begin = 0;
    std::size_t End = 0;
};
