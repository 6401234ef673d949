// The card engine as every front end creates it: wired once (detection
// with every family's catalogue readers, the window's logic, the
// operations of both families), and one engine per card: two engines on
// two simulated cards, each on a thread of its own, install at the same
// time without sharing anything (ThreadSanitizer watches this test).
#include <gtest/gtest.h>

#include <thread>

#include "app/plain_event_pump.h"
#include "engine/card_engine.h"
#include "package/package_load.h"
#include "sim/named_preload.h"
#include "sim/preload_classic.h"
#include "sim/sim_link.h"
#include "support/classic_rig.h"
#include "support/recording_host.h"
#include "support/temp_dir.h"
#include "ui/views.h"
#include "../ui/classic_flow_rig.h"

using namespace vkm;
using namespace vkm::test;

namespace {

// One card and its engine, as the command line sets them up.
struct EngineRig {
    explicit EngineRig(const std::string& model) : pump(clock), sim(pump, clock, RigConfig(model)) {
        EngineOptions o;
        o.port = "/dev/ttyACM0";
        o.journalPrompt = JournalPrompt::Report;
        engine.emplace(host, pump, clock, sim, std::move(o));
        engine->start();
    }
    VirtualClock clock;
    PlainEventPump pump;
    RecordingHost host;
    sim::SimLink sim;
    std::optional<CardEngine> engine;
};

// Installs the package on the card from the file manager's panes; the
// names the card lists afterwards.
std::vector<std::string> InstallOnDemoCard(EngineRig& r, const Package& p) {
    std::string why;
    EXPECT_TRUE(sim::PreloadClassic(r.sim.cartridge(), "demo", &why)) << why;
    r.engine->detect();
    EXPECT_EQ(r.engine->family(), CardFamily::Classic);
    Session& s = r.engine->session();
    FileManagerViews views(s, r.engine->cardCatalogue());
    s.st.LoadFilter = filter::Bn;
    EXPECT_TRUE(Function_LoadFromFile(s, p.path));
    views.ItemFAT_OUT();
    views.ItemFAT_IN();
    r.engine->workflows(views).run(Operation::Install);
    std::vector<std::string> names;
    for (const VKM_FatData& e : s.st.classic.CardFat)
        if (e.Kind != 0) names.push_back(TitleText(e, 0));
    r.engine->close();
    return names;
}

}  // namespace

TEST(CardEngine, TwoCardsInstallAtOnceOnTwoThreads) {
    TempDir dir;
    const Package a = MakePackage(dir.path(), "ALPHA", 4, 1);
    const Package b = MakePackage(dir.path(), "BRAVO", 5, 2);
    std::vector<std::string> namesA, namesB;
    std::string statusA, statusB;
    std::thread ta([&] {
        EngineRig r("0x84");
        namesA = InstallOnDemoCard(r, a);
        statusA = r.host.status1;
    });
    std::thread tb([&] {
        EngineRig r("0x8C");
        namesB = InstallOnDemoCard(r, b);
        statusB = r.host.status1;
    });
    ta.join();
    tb.join();
    EXPECT_EQ(statusA, "Program OK!");
    EXPECT_EQ(statusB, "Program OK!");
    EXPECT_NE(std::find(namesA.begin(), namesA.end(), "ALPHA"), namesA.end());
    EXPECT_EQ(std::find(namesA.begin(), namesA.end(), "BRAVO"), namesA.end());
    EXPECT_NE(std::find(namesB.begin(), namesB.end(), "BRAVO"), namesB.end());
    EXPECT_EQ(std::find(namesB.begin(), namesB.end(), "ALPHA"), namesB.end());
}

// The engine's family follows the card it detected; closing twice (the
// front end, then the destructor) releases once.
TEST(CardEngine, FamilyOfTheDetectedCard) {
    for (const auto& [model, family] : {std::pair{"0x84", CardFamily::Classic}, std::pair{"0x8D", CardFamily::VI}}) {
        SCOPED_TRACE(model);
        EngineRig r(model);
        std::string why;
        ASSERT_TRUE(sim::ApplyNamedPreload(r.sim.cartridge(), "demo", &why)) << why;
        EXPECT_EQ(r.engine->family(), CardFamily::None);
        r.engine->detect();
        EXPECT_EQ(r.engine->family(), family);
        r.engine->close();
        r.engine->close();
        EXPECT_FALSE(r.sim.isOpen());
    }
}
