// Registration runs once however many threads ask for it at the same time.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_registry.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "formats/format_list.h"

namespace {

// Each entry once, and the walk ends (a second append of an entry closes the list into a loop).
template <class Entry>
bool listed_once(const Entry *head, size_t limit) {
    std::set<const Entry *> seen;
    for (const Entry *e = head; e; e = e->next)
        if (!seen.insert(e).second || seen.size() > limit) return false;
    return !seen.empty();
}

TEST(FormatList, RegistrationFromManyThreadsListsEachEntryOnce) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) threads.emplace_back(format_registry_register_all);
    for (std::thread &t : threads) t.join();
    EXPECT_TRUE(listed_once(demuxer_list_head, 10000));
    EXPECT_TRUE(listed_once(muxer_list_head, 10000));
    EXPECT_TRUE(listed_once(codec_registry_head(), 10000));
    EXPECT_NE(crc_table_32, nullptr);
    EXPECT_NE(crc_table_8, nullptr);
}

}  // namespace
