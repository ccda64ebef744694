// The store's lookups read what iniparser reads: names in any case, numbers
// as iniparser_getint reads them.
#include "store/StoreIndex.h"

#include <iniparser.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using corvex::store::Store;

// Lets unique_ptr free the dictionary on every way out of a test, including the early return of a
// failed ASSERT.
struct DictionaryDeleter {
    void operator()(dictionary *d) const { iniparser_freedict(d); }
};

// Upper-case letters and bytes above 127 at every place of an 8-byte block
// and the tail after it, in the section and in the key.
TEST(StoreIndex, NamesInAnyCaseFindWhatIniparserFinds)
{
    // The section has 31 characters, three 8-byte blocks and a tail of 7; with ":jobfinishtime"
    // the full name has 45, five blocks and a tail of 5.
    const std::string section = "sntp-abcdefghijklmnopqrstuvwxyz";
    std::unique_ptr<dictionary, DictionaryDeleter> d(dictionary_new(0));
    ASSERT_EQ(iniparser_set(d.get(), section.c_str(), nullptr), 0);
    ASSERT_EQ(iniparser_set(d.get(), (section + ":jobfinishtime").c_str(), "1700000000"), 0);
    ASSERT_EQ(iniparser_set(d.get(), (section + ":k\xc3\xa9y").c_str(), "accented"), 0);
    for (const bool indexed : {false, true}) {
        Store store(d.get());
        if (indexed)
            store.BuildIndex();
        const std::string name = section + ":jobfinishtime";
        for (std::size_t at = 0; at < name.size(); ++at) {
            std::string mixed = name;
            // Skips '-' and ':', which have no upper case, so each round raises exactly one
            // letter.
            if (mixed[at] < 'a' || mixed[at] > 'z')
                continue;
            mixed[at] = static_cast<char>(mixed[at] - 'a' + 'A');
            SCOPED_TRACE(mixed + (indexed ? ", indexed" : ""));
            EXPECT_STREQ(store.Get(mixed), "1700000000");
            // Entry takes section and key apart: the colon is at 31, so the key starts at 32.
            const std::size_t colon = mixed.find(':');
            EXPECT_STREQ(store.Entry(mixed.substr(0, colon), mixed.c_str() + colon + 1), "1700000000");
        }
        EXPECT_STREQ(store.Get(section + ":K\xc3\xa9Y"), iniparser_getstring(d.get(), (section + ":K\xc3\xa9Y").c_str(), nullptr));
        // One letter short of a stored key: a prefix must not match.
        EXPECT_EQ(store.Entry(section, "jobfinishtim"), nullptr);
        EXPECT_STREQ(store.Entry(section, "missing", "default"), "default");
    }
}

TEST(StoreIndex, NumbersReadAsIniparserGetintReadsThem)
{
    // iniparser_getint calls strtol with base 0: "0x1F" gives 31, "0009" stops at the 9 as octal
    // and gives 0, "1e3" gives 1.
    const char *const values[] = {"7",   "0",    "00",  "07",   "0x1F", "  5",       "+4",        "-3",
                                  "5ab", "",     "9 ",  "123456789", "1234567890", "99999999999",
                                  "4\n", "0009", "1e3"};
    std::unique_ptr<dictionary, DictionaryDeleter> d(dictionary_new(0));
    ASSERT_EQ(iniparser_set(d.get(), "job", nullptr), 0);
    Store store(d.get());
    store.BuildIndex();
    for (const char *value : values) {
        SCOPED_TRACE(std::string("\"") + value + "\"");
        // dictionary_set doesn't fold case as iniparser_set does, so the key is given in lower
        // case.
        ASSERT_EQ(dictionary_set(d.get(), "job:jobstate", value), 0);
        // Indexed anew after each change of the value; -42 is what none of the values reads as, so
        // a fallback shows.
        Store fresh(d.get());
        fresh.BuildIndex();
        EXPECT_EQ(fresh.EntryInt("job", "jobstate", -42), iniparser_getint(d.get(), "job:jobstate", -42));
        EXPECT_EQ(fresh.GetInt("job:JobState", -42), iniparser_getint(d.get(), "job:jobstate", -42));
    }
    EXPECT_EQ(store.EntryInt("job", "missing", -42), -42);
}

}  // namespace
