// Shared helpers of the view tests: a session without a cartridge, catalogue
// entries written the way packages and cards store them, and views whose card
// side reads a catalogue held by the test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/logs.h"
#include "app/null_link.h"
#include "app/plain_event_pump.h"
#include "app/session.h"
#include "support/recording_host.h"
#include "ui/views.h"

namespace vkm::test {

// An entry with its texts stored as given (bytes, no conversion).
inline VKM_FatData Entry(uint8_t kind, uint32_t start, uint32_t length, std::string_view name,
                         std::string_view path = "", std::string_view line2 = "", std::string_view line3 = "") {
    VKM_FatData e;
    e.Kind = kind;
    e.StartSector = start;
    e.SectorLength = length;
    const std::string_view lines[3] = {name, line2, line3};
    for (size_t l = 0; l < 3; ++l)
        std::memcpy(e.Title[l].data(), lines[l].data(), std::min(lines[l].size(), kTitleLineLength));
    std::memcpy(e.Description.data() + 1, path.data(), std::min<size_t>(path.size(), 96));
    return e;
}

// A card catalogue owned by the test, read by the card-side pane.
struct TestCard {
    CardGeneration generation = gen::III;
    uint32_t sectorCount = 128;
    std::vector<VKM_FatData> entries;
    std::vector<uint8_t> fresh;  // newly installed flags
    uint32_t viUsed = 0, viFree = 0;

    CardCatalogue catalogue() const {
        return {generation, entries, fresh, sectorCount, viUsed, viFree};
    }
};

// A recording host whose information boxes can be closed other than with OK.
class ViewHost : public RecordingHost {
public:
    Answer messageBox(const std::string& text, MsgKind kind) override {
        Answer a = RecordingHost::messageBox(text, kind);
        return kind == MsgKind::Information ? informationAnswer : a;
    }
    Answer informationAnswer = Answer::Ok;
};

struct ViewRig {
    explicit ViewRig(uint8_t appMode = 2, uint8_t lang = 0)
        : pump(clock), s(Edition{appMode, lang}, host, pump, clock, link),
          views(s, [this] { return card.catalogue(); }) {}

    // Loads the entries into the PC side and rebuilds it.
    void load(std::vector<VKM_FatData> entries) {
        s.st.LoadedPackages = std::move(entries);
        views.ItemFAT_IN();
    }
    void showCard(std::vector<VKM_FatData> entries, std::vector<uint8_t> fresh = {}) {
        card.entries = std::move(entries);
        card.fresh = std::move(fresh);
        views.ItemFAT_OUT();
    }

    // The list row whose first column reads `brand`.
    static size_t RowOf(const PaneModel& pane, const std::string& brand) {
        for (size_t i = 0; i < pane.list().size(); ++i)
            if (pane.brandText(pane.list()[i]) == brand) return i;
        ADD_FAILURE() << "no list row " << brand;
        return pane.list().size();
    }
    // Selects the node of a folder path in a pane.
    static void Open(PaneModel& pane, const std::vector<std::string>& path) {
        auto node = pane.findPath(path);
        ASSERT_TRUE(node.has_value());
        pane.selectNode(*node);
    }
    std::string msg(int m) const { return Msg(s, m); }

    VirtualClock clock;
    PlainEventPump pump;
    ViewHost host;
    NullLink link;
    Session s;
    TestCard card;
    FileManagerViews views;
};

}  // namespace vkm::test
