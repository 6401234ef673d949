// The session's programming plan set aside while a tool or a recovery
// programs sectors of its own, and put back afterwards: a later Program run
// must never write their sectors, nor a table that maps them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/session.h"

namespace vkm {

class PlanAside {
public:
    // What becomes of the in-memory mapping when the plan is put back.
    enum class Mapping {
        Restore,     // the table as the plan had it (the work read nothing new)
        KeepRead,    // the table the work read from the card again
        ImageOnly,   // the plan's table image (the work starts without one); the
                     // mapping as the work left it
    };
    PlanAside(Session& s, Mapping mapping) : st_(s.st), display_(s.display), mapping_(mapping) {
        SessionState& st = s.st;
        records_ = std::move(st.SectorRecords);
        loaded_ = std::move(st.LoadedImage);
        program_ = std::move(st.ProgramImage);
        raw_ = st.RawImageLoaded;
        sectors_ = st.ProgramSectors;
        dirty_ = st.CatalogueDirty;
        compaction_ = st.classic.CompactionSource;
        manual_ = st.manual;
        if (mapping_ == Mapping::Restore) {
            l2p_ = st.classic.LogicalToPhysical;
            inUse_ = st.classic.PhysicalInUse;
        }
        // A recovery builds its table image from the journal: it starts
        // with none.
        if (mapping_ == Mapping::Restore) table_ = st.classic.MappingTableImage;
        if (mapping_ == Mapping::ImageOnly) table_ = std::move(st.classic.MappingTableImage);
        checksum_ = display_.Checksum;
        size_ = display_.ProgramSize;
        st.SectorRecords.assign(st.card.SectorCount, SectorRecord{});
        st.LoadedImage.clear();
        st.ProgramImage.clear();
        st.RawImageLoaded = st.CatalogueDirty = st.classic.CompactionSource = st.manual.writeToHere = false;
    }
    ~PlanAside() {
        st_.SectorRecords = std::move(records_);
        st_.LoadedImage = std::move(loaded_);
        st_.ProgramImage = std::move(program_);
        st_.RawImageLoaded = raw_;
        st_.ProgramSectors = sectors_;
        st_.CatalogueDirty = dirty_;
        st_.classic.CompactionSource = compaction_;
        st_.manual = manual_;
        display_.Checksum = checksum_;
        display_.ProgramSize = size_;
        if (mapping_ == Mapping::Restore) {
            st_.classic.LogicalToPhysical = std::move(l2p_);
            st_.classic.PhysicalInUse = std::move(inUse_);
        }
        if (mapping_ != Mapping::KeepRead) st_.classic.MappingTableImage = std::move(table_);
    }
    PlanAside(const PlanAside&) = delete;
    PlanAside& operator=(const PlanAside&) = delete;

private:
    SessionState& st_;
    PanelDisplay& display_;
    Mapping mapping_;
    std::vector<SectorRecord> records_;
    std::vector<uint8_t> loaded_, program_, table_;
    std::vector<uint16_t> l2p_;
    std::vector<uint8_t> inUse_;
    bool raw_, dirty_, compaction_;
    ManualPanelInputs manual_;
    uint32_t sectors_;
    std::string checksum_, size_;
};

}  // namespace vkm
