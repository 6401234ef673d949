// Function_Detect and Function_Device against a scripted card on the virtual
// clock: scan order and timing, refusals, the ping of a connected card, the
// catalogue seam and the close-time release.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "app/plain_event_pump.h"
#include "device/device.h"
#include "protocol/fake_link.h"
#include "support/catalog_stub.h"
#include "support/recording_host.h"

using namespace vkm;
using vkm::test::FakeLink;
using vkm::test::Frame;
using Bytes = std::vector<uint8_t>;

namespace {

// Identification reply of a card: identity aux 12 34 56 78, serial 00 01 51 23.
Bytes IdentReply(uint8_t model, std::vector<std::pair<size_t, uint8_t>> extra = {}, uint8_t n = 10) {
    // The payload has n bytes. The first is 0xC0, bytes 1 to 8 are the identity, the last is the
    // model code, and the rest stay zero unless `extra` sets them.
    Bytes payload(n, 0);
    payload[0] = 0xC0;
    const uint8_t id[8] = {0x12, 0x34, 0x56, 0x78, 0x00, 0x01, 0x51, 0x23};
    std::copy(id, id + 8, payload.begin() + 1);
    // Positions in `extra` count from 1, so {13, 0x75} writes payload[12]. They are applied before
    // the model byte, so the model byte always wins at position n.
    for (auto [at, v] : extra) payload[at - 1] = v;
    payload[n - 1] = model;
    // The length goes into the header as 0x80 | n. The default n = 10 gives 0x8A, and n = 15 gives
    // 0x8F.
    return Frame(static_cast<uint8_t>(0x80 | n), payload);
}

// A card behind some ports: answers identification, pings, the command-mode
// byte and the generation VI release; anything else goes unanswered.
struct Card {
    Bytes ident;
    bool answersPing = true;
    bool answersCommandMode = true;
    // Each recognised request gets one chunk back. Chunk takes a number and then the reply bytes.
    std::vector<FakeLink::Chunk> operator()(const Bytes& sent) const {
        if (sent == Bytes{0x80}) return {{3, ident}};
        // This test comes before every other request, so answersPing = false leaves only
        // identification answered; command mode and the release go silent too.
        if (!answersPing) return {};
        if (sent == Bytes{0x81, 0x70, 0xF1}) return {{2, Frame(0x81, {0xB0})}};
        if (sent == Bytes{0x02, 0x81, 0x70, 0xF3}) return {{2, {0x5A, 0xC1}}};
        // answersCommandMode = false silences only 0xAA, which is how a card that identifies but
        // never enters command mode is built.
        if (sent == Bytes{0xAA}) return answersCommandMode ? std::vector<FakeLink::Chunk>{{2, {0x5A}}} : std::vector<FakeLink::Chunk>{};
        if (sent == Bytes{0x12, 0xBE, 0xCB, 0xFB, 0xF7, 0xD1}) return {{2, {0x5A}}};
        return {};
    }
};

// Members are constructed in declaration order: clock, pump, host and link must precede s, and s
// must precede device. ports and cards come after device but are only read through lambdas when
// detection runs.
struct Rig {
    explicit Rig(uint8_t appMode = 2)
        : pump(clock), link(pump, clock), s(Edition{appMode, 0}, host, pump, clock, link), device(s, options()) {
        // Each write goes to the Card mapped to the port that is open now, so a port with no entry
        // in `cards` is silent. The second script argument is ignored.
        link.script = [this](const Bytes& sent, size_t) -> std::vector<FakeLink::Chunk> {
            auto it = cards.find(link.commName());
            if (it == cards.end()) return {};
            return it->second(sent);
        };
    }
    DeviceOptions options() {
        DeviceOptions o;
        o.catalog = test::AcceptingCatalogReaders();
        // ports is read at every enumeration, so tests fill it after construction.
        o.enumeratePorts = [this] { return ports; };
        // Each value detection passes to setPriority is appended in call order.
        o.setPriority = [this](int k) { priorities.push_back(k); };
        return o;
    }
    std::vector<std::string> portsWritten() const { return portLog; }

