// The loaded store as the job store reads and changes it: names
// case-insensitive, and, once indexed, every lookup a hash lookup.
#ifndef CORVEX_STORE_INDEX_H
#define CORVEX_STORE_INDEX_H

#include <iniparser.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace corvex::store {

std::string Lower(std::string s);

// Whether eight bytes hold one that tolower may change: an ASCII upper-case
// letter or a byte above 127.
inline bool MayLower(std::uint64_t bytes)
{
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    if ((bytes & kHigh) != 0)
        return true;
    // Each byte is below 0x80 here, so no sum carries into the next byte:
    // the high bit says >= 'A' in the first, > 'Z' in the second.
    const std::uint64_t fromA = bytes + 0x3f3f3f3f3f3f3f3fULL;
    const std::uint64_t pastZ = bytes + 0x2525252525252525ULL;
    return (fromA & ~pastZ & kHigh) != 0;
}

// Lowers s from byte i on.
void LowerFrom(std::string &s, std::size_t i);

// Names are nearly always lower case already: looked at eight bytes at a
// time here, and lowered only from the block that needs it.
inline void LowerInPlace(std::string &s)
{
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t bytes;
        std::memcpy(&bytes, s.data() + i, sizeof bytes);
        if (MayLower(bytes))
            break;
    }
    for (; i < s.size(); ++i) {
        const auto u = static_cast<unsigned char>(s[i]);
        if ((u >= 'A' && u <= 'Z') || u >= 0x80) {
            LowerFrom(s, i);
            return;
        }
    }
}
// "<section>:<key>"
std::string EntryName(const std::string &section, const char *key);

// Reads and changes one loaded store. Names are case-insensitive: they are
// turned to lower case here, as iniparser does, but without its 1,024
// character cut, so a long name never lands on a different entry.
// Unindexed, every read is iniparser's own lookup; indexed (stores this file
// loaded), a read is a hash lookup into the dictionary's slots.
// It tells whether anything was changed through it: a set to the value an
// entry already holds, or the removal of a section that is not there, is no
// change, so an unchanged store need not be written back.
class Store {
public:
    explicit Store(dictionary *d) : d_(d) {}

    // One pass over the slots: section names in iniparser's section order
    // (slot order, as iniparser_getsecname counts them) and every key's slot.
    void BuildIndex()
    {
        slots_.clear();
        sections_.clear();
        slots_.reserve(static_cast<std::size_t>(d_->n));
        for (ssize_t i = 0; i < d_->size; ++i) {
            const char *key = d_->key[i];
            if (key == nullptr)
                continue;
            slots_.emplace(key, i);
            if (std::strchr(key, ':') == nullptr)
                sections_.emplace_back(key);
        }
        indexed_ = true;
    }

    // The sections in their order (BuildIndex first); a removed section
    // leaves the list, so do not remove while going through it.
    const std::vector<std::string> &Sections() const { return sections_; }

    bool Changed() const { return changed_; }

    // The value, or def when the entry is missing (or has no value).
    const char *Get(const std::string &name, const char *def = nullptr) const
    {
        key_.assign(name);
        return Lookup(def);
    }

    // The same for "<section>:<key>", without making the name first.
    const char *Entry(const std::string &section, const char *key, const char *def = nullptr) const
    {
        key_.assign(section);
        key_ += ':';
        key_ += key;
        return Lookup(def);
    }

    // iniparser_getint's reading: base 0, default when missing.
    int GetInt(const std::string &name, int def) const { return ToInt(Get(name), def); }
    int EntryInt(const std::string &section, const char *key, int def) const
    {
        return ToInt(Entry(section, key), def);
    }

    bool Set(const std::string &name, const char *value)
    {
        const std::string key = Lower(name);
        if (Holds(key, value))
            return true;
        if (dictionary_set(d_, key.c_str(), value) != 0)
            return false;
        changed_ = true;
        if (indexed_ && slots_.find(key) == slots_.end()) {
            for (ssize_t i = 0; i < d_->size; ++i) {
                if (d_->key[i] != nullptr && key == d_->key[i]) {
                    slots_.emplace(d_->key[i], i);
                    if (key.find(':') == std::string::npos)
                        sections_.emplace_back(key);
                    break;
                }
            }
        }
        return true;
    }

    // Removes the section entry and every entry of the section.
    void RemoveSection(const std::string &name)
    {
        const std::string section = Lower(name);
        std::vector<std::string> doomed;
        for (ssize_t i = 0; i < d_->size; ++i) {
            const char *key = d_->key[i];
            if (key == nullptr || std::strncmp(key, section.c_str(), section.size()) != 0)
                continue;
            const char tail = key[section.size()];
            if (tail == '\0' || tail == ':')
                doomed.emplace_back(key);
        }
        for (const std::string &key : doomed) {
            if (indexed_)
                slots_.erase(key);
            dictionary_unset(d_, key.c_str());
            changed_ = true;
        }
        if (indexed_ && !doomed.empty())
            sections_.erase(std::remove(sections_.begin(), sections_.end(), section), sections_.end());
    }

private:
    static int ToInt(const char *value, int def)
    {
        if (value == nullptr)
            return def;
        // A short plain decimal number, as nearly every value is, needs no strtol.
        if (value[0] >= '1' && value[0] <= '9') {
            int n = value[0] - '0';
            int i = 1;
            for (; i < 9 && value[i] >= '0' && value[i] <= '9'; ++i)
                n = n * 10 + (value[i] - '0');
            if (value[i] == '\0')
                return n;
        } else if (value[0] == '0' && value[1] == '\0') {
            return 0;
        }
        return static_cast<int>(std::strtol(value, nullptr, 0));
    }

    // Looks up key_, lowered in place.
    const char *Lookup(const char *def) const
    {
        LowerInPlace(key_);
        const char *value = nullptr;
        if (indexed_) {
            auto it = slots_.find(key_);
            if (it != slots_.end())
                value = d_->val[it->second];
        } else {
            value = dictionary_get(d_, key_.c_str(), nullptr);
        }
        return value != nullptr ? value : def;
    }

    // The entry exists and holds exactly this value (null for none).
    bool Holds(const std::string &key, const char *value) const
    {
        ssize_t slot = -1;
        if (indexed_) {
            const auto it = slots_.find(key);
            if (it != slots_.end())
                slot = it->second;
        } else {
            for (ssize_t i = 0; i < d_->size && slot < 0; ++i) {
                if (d_->key[i] != nullptr && key == d_->key[i])
                    slot = i;
            }
        }
        if (slot < 0)
            return false;
        const char *held = d_->val[slot];
        if (held == nullptr || value == nullptr)
            return held == value;
        return std::strcmp(held, value) == 0;
    }

    dictionary *d_;
    bool indexed_ = false;
    bool changed_ = false;
    std::unordered_map<std::string_view, ssize_t> slots_;
    std::vector<std::string> sections_;
    // Lookups are most of a request's own work: one buffer for their names,
    // no allocation each. A Store serves one thread at a time.
    mutable std::string key_;
};

}  // namespace corvex::store

#endif
