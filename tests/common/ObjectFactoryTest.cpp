// The owning list templates: exact sizing, removal by pointer, and the locked registry's order.
#include "ObjectFactoryT.h"

#include <gtest/gtest.h>

namespace {

// Counts its own living instances, which lets the tests below prove ownership: after each resize,
// removal or exchange the number alive must match what the containers still hold. The fixture
// zeroes the count before a test and checks it after, so a leaked or doubly deleted record shows
// up even where the test body looks only at order and pointers. Value serves as a label to tell
// the records apart.
struct Counted {
    static inline int Alive = 0;
    int Value = 0;
    Counted() { ++Alive; }
    ~Counted() { --Alive; }
};

class ObjectFactoryTest : public ::testing::Test {
protected:
    void SetUp() override { Counted::Alive = 0; }
    // Runs after the test body has returned, when its local lists are already destroyed, so a
    // count other than zero means a record was leaked or deleted twice.
    void TearDown() override { EXPECT_EQ(Counted::Alive, 0); }
};

}  // namespace

TEST_F(ObjectFactoryTest, SetCountGrowsShrinksAndClears) {
    ObjectFactoryT<Counted> list;
    EXPECT_TRUE(list.SetCount(3));
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(Counted::Alive, 3);
    EXPECT_TRUE(list.SetCount(1));
    EXPECT_EQ(Counted::Alive, 1);
    // A negative count acts as zero and still reports success.
    EXPECT_TRUE(list.SetCount(-5));
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.At(0), nullptr);
}

TEST_F(ObjectFactoryTest, RemoveDeletesTheRecordAndNullsThePointer) {
    ObjectFactoryT<Counted> list;
    list.SetCount(3);
    for (int i = 0; i < 3; ++i) list.At(i)->Value = i;
    Counted* p = list.At(1);
    EXPECT_TRUE(list.Remove(p));
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.At(0)->Value, 0);
    EXPECT_EQ(list.At(1)->Value, 2);
    Counted stranger;
    Counted* q = &stranger;
    // A record the list does not own is refused, and the caller's pointer stays as it was.
    EXPECT_FALSE(list.Remove(q));
    EXPECT_EQ(q, &stranger);
}

TEST_F(ObjectFactoryTest, RegistryKeepsOrderAndIgnoresBadIndices) {
    uObjectFactoryT<Counted> reg;
    for (int i = 0; i < 4; ++i) reg.Add()->Value = i;
    EXPECT_EQ(reg.At(reg.Count() - 1)->Value, 3);
    // With four records the valid indices are 0 to 3; -1 and 4 are the nearest ones outside and
    // must change nothing.
    reg.RemoveAt(-1);
    reg.RemoveAt(4);
    EXPECT_EQ(reg.Count(), 4);
    reg.RemoveAt(1);
    ASSERT_EQ(reg.Count(), 3);
    EXPECT_EQ(reg.At(0)->Value, 0);
    EXPECT_EQ(reg.At(1)->Value, 2);
    EXPECT_EQ(reg.At(2)->Value, 3);
    EXPECT_EQ(reg.At(3), nullptr);
    EXPECT_EQ(reg.At(-1), nullptr);
}

TEST_F(ObjectFactoryTest, RemovingTheOnlyRecordClears) {
    uObjectFactoryT<Counted> reg;
    reg.Add();
    reg.RemoveAt(0);
    EXPECT_EQ(reg.Count(), 0);
    EXPECT_EQ(reg.At(0), nullptr);
    EXPECT_EQ(Counted::Alive, 0);
    // Adding again shows that the emptied registry is still usable.
    reg.Add()->Value = 7;
    EXPECT_EQ(reg.At(0)->Value, 7);
}

TEST_F(ObjectFactoryTest, ExchangeReordersKeepsAndDropsRecordsWithoutCopyingThem) {
    uObjectFactoryT<Counted> reg;
    for (int i = 0; i < 3; ++i) reg.Add()->Value = i;
    Counted* middle = reg.At(1);
    std::vector<std::unique_ptr<Counted>> items;
    // Contents are swapped: the empty vector receives the three records and the registry is left
    // with none.
    reg.Exchange(items);
    EXPECT_EQ(reg.Count(), 0);
    ASSERT_EQ(items.size(), 3u);
    // The middle record first, a new one second; the others are dropped by the caller.
    std::vector<std::unique_ptr<Counted>> next;
    next.push_back(std::move(items[1]));
    next.push_back(std::make_unique<Counted>());
    next.back()->Value = 9;
    reg.Exchange(next);
    EXPECT_TRUE(next.empty());
    ASSERT_EQ(reg.Count(), 2);
    EXPECT_EQ(reg.At(0), middle) << "the same record, not a copy";
    EXPECT_EQ(reg.At(1)->Value, 9);
    // Two old records are still owned by items, whose middle slot is now null, and two sit in the
    // registry.
    EXPECT_EQ(Counted::Alive, 4);
    items.clear();
    EXPECT_EQ(Counted::Alive, 2);
}
