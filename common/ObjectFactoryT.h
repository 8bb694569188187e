// Owning list templates: ObjectFactoryT (the thread registry's list) and uObjectFactoryT (the rule registry).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "Locks.h"

/// An owning list of heap records, sized exactly to its count. Not locked: its owner locks it.
template <class T, class P = T*, class PP = T**>
class ObjectFactoryT {
public:
    ObjectFactoryT() = default;
    ~ObjectFactoryT() { Clear(); }
    ObjectFactoryT(const ObjectFactoryT&) = delete;
    ObjectFactoryT& operator=(const ObjectFactoryT&) = delete;

    std::int32_t Count() const { return static_cast<std::int32_t>(Items.size()); }

    /// The record at index, or null when the index is out of range.
    P At(std::int32_t index) const {
        if (index < 0 || index >= Count()) return nullptr;
        return Items[static_cast<std::size_t>(index)].get();
    }
    P operator[](std::int32_t index) const { return At(index); }

    /// Grows or shrinks to exactly n records; new records are default-constructed. False when memory ran out
    /// (the list is then empty).
    bool SetCount(std::int32_t n) {
        if (n == Count()) return true;
        if (n <= 0) {
            Clear();
            return true;
        }
        try {
            while (Count() > n) Items.pop_back();
            Items.reserve(static_cast<std::size_t>(n));
            Items.shrink_to_fit();
            while (Count() < n) Items.push_back(std::make_unique<T>());
        } catch (const std::bad_alloc&) {
            Clear();
            return false;
        }
        return true;
    }

    /// Deletes the record p points to and sets p to null; false when it is not in the list.
    bool Remove(P& p) {
        for (auto it = Items.begin(); it != Items.end(); ++it) {
            if (it->get() == p) {
                p = nullptr;
                Items.erase(it);
                return true;
            }
        }
        return false;
    }

    /// Deletes every record.
    void Clear() {
        Items.clear();
        Items.shrink_to_fit();
    }

private:
    std::vector<std::unique_ptr<T>> Items;
};

/// The locked, owning list behind the rule registry. Changes run on one thread (the main thread);
/// the lock makes each swap of the array and each lookup by index indivisible.
template <class T>
class uObjectFactoryT {
public:
    uObjectFactoryT() = default;
    ~uObjectFactoryT() { Clear(); }
    uObjectFactoryT(const uObjectFactoryT&) = delete;
    uObjectFactoryT& operator=(const uObjectFactoryT&) = delete;

    /// Appends a new default record and returns it; null when memory ran out.
    T* Add() {
        std::unique_ptr<T> item;
        std::vector<std::unique_ptr<T>> fresh;
        try {
            fresh.reserve(static_cast<std::size_t>(CountValue.load()) + 1);
            item = std::make_unique<T>();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        T* result = item.get();
        CAutoLock lock(Lock);
        for (auto& p : Items) fresh.push_back(std::move(p));
        fresh.push_back(std::move(item));
        Items.swap(fresh);
        CountValue.store(static_cast<std::int32_t>(Items.size()));
        Changes.fetch_add(1);
        return result;
    }

    /// Removes and frees the record at index (its destructor stops what it runs); out of range does nothing.
    void RemoveAt(std::int32_t index) {
        std::unique_ptr<T> removed;
        {
            CAutoLock lock(Lock);
            if (index < 0 || index >= CountValue.load()) return;
            if (CountValue.load() == 1) {
                Clear();
                return;
            }
            std::vector<std::unique_ptr<T>> fresh;
            try {
                fresh.reserve(Items.size() - 1);
            } catch (const std::bad_alloc&) {
                return;
            }
            for (std::size_t i = 0; i < Items.size(); ++i) {
                if (static_cast<std::int32_t>(i) == index)
                    removed = std::move(Items[i]);
                else
                    fresh.push_back(std::move(Items[i]));
            }
            Items.swap(fresh);
            CountValue.store(static_cast<std::int32_t>(Items.size()));
            Changes.fetch_add(1);
        }
        removed.reset();  // outside the lock: stopping a pair waits for its threads
    }

    /// Frees every record, then the array. Records that can be told to stop ahead (BeginRelease) are
    /// all told first, so that their stops overlap instead of waiting one after another.
    void Clear() {
        if constexpr (requires(T & item) { item.BeginRelease(); }) {
            for (std::int32_t i = 0; i < CountValue.load(); ++i) {
                T* item;
                {
                    CAutoLock lock(Lock);
                    item = Items[static_cast<std::size_t>(i)].get();
                }
                item->BeginRelease();  // outside the lock: it takes the endpoints' locks
            }
        }
        for (std::int32_t i = 0; i < CountValue.load(); ++i) {
            std::unique_ptr<T> item;
            {
                CAutoLock lock(Lock);
                item = std::move(Items[static_cast<std::size_t>(i)]);
            }
            item.reset();
        }
        CAutoLock lock(Lock);
        Items.clear();
        Items.shrink_to_fit();
        CountValue.store(0);
        Changes.fetch_add(1);
    }

    /// Swaps the whole array with items under the lock: the list takes items' records and hands its own
    /// back in items. Lets a caller reorder, keep or drop records and free the dropped ones outside the lock.
    void Exchange(std::vector<std::unique_ptr<T>>& items) {
        CAutoLock lock(Lock);
        Items.swap(items);
        CountValue.store(static_cast<std::int32_t>(Items.size()));
        Changes.fetch_add(1);
    }

    /// Number of records; read without the lock.
    std::int32_t Count() const { return CountValue.load(); }
    /// Grows with every change of which record is at which index (add, remove, clear, exchange); read
    /// without the lock. Lets a caller keep a map of the records and know when it has to be made anew.
    std::uint64_t Generation() const { return Changes.load(); }

    /// The record at index, or null when out of range; the lock is held for the lookup only.
    T* At(std::int32_t index) {
        CAutoLock lock(Lock);
        if (index < 0 || index >= CountValue.load()) return nullptr;
        return Items[static_cast<std::size_t>(index)].get();
    }

    CCritSection Lock;

private:
    std::vector<std::unique_ptr<T>> Items GUARDED_BY(Lock);
    std::atomic<std::int32_t> CountValue{0};
    std::atomic<std::uint64_t> Changes{0};
};
