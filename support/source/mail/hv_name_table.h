// hv_name_table.h - a fixed open-addressing table from short names to values, built once
// from a constant list; a lookup is one hash and usually one comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

template <typename Value> struct NameEntry {
    const char* name;
    Value value;
};

template <typename Value, size_t Slots> class NameTable {
public:
    // Earlier entries win over later ones with the same name.
    NameTable(const NameEntry<Value>* entries, size_t count)
    {
        static_assert((Slots & (Slots - 1)) == 0, "a power of two");
        for (size_t i = 0; i < count; i++) {
            size_t n = strlen(entries[i].name);
            size_t s = Hash(entries[i].name, n) & (Slots - 1);
            while (slots_[s].name && !(slots_[s].length == n && memcmp(slots_[s].name, entries[i].name, n) == 0))
                s = (s + 1) & (Slots - 1);
            if (slots_[s].name) continue;
            slots_[s] = {entries[i].name, n, entries[i].value};
        }
    }

    bool Find(const char* name, size_t n, Value* value) const
    {
        size_t s = Hash(name, n) & (Slots - 1);
        while (slots_[s].name) {
            if (slots_[s].length == n && memcmp(slots_[s].name, name, n) == 0) {
                *value = slots_[s].value;
                return true;
            }
            s = (s + 1) & (Slots - 1);
        }
        return false;
    }

private:
    static size_t Hash(const char* s, size_t n)
    {
        uint32_t h = 2166136261u;
        for (size_t i = 0; i < n; i++) h = (h ^ static_cast<unsigned char>(s[i])) * 16777619u;
        return h;
    }

    struct Slot {
        const char* name;
        size_t length;
        Value value;
    };
    Slot slots_[Slots] = {};
};
