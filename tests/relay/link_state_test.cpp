// The life of a relayed connection: which state may follow which, every pair of states checked, and a
// move the relay does not allow ends the process instead of going on with a wrong state.
#include "cTcpConnection.h"

#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

using S = LinkState;
constexpr S All[] = {S::Idle, S::Open, S::InputEnded, S::OutputEnded, S::Closed, S::Finished, S::Failed, S::Lost};

// Every move a connection makes, with what makes it.
struct Move {
    S From, To;
    const char* Why;
};
constexpr Move Allowed[] = {
    {S::Idle, S::Open, "a connection is attached"},
    {S::Lost, S::Open, "the next client or connection is attached before the rebuild"},
    {S::Open, S::Closed, "the far end closed, or reset"},
    {S::Open, S::Failed, "a read or a send failed"},
    {S::Open, S::InputEnded, "half-close: the far end ended its sending"},
    {S::Open, S::OutputEnded, "half-close: the peer's end is passed on"},
    {S::Open, S::Idle, "withdrawn (replaced, the side keeps its peer) or detached at close"},
    {S::InputEnded, S::Finished, "half-close: our sending ended too"},
    {S::InputEnded, S::Closed, "half-close with nobody to pass the end to, or a reset"},
    {S::InputEnded, S::Failed, "a send failed"},
    {S::InputEnded, S::Lost, "still half-closed at the option's limit"},
    {S::InputEnded, S::Idle, "withdrawn or detached"},
    {S::OutputEnded, S::Finished, "half-close: the far end ended too"},
    {S::OutputEnded, S::Closed, "a reset"},
    {S::OutputEnded, S::Failed, "a read failed"},
    {S::OutputEnded, S::Lost, "still half-closed at the option's limit"},
    {S::OutputEnded, S::Idle, "withdrawn or detached"},
    {S::Closed, S::Lost, "its tail delivered or given up"},
    {S::Closed, S::Idle, "withdrawn or detached while its tail waits"},
    {S::Finished, S::Lost, "both directions ended"},
    {S::Failed, S::Lost, "the failure is dealt with"},
    {S::Lost, S::Idle, "the side keeps its peer, or detached at close"},
};

}  // namespace

TEST(LinkStateTest, EveryMoveIsAllowedExactlyWhenTheLifeCycleHasIt) {
    std::set<std::pair<S, S>> allowed;
    for (const Move& m : Allowed) allowed.insert({m.From, m.To});
    for (S from : All)
        for (S to : All) {
            SCOPED_TRACE(std::string(LinkStateName(from)) + " -> " + LinkStateName(to));
            EXPECT_EQ(LinkStateMayMove(from, to), allowed.count({from, to}) == 1);
        }
    for (const Move& m : Allowed) EXPECT_EQ(MoveLinkState(m.From, m.To, "test"), m.To) << m.Why;
}

TEST(LinkStateDeathTest, ForbiddenMoveEndsTheProcessNamingIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(MoveLinkState(S::Idle, S::Closed, "Srv 5001"), "Srv 5001: the connection cannot go from Idle to Closed");
    EXPECT_DEATH(MoveLinkState(S::Finished, S::Open, "h:1"), "from Finished to Open");
}