    VirtualClock clock{50000};
    PlainEventPump pump;
    test::RecordingHost host;
    FakeLink link;
    Session s;
    Device device;
    std::vector<std::string> ports;
    std::map<std::string, Card> cards;
    std::vector<int> priorities;
    std::vector<std::string> portLog;
};

// Has is a linear search, enough for the short log vectors here.
bool Has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// The scan runs from the last listed port. ttyACM2 has no card and stays silent, ttyACM1 answers
// and ends the scan, and ttyACM0 is never written.
TEST(Detect, ScanTakesTheLastListedAnsweringPort) {
    Rig r;
    r.ports = {"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM2"};
    r.cards["/dev/ttyACM0"] = Card{IdentReply(0x84)};
    r.cards["/dev/ttyACM1"] = Card{IdentReply(0x82)};  // listed later: wins
    r.device.Function_Detect();
    EXPECT_TRUE(r.s.st.Connected);
    EXPECT_EQ(r.link.commName(), "/dev/ttyACM1");
    EXPECT_TRUE(r.link.isOpen());
    EXPECT_EQ(r.s.st.card.Generation, gen::III);
    // Model 0x82 gives 1024 sectors. The checks below expect one sector record per sector and a
    // read range maximum of 1023, that is SectorCount - 1.
    EXPECT_EQ(r.s.st.card.SectorCount, 1024u);
    // A generation III card is re-opened with no parity. The generation II card in
    // EmptyListAndTypedPort expects Mark parity at the same speed.
    EXPECT_EQ(r.link.lineSettings(), (LineSettings{230400, Parity::None, StopBits::Two}));
    // ttyACM2 (silent) was tried first, then ttyACM1; ttyACM0 never.
    ASSERT_EQ(r.link.writes.size(), 2u);
    EXPECT_EQ(r.host.deviceText, "Device EXIST");
    EXPECT_EQ(r.host.deviceColour, colour::Blue);
    EXPECT_EQ(r.host.infoLog, (std::vector<std::string>{"Hardware: Velkora III", "Total space:64MB",
                                                        "ONE CHIP FLASH INSIDE", ""}));
    EXPECT_EQ(r.device.window().serialField, "RR 00 01 35");
    EXPECT_EQ(r.device.window().auxField, "12 34 56 78");
    EXPECT_EQ(r.s.st.card.SerialNumberText, "00 01 51 23");
    EXPECT_EQ(r.s.st.card.SerialNumberKey, "00015123");
    EXPECT_EQ(r.priorities, (std::vector<int>{2, 1}));
    EXPECT_FALSE(r.s.busy());
    EXPECT_TRUE(r.host.windowEnabled);
    EXPECT_EQ(r.s.st.SectorRecords.size(), 1024u);
    EXPECT_EQ(r.s.st.BlankSector, Bytes(kSectorSize, 0xFF));
    EXPECT_EQ(r.device.window().readRangeMax, 1023);
    EXPECT_EQ(r.s.display.CustomerStep, 2);
    EXPECT_FALSE(r.host.waitShown);  // both wait dialogs closed, their bars full
    EXPECT_EQ(r.host.waitPercent, 100);
}

// Each silent port gets one 0x80 and a 1011 ms wait, so two ports cost 2022 ms. Afterwards the
// link is closed, no box is shown and no sector state is built.
TEST(Detect, SilentPortsCostAbout1011msEachThenDeviceNotExist) {
    Rig r;
    r.ports = {"/dev/ttyACM0", "/dev/ttyACM1"};
    uint64_t t0 = r.clock.nowMs();
    r.device.Function_Detect();
    EXPECT_FALSE(r.s.st.Connected);
    EXPECT_EQ(r.clock.nowMs() - t0, 2 * 1011u);
    ASSERT_EQ(r.link.writes.size(), 2u);
    EXPECT_EQ(r.link.writes[0].bytes, Bytes{0x80});
    EXPECT_FALSE(r.link.isOpen());
    EXPECT_EQ(r.host.deviceText, "Device not EXIST");
    EXPECT_EQ(r.host.deviceColour, colour::Red);
    EXPECT_TRUE(r.host.boxes.empty());
    EXPECT_TRUE(r.host.infoLog.empty());
    EXPECT_TRUE(r.s.st.BlankSector.empty());
    EXPECT_EQ(r.s.display.CustomerStep, 1);
    EXPECT_FALSE(r.device.window().eraseEnabled);
    EXPECT_EQ(r.host.status2, "");
}

// With no ports listed, no write is made at all.
TEST(Detect, EmptyListAndTypedPort) {
    Rig r;
    r.device.Function_Detect();  // nothing registered: nothing tried
    EXPECT_FALSE(r.s.st.Connected);
    EXPECT_TRUE(r.link.writes.empty());
    EXPECT_EQ(r.host.deviceText, "Device not EXIST");

    r.ports = {"/dev/ttyACM0"};
    r.cards["/dev/pts/7"] = Card{IdentReply(0x80)};
    r.s.st.AutoDetect = false;
    // With AutoDetect off, CandidatePorts returns only the typed port, even though ports still
    // lists ttyACM0.
    r.device.options().typedPort = "/dev/pts/7";
    EXPECT_EQ(r.device.CandidatePorts(), std::vector<std::string>{"/dev/pts/7"});
    r.device.Function_Detect();
    EXPECT_TRUE(r.s.st.Connected);
    EXPECT_EQ(r.s.st.card.Generation, gen::II);
    EXPECT_EQ(r.link.lineSettings(), (LineSettings{230400, Parity::Mark, StopBits::Two}));
}

// ttyUSB0 is listed last, so it is tried first; its open fails, and it costs neither a write nor a
// reply wait. The single write is ttyACM0's identification.
TEST(Detect, PortsThatCannotOpenAreSkipped) {
    Rig r;
    r.ports = {"/dev/ttyACM0", "/dev/ttyUSB0"};
    r.cards["/dev/ttyACM0"] = Card{IdentReply(0x89)};
    r.link.unopenable = {"/dev/ttyUSB0"};
    uint64_t t0 = r.clock.nowMs();
    r.device.Function_Detect();
    EXPECT_TRUE(r.s.st.Connected);
    EXPECT_EQ(r.s.st.card.Generation, gen::IV);
    EXPECT_EQ(r.link.writes.size(), 1u);
    EXPECT_LT(r.clock.nowMs() - t0, 100u);  // no reply wait on the port that failed to open
}

// Model 0x00 is refused in edition mode 2. Model 0x86, and model 0x7E in mode 1, get the update
// message. All show one warning box and close the port.
TEST(Detect, RefusedModels) {
    struct Case {
        uint8_t model;
        uint8_t appMode;
        std::string fault;
        std::string box;
        CardGeneration generationAfter;
    } cases[] = {
        {0x00, 2, "Fault code:0003", "Program error, please contact franchisee! Fault code:0003", gen::III},
        {0x86, 2, "Fault code:0001", "Please update new installation software!!", gen::V},
        {0x7E, 1, "Fault code:0001", "Please update new installation software!!", gen::V},
    };
    for (const Case& c : cases) {
        Rig r(c.appMode);
        WriteIdentity(r.s.st).Generation = gen::V;  // left over from an earlier card
        r.ports = {"/dev/ttyACM0"};
        r.cards["/dev/ttyACM0"] = Card{IdentReply(c.model)};
        r.device.Function_Detect();
        EXPECT_FALSE(r.s.st.Connected);
        // substr(11) strips the 11 characters of "Fault code:", so "Fault code:0003" gives the
        // refusal "0003".
        EXPECT_EQ(r.device.refusal(), c.fault.substr(11));
        EXPECT_EQ(r.host.infoLog, std::vector<std::string>{c.fault});
        ASSERT_EQ(r.host.boxes.size(), 1u);
        EXPECT_EQ(r.host.boxes[0].text, c.box);
        EXPECT_EQ(r.host.boxes[0].kind, MsgKind::Warning);
        EXPECT_TRUE(Has(r.host.status2History, c.fault));
        // A refused 0x00 still records generation III. 0x86 and 0x7E leave the stale generation V
        // set above.
        EXPECT_EQ(r.s.st.card.Generation, c.generationAfter);
        EXPECT_EQ(r.host.deviceText, "Device not EXIST");
        EXPECT_FALSE(r.link.isOpen());
    }
    // The debug edition reads 0x00 as 0x84.
    Rig r(0);
    r.ports = {"/dev/ttyACM0"};
    r.cards["/dev/ttyACM0"] = Card{IdentReply(0x00)};
    r.device.Function_Detect();
    EXPECT_TRUE(r.s.st.Connected);
    EXPECT_EQ(r.s.st.card.SectorCount, 256u);
    EXPECT_TRUE(r.host.boxes.empty());
}

// Once connected, a second detection sends a single three-byte ping and adds no identification
// lines.
TEST(Detect, ConnectedCardIsOnlyPinged) {
    Rig r;
    r.ports = {"/dev/ttyACM0"};
    r.cards["/dev/ttyACM0"] = Card{IdentReply(0x80)};
    r.device.Function_Detect();
    ASSERT_TRUE(r.s.st.Connected);
    r.link.writes.clear();
    r.host.infoLog.clear();
    r.device.Function_Detect();
    EXPECT_TRUE(r.s.st.Connected);
    ASSERT_EQ(r.link.writes.size(), 1u);
    EXPECT_EQ(r.link.writes[0].bytes, (Bytes{0x81, 0x70, 0xF1}));
    EXPECT_EQ(r.host.deviceText, "Device EXIST");
    EXPECT_TRUE(r.host.infoLog.empty());  // no new scan
    EXPECT_FALSE(r.s.busy());
}

// A 9-byte reply with model 0x11 gives generation I.
TEST(Detect, LostGenerationICardIsPingedTwiceReleasedOnceAndShownGone) {
    Rig r;
    r.ports = {"/dev/ttyACM0"};
    r.cards["/dev/ttyACM0"] = Card{IdentReply(0x11, {}, 9)};
    r.device.Function_Detect();
    ASSERT_TRUE(r.s.st.Connected);
    ASSERT_EQ(r.s.st.card.Generation, gen::I);
    r.cards["/dev/ttyACM0"].answersPing = false;
    r.link.writes.clear();
    uint64_t t0 = r.clock.nowMs();
    r.device.Function_Detect();
    EXPECT_FALSE(r.s.st.Connected);
    ASSERT_EQ(r.link.writes.size(), 3u);
    EXPECT_EQ(r.link.writes[0].bytes, (Bytes{0x81, 0x70, 0xF1}));
    EXPECT_EQ(r.link.writes[1].bytes, (Bytes{0x81, 0x70, 0xF1}));
    EXPECT_LT(r.link.writes[1].atMs - t0, 500u);
    EXPECT_EQ(r.link.writes[2].bytes, (Bytes{0x81, 0x90, 0x11}));
    // Detection ends exactly 300 ms after the unanswered release was written.
    EXPECT_EQ(r.clock.nowMs() - r.link.writes[2].atMs, 300u);  // no longer than the release's wait
    EXPECT_FALSE(r.link.isOpen());
    EXPECT_EQ(r.host.deviceText, "Device not EXIST");
    EXPECT_TRUE(r.device.window().serialField.empty());
}

// A lost generation V card (0x8C) gets the two pings and no release.
TEST(Detect, LostLaterGenerationsGetNoRelease) {
    Rig r;
    r.ports = {"/dev/ttyACM0"};
    r.cards["/dev/ttyACM0"] = Card{IdentReply(0x8C, {{13, 0x04}, {14, 0x00}}, 15)};
    r.device.Function_Detect();
    ASSERT_TRUE(r.s.st.Connected);
    r.cards["/dev/ttyACM0"].answersPing = false;
    r.link.writes.clear();
    r.device.Function_Detect();
    EXPECT_FALSE(r.s.st.Connected);
    EXPECT_EQ(r.link.writes.size(), 2u);  // two pings, nothing else
}

TEST(Detect, GenerationVIEntersCommandModeAndPingsWithItsOwnRequest) {
    Rig r;
    // With DebugFilter off, the debug lines checked below are expected in debugLog.
    r.s.st.DebugFilter = false;
    r.ports = {"/dev/ttyACM0"};
    // 30000 sectors reported.
    r.cards["/dev/ttyACM0"] = Card{IdentReply(0x8D, {{11, 0}, {12, 0}, {13, 0x75}, {14, 0x30}}, 15)};
    r.device.Function_Detect();
    ASSERT_TRUE(r.s.st.Connected);
    EXPECT_EQ(r.s.st.card.Generation, gen::VI);
    EXPECT_EQ(r.s.st.card.ModelCode, 0x8D);
    ASSERT_EQ(r.link.writes.size(), 2u);
    EXPECT_EQ(r.link.writes[1].bytes, Bytes{0xAA});
    // SectorCount is the aligned value 0x00008000 = 32768 logged below, not the 30000 reported.
    EXPECT_EQ(r.s.st.card.SectorCount, 32768u);
    EXPECT_EQ(r.s.st.card.Vkm6.VKM6_N_max, 30000u);
    EXPECT_EQ(r.s.st.card.Vkm6.VKM6_N_dirTable, 8u);
    EXPECT_EQ(r.s.st.card.SystemSectors, (std::array<uint16_t, 6>{30254, 30255, 0, 0, 30254, 30255}));
    for (const char* line : {"VKM6_N_max= 00007530", "VKM6_N_max_alligned64KB= 00008000",
                             "VKM6_N_AllocationTable= 00000002", "VKM6_N_dirTable= 8",
                             "VKM6_N_MaxFileDirItems= 2048", "Enter VKM6 CMD mode, send $AA to VKM6 device"})
        EXPECT_TRUE(Has(r.host.debugLog, line)) << line;
    EXPECT_EQ(r.s.st.card.RootSoftwareName, "SYSTEM");

    r.link.writes.clear();
    r.device.Function_Detect();
    EXPECT_TRUE(r.s.st.Connected);
    ASSERT_EQ(r.link.writes.size(), 1u);
    // The ping of a connected generation VI card is its four-byte request, not the three-byte one.
    EXPECT_EQ(r.link.writes[0].bytes, (Bytes{0x02, 0x81, 0x70, 0xF3}));

    r.link.writes.clear();
    r.device.FormCloseRelease();
    ASSERT_EQ(r.link.writes.size(), 1u);
    EXPECT_EQ(r.link.writes[0].bytes, (Bytes{0x12, 0xBE, 0xCB, 0xFB, 0xF7, 0xD1}));
}

// The test unit (0x7F) sends 0xAA right after identification. Its catalogue reader sees generation
// VI_Test already set and runs once.
TEST(Detect, TestUnitGetsCommandModeAtOnceAndKeepsItsCode) {
    Rig r;
    r.ports = {"/dev/ttyACM0"};
    r.cards["/dev/ttyACM0"] = Card{IdentReply(0x7F, {{13, 0x04}, {14, 0x00}}, 15)};
    int mappingReads = 0;
    r.device.options().catalog.readMappingAndFat = [&](Session& s) {
        EXPECT_EQ(s.st.card.Generation, gen::VI_Test);
        ++mappingReads;
        return true;
    };
    r.device.Function_Detect();
    ASSERT_TRUE(r.s.st.Connected);
    EXPECT_EQ(r.s.st.card.Generation, gen::VI_Test);
    EXPECT_EQ(mappingReads, 1);
    ASSERT_EQ(r.link.writes.size(), 2u);
    EXPECT_EQ(r.link.writes[1].bytes, Bytes{0xAA});
    EXPECT_EQ(r.s.st.card.SectorCount, 992u);
    EXPECT_EQ(r.s.st.card.SystemSectors, (std::array<uint16_t, 6>{1022, 1023, 1016, 1017, 1022, 1023}));
    // The classic table sectors are the first pair of SystemSectors, 1022 and 1023.
    EXPECT_EQ(r.s.st.classic.TableSectors, (std::array<uint16_t, 2>{1022, 1023})) << "the table in use starts at the first pair";
}

// Each family calls exactly one catalogue reader, and the connection follows that reader's result.
// A 9-byte reply with model 0x00 goes to readFat, unlike the refused 10-byte 0x00 reply in
// RefusedModels.
TEST(Detect, CatalogueReadersDecideTheConnection) {
    struct Case {
        Bytes ident;
        int reader;  // 0 readFat, 1 readMappingAndFat, 2 mountVI
    } cases[] = {
        {IdentReply(0x00, {}, 9), 0},
        {IdentReply(0x81), 0},
        {IdentReply(0x85), 0},
        {IdentReply(0x8A), 1},
        {IdentReply(0x8C, {{13, 0x04}, {14, 0x00}}, 15), 1},
        {IdentReply(0x8D, {{13, 0x75}, {14, 0x30}}, 15), 2},
    };
    for (const Case& c : cases) {
        for (bool ok : {true, false}) {
            Rig r;
            r.ports = {"/dev/ttyACM0"};
            r.cards["/dev/ttyACM0"] = Card{c.ident};
            int calls[3] = {0, 0, 0};
            // reader(k) returns a callable that counts into calls[k] and returns ok. calls is
            // captured by reference and lives in the same loop body as the detection that uses it.
            auto reader = [&, ok](int k) {
                return [&calls, k, ok](Session&) {
                    ++calls[k];
                    return ok;
                };
            };
            r.device.options().catalog.readFat = reader(0);
            r.device.options().catalog.readMappingAndFat = reader(1);
            r.device.options().catalog.mountVI = reader(2);
            r.device.Function_Detect();
            EXPECT_EQ(r.s.st.Connected, ok);
            for (int k = 0; k < 3; ++k) EXPECT_EQ(calls[k], k == c.reader ? 1 : 0) << k;
            // A failed catalogue read leaves the port open for the next detection to close.
            EXPECT_TRUE(r.link.isOpen());
            EXPECT_EQ(r.host.deviceText, ok ? "Device EXIST" : "Device not EXIST");
        }
    }
}

// Card{ident, true, false} answers pings but not 0xAA. mountVI must stay uncalled, no box is
// shown, and problem() must mention command mode.
TEST(Detect, ACardThatDoesNotEnterCommandModeIsNotConnected) {
    // Generation VI and the test unit must acknowledge AA; one that stays
    // silent (or vanished right after identification) is not connected and
    // is asked nothing about its file system.
    for (const Bytes& ident : {IdentReply(0x8D, {{13, 0x75}, {14, 0x30}}, 15),
                               IdentReply(0x7F, {{13, 0x04}, {14, 0x00}}, 15)}) {
        Rig r;
        r.ports = {"/dev/ttyACM0"};
        r.cards["/dev/ttyACM0"] = Card{ident, true, false};
        int mounts = 0;
        r.device.options().catalog.mountVI = [&](Session&) { return ++mounts, true; };
        r.device.Function_Detect();
        EXPECT_FALSE(r.s.st.Connected);
        EXPECT_EQ(mounts, 0);
        EXPECT_TRUE(r.host.boxes.empty());
        EXPECT_EQ(r.host.deviceText, "Device not EXIST");
        EXPECT_NE(r.device.problem().find("command mode"), std::string::npos) << r.device.problem();
    }
}

TEST(Detect, AMissingCatalogueReaderIsNotAConnection) {
    // Until a reader for the card's catalogue is installed, detection fails
    // its catalogue step and says so, for every family.
    for (const Bytes& ident : {IdentReply(0x84), IdentReply(0x8A), IdentReply(0x7F, {{13, 0x04}, {14, 0x00}}, 15),
                               IdentReply(0x8D, {{13, 0x75}, {14, 0x30}}, 15)}) {
        Rig r;
        r.ports = {"/dev/ttyACM0"};
        r.cards["/dev/ttyACM0"] = Card{ident};
        // Assigning {} clears every reader, so each family's catalogue step fails, and problem()
        // reports "no reader".
        r.device.options().catalog = {};
        r.device.Function_Detect();
        EXPECT_FALSE(r.s.st.Connected);
        EXPECT_EQ(r.host.deviceText, "Device not EXIST");
        EXPECT_NE(r.device.problem().find("no reader"), std::string::npos) << r.device.problem();
    }
}

// Each question box takes the next answer from host.answers. A first No stops after one question,
// and Yes then No asks two questions and does not update. Yes twice runs the update, and its
// result decides the connection.
TEST(Detect, GenerationVIWithoutFileSystemOffersTheUpdate) {
    struct Case {
        std::deque<Answer> answers;
        bool updateResult;
        size_t questions;
        bool updated;
        bool connected;
    } cases[] = {
        {{Answer::No}, true, 1, false, false},
        {{Answer::Yes, Answer::No}, true, 2, false, false},
        {{Answer::Yes, Answer::Yes}, true, 2, true, true},
        {{Answer::Yes, Answer::Yes}, false, 2, true, false},  // a failed update is not a connection
    };
    for (const Case& c : cases) {
        Rig r;
        r.ports = {"/dev/ttyACM0"};
        r.cards["/dev/ttyACM0"] = Card{IdentReply(0x8D, {{13, 0x75}, {14, 0x30}}, 15)};
        r.host.answers = c.answers;
        bool updated = false;
        r.device.options().catalog.mountVI = [](Session&) { return false; };
        r.device.options().catalog.updateVIFileSystem = [&](Session&) {
            updated = true;
            return c.updateResult;
        };
        r.device.Function_Detect();
        ASSERT_EQ(r.host.boxes.size(), c.questions);
        EXPECT_EQ(r.host.boxes[0].text, "File system is tool old(or no file system), Do you want to Update?");
        if (c.questions == 2) {
            EXPECT_EQ(r.host.boxes[1].text, "Update file system will erase all vehicle software, Do you want to Update?");
        }
        EXPECT_EQ(updated, c.updated);
        EXPECT_EQ(r.s.st.Connected, c.connected);
    }
}

// Each connected family is released on close, or not, as in the table. A sent release must finish
// within 300 ms.
TEST(Detect, CloseReleasePerGeneration) {
    struct Case {
        Bytes ident;
        Bytes release;  // empty: nothing is sent
    } cases[] = {
        {IdentReply(0x11, {}, 9), {0x81, 0x90, 0x11}},
        {IdentReply(0x81), {0x81, 0x90, 0x11}},
        {IdentReply(0x84), {}},
        {IdentReply(0x8B), {}},
        {IdentReply(0x8C, {{13, 0x04}, {14, 0x00}}, 15), {}},
        {IdentReply(0x7F, {{13, 0x04}, {14, 0x00}}, 15), {}},
        {IdentReply(0x8D, {{13, 0x75}, {14, 0x30}}, 15), {0x12, 0xBE, 0xCB, 0xFB, 0xF7, 0xD1}},
    };
    for (const Case& c : cases) {
        Rig r;
        r.ports = {"/dev/ttyACM0"};
        r.cards["/dev/ttyACM0"] = Card{c.ident};
        r.device.Function_Detect();
        ASSERT_TRUE(r.s.st.Connected);
        r.link.writes.clear();
        uint64_t t0 = r.clock.nowMs();
        r.device.FormCloseRelease();
        if (c.release.empty()) {
            EXPECT_TRUE(r.link.writes.empty());
        } else {
            ASSERT_EQ(r.link.writes.size(), 1u);
            EXPECT_EQ(r.link.writes[0].bytes, c.release);
            EXPECT_LE(r.clock.nowMs() - t0, 300u);
        }
    }
    // Nothing is sent for a card that is not connected.
    Rig r;
    r.link.OpenPort();
    WriteIdentity(r.s.st).Generation = gen::I;
    r.device.FormCloseRelease();
    EXPECT_TRUE(r.link.writes.empty());
}

// The identification reply arrives as its first two bytes and then the rest. With a stale
// generation VI identity set, model 0x84 must still come out as generation III with 256 sectors.
TEST(Detect, SplitIdentificationAfterALaterGenerationCard) {
    // After a generation VI card, a generation III card whose reply arrives in
    // pieces is still read whole.
    Rig r;
    WriteIdentity(r.s.st).Generation = gen::VI;
    r.ports = {"/dev/ttyACM0"};
    Bytes ident = IdentReply(0x84);
    r.link.script = [&](const Bytes& sent, size_t) -> std::vector<FakeLink::Chunk> {
        if (sent != Bytes{0x80}) return {};
        return {{2, Bytes(ident.begin(), ident.begin() + 2)}, {4, Bytes(ident.begin() + 2, ident.end())}};
    };
    r.device.Function_Detect();
    EXPECT_TRUE(r.s.st.Connected);
    EXPECT_EQ(r.s.st.card.Generation, gen::III);
    EXPECT_EQ(r.s.st.card.SectorCount, 256u);
}
