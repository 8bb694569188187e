// The rule registry: order, the edges of its indices, and the pairs it stops when rules go.
#include "Rules.h"

#include "Exception.h"
#include "Proxysrvunit.h"
#include "RulesTestSupport.h"

using namespace rulestest;

namespace {

class RegistryTest : public FreshRules {
protected:
    /// The registry's rules by their Port1, in order.
    static std::vector<std::int32_t> Order() {
        std::vector<std::int32_t> ports;
        for (std::int32_t i = 0; i < Rules.Count(); ++i) ports.push_back(Rules.At(i)->Port1);
        return ports;
    }
    static void AddNumbered(int n) {
        for (int i = 0; i < n; ++i) AddRule(i, 0);
    }
};

}  // namespace

TEST_F(RegistryTest, AddGivesAFreshRuleAtTheEnd) {
    RuleData* first = Rules.Add();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Rules.Count(), 1);
    EXPECT_EQ(Rules.At(0), first);
    EXPECT_EQ(first->Port1, 0);
    EXPECT_EQ(first->Port2, 0);
    EXPECT_TRUE(first->Host1.IsEmpty());
    EXPECT_TRUE(first->Host2.IsEmpty());
    EXPECT_FALSE(first->AsHex);
    EXPECT_EQ(first->RxBytes1.load(), 0u);
    EXPECT_EQ(first->RxBytes2.load(), 0u);
    EXPECT_EQ(first->LastActivity.load(), 0.0);
    EXPECT_EQ(first->Color, 0u);
    EXPECT_EQ(first->Proxy, nullptr);
    RuleData* second = Rules.Add();
    EXPECT_EQ(Rules.At(Rules.Count() - 1), second);
    EXPECT_EQ(Rules.At(0), first);
}

TEST_F(RegistryTest, IndexEdges) {
    AddNumbered(3);
    struct Case {
        const char* Name;
        std::int32_t RemoveIndex;
        std::vector<std::int32_t> After;
    };
    const Case cases[] = {
        {"-1 changes nothing", -1, {0, 1, 2}},
        {"Count changes nothing", 3, {0, 1, 2}},
        {"the middle one: the next moves up", 1, {0, 2}},
        {"the last one", 1, {0}},
        {"the first one", 0, {}},
    };
    // The cases run one after the other on the same registry.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Rules.RemoveAt(c.RemoveIndex);
        EXPECT_EQ(Order(), c.After);
        EXPECT_EQ(Rules.At(-1), nullptr);
        EXPECT_EQ(Rules.At(Rules.Count()), nullptr);
    }
    EXPECT_EQ(Rules.Count(), 0);
    EXPECT_EQ(Rules.At(0), nullptr);

    AddNumbered(2);
    Rules.Clear();
    EXPECT_EQ(Rules.Count(), 0);
    EXPECT_EQ(Rules.At(0), nullptr);
    Rules.RemoveAt(0);  // nothing to remove
    EXPECT_EQ(Rules.Count(), 0);
}

// Removing the only rule and clearing, with a running pair each time: the pair is stopped and its port
// is free again.
TEST_F(RegistryTest, RemovingARuleStopsItsPair) {
    const std::int32_t ports[] = {FreePort(), FreePort(), FreePort(), FreePort()};
    auto portIsFree = [](std::int32_t port) {
        try {
            platform::CloseSocket(platform::ListenTcp(static_cast<std::uint16_t>(port), 1));
            return true;
        } catch (const Exception&) {
            return false;
        }
    };

    RuleData* only = AddRule(ports[0], ports[1]);
    SuperviseRules();
    ASSERT_NE(only->Proxy, nullptr);
    ASSERT_FALSE(portIsFree(ports[0]));
    Rules.RemoveAt(0);
    EXPECT_EQ(Rules.Count(), 0);
    EXPECT_TRUE(portIsFree(ports[0]));
    EXPECT_TRUE(portIsFree(ports[1]));

    AddRule(ports[2], ports[3]);
    AddRule(0, 0);
    SuperviseRules();
    ASSERT_FALSE(portIsFree(ports[3]));
    Rules.RemoveAt(1);  // the other rule's pair keeps running
    EXPECT_FALSE(portIsFree(ports[3]));
    Rules.Clear();
    EXPECT_TRUE(portIsFree(ports[2]));
    EXPECT_TRUE(portIsFree(ports[3]));
}
