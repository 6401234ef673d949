#include <gtest/gtest.h>

#include "app/session.h"

using namespace vkm;

namespace {

// Records what it is told; may take another listener off when told.
struct Recorder : ViewListener {
    ViewEvents* events = nullptr;
    ViewListener* drop = nullptr;
    int told = 0;
    void ItemFAT_IN() override {
        ++told;
        if (drop) events->remove(drop);
    }
};

}  // namespace

// A listener that leaves while another is told is not told after it left
// (it may be gone by then).
TEST(ViewEvents, ListenerThatLeavesWhileOthersAreToldIsNotToldAgain) {
    ViewEvents events;
    Recorder first, second;
    first.events = &events;
    first.drop = &second;
    events.add(&first);
    events.add(&second);
    events.ItemFAT_IN();
    EXPECT_EQ(first.told, 1);
    EXPECT_EQ(second.told, 0);
    events.ItemFAT_IN();
    EXPECT_EQ(first.told, 2);
    EXPECT_EQ(second.told, 0);
}
