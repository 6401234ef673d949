#include "ui/classic_operations.h"

#include <algorithm>

#include "app/logs.h"
#include "catalog/card_ops.h"
#include "catalog/fat.h"
#include "catalog/mapping_table.h"
#include "device/sector_ops.h"

namespace vkm {

namespace {

// The row holds the system software (catalogue entry 1), which is never removed.
bool HoldsSystem(const FAT_ShowItem& row) {
    return std::find(row.ShowEntries.begin(), row.ShowEntries.end(), 1u) != row.ShowEntries.end();
}

bool AskRemove(Session& s, size_t count) {
    if (s.edition.is(AppMode::Installer)) return true;
    return s.host.messageBox(Msg(s, msg::Remove) + std::to_string(count) + Msg(s, msg::Items),
                             MsgKind::Confirmation) == Answer::Yes;
}

void RefuseSystemRow(Session& s) {
    if (!s.edition.is(AppMode::Installer)) s.host.messageBox(Msg(s, msg::CannotRemoveSystemFile), MsgKind::Error);
}

// Takes the entries of the rows out of the plan; on IV, V and the test unit
// their sectors are released at once (those another entry still uses stay).
void RemoveEntries(SessionState& st, const std::vector<uint32_t>& entries) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (uint32_t e : entries) {
        if (e == 0 || e > st.classic.WorkingFat.size()) continue;
        VKM_FatData& entry = st.classic.WorkingFat[e - 1];
        if (entry.Kind == 0) continue;
        entry.Kind = 0;
        ranges.emplace_back(entry.StartSector, uint64_t{entry.StartSector} + entry.SectorLength);
    }
    if (!IsMappedGeneration(st.card.Generation)) return;
    EnsureMappingTables(st);
    const uint64_t limit = std::min<uint64_t>(st.card.SectorCount, kMappingEntries);
    std::vector<uint8_t> kept(limit, 0);
    for (const VKM_FatData& e : st.classic.WorkingFat)
        if (e.Kind != 0)
            for (uint64_t i = e.StartSector; i < uint64_t{e.StartSector} + e.SectorLength && i < limit; ++i) kept[i] = 1;
    if (st.SectorRecords.size() < limit) st.SectorRecords.resize(limit);
    for (const auto& [from, to] : ranges) {
        for (uint64_t i = from; i < to && i < limit; ++i) {
            if (kept[i]) continue;
            st.SectorRecords[i].program = false;
            st.SectorRecords[i].eraseFirst = true;
            const uint16_t p = st.classic.LogicalToPhysical[i];
            if (p <= st.card.SectorCount && p < st.classic.PhysicalInUse.size()) st.classic.PhysicalInUse[p] = 0;
            st.classic.LogicalToPhysical[i] = kUnmapped;
        }
    }
}

// The common end of both deletes: the rows' entries leave the plan, the
// card-side pane is rebuilt and, when asked, the card is programmed.
DeleteOutcome RemoveRows(Session& s, FileManagerViews& views, std::vector<uint32_t> rows, bool programAtOnce) {
    SessionState& st = s.st;
    const auto& items = views.card().items();
    std::vector<uint32_t> entries;
    for (uint32_t r : rows) {
        if (r >= items.size()) continue;
        if (HoldsSystem(items[r])) {
            s.host.infoLogAppend("The system software stays: " + items[r].ShowName);
            continue;
        }
        entries.insert(entries.end(), items[r].ShowEntries.begin(), items[r].ShowEntries.end());
    }
    if (entries.empty()) return DeleteOutcome::Nothing;

    // The first install or delete since the catalogue was read starts a new
    // plan; later ones add to it (so a delete never drops an install's plan).
    if (st.CatalogueFresh) StartNewProgramPlan(s);
    st.CatalogueFresh = st.classic.CatalogueRead = false;
    RemoveEntries(st, entries);
    views.ItemFAT_OUT();
    st.CatalogueDirty = true;
    st.ProgramSectors = st.card.SectorCount;
    UI_Program_ProgressBar_Status(s, 0, 1);
    s.display.ProgramButtonsEnabled = true;
    if (!programAtOnce) return DeleteOutcome::Planned;

    if (Function_Auto(s)) {
        s.host.beep();
        if (IsMappedGeneration(st.card.Generation)) Function_Read_MAPPING_TABLE(s);
        Function_ReadFAT(s);
        s.host.setStatus1(Msg(s, msg::RemoveOk));
        UI_Program_ProgressBar_Status(s, 0, 1);
        return DeleteOutcome::Removed;
    }
    for (int i = 0; i < 3; ++i) s.host.beep();
    s.host.messageBox(Msg(s, msg::ProgramFail), MsgKind::Error);
    s.host.setStatus1(Msg(s, msg::RemoveFail));
    return DeleteOutcome::ProgramFailed;
}

}  // namespace

InstallRow InstallRowOf(const FileManagerViews& views, uint32_t row) {
    InstallRow r;
    const auto& items = views.pc().items();
    if (row >= items.size()) return r;
    r.name = items[row].ShowName;
    r.entries = items[row].ShowEntries;
    return r;
}

std::vector<CardRowKey> CardRowKeys(const SessionState& st, const FileManagerViews& views) {
    // The rows as the card side would show the plan now: the card's own and
    // those this install batch has already added (the pane is rebuilt only
    // after the batch), so a package loaded twice is not installed twice.
    std::vector<CardRowKey> keys;
    for (const FAT_ShowItem& row : BuildItemTable(st.classic.WorkingFat, views.legacyText())) {
        const uint32_t first = row.ShowEntries.empty() ? 0 : row.ShowEntries.front();
        if (first == 0 || first > st.classic.WorkingFat.size()) continue;
        keys.push_back({row.ShowName, TitleText(st.classic.WorkingFat[first - 1], 1)});
    }
    return keys;
}

DeleteOutcome function_VKM3_DELETE(Session& s, FileManagerViews& views) {
    Debug_function_trace(s, "function_VKM3_DELETE");
    PaneModel& card = views.card();
    if (card.selectedCount() == 0) return DeleteOutcome::Nothing;
    if (!AskRemove(s, card.selectedCount())) return DeleteOutcome::Declined;
    std::vector<uint32_t> rows;
    bool refused = false;
    for (size_t i = 0; i < card.list().size(); ++i) {
        if (!card.isSelected(i)) continue;
        const ListRow r = card.list()[i];
        if (r.folder) {
            const std::vector<uint32_t> under = card.rowsUnder(r.index);
            rows.insert(rows.end(), under.begin(), under.end());
        } else if (r.index < card.items().size() && HoldsSystem(card.items()[r.index])) {
            RefuseSystemRow(s);
            card.setSelected(i, false);
            refused = true;
        } else {
            rows.push_back(r.index);
        }
    }
    if (refused) views.ListView_FAT_OUTSelectItem();
    return RemoveRows(s, views, std::move(rows), s.edition.is(AppMode::Customer));
}

DeleteOutcome DeleteCardRows(Session& s, FileManagerViews& views, std::span<const uint32_t> rows, bool programAtOnce) {
    Debug_function_trace(s, "function_VKM3_DELETE");
    if (rows.empty()) return DeleteOutcome::Nothing;
    if (!AskRemove(s, rows.size())) return DeleteOutcome::Declined;
    std::vector<uint32_t> kept;
    for (uint32_t r : rows) {
        if (r < views.card().items().size() && HoldsSystem(views.card().items()[r])) {
            RefuseSystemRow(s);
            continue;
        }
        kept.push_back(r);
    }
    return RemoveRows(s, views, std::move(kept), programAtOnce);
}

CardOperations ClassicCardOperations(Session& s, FileManagerViews& views) {
    CardOperations o;
    o.Function_FATADD = [&s, &views](uint32_t row) {
        return Function_FATADD(s, InstallRowOf(views, row), CardRowKeys(s.st, views));
    };
    o.Function_Auto = [&s] { return Function_Auto(s).ok; };
    o.Function_Read_MAPPING_TABLE = [&s] { return Function_Read_MAPPING_TABLE(s); };
    o.Function_ReadFAT = [&s] { return Function_ReadFAT(s); };
    o.function_VKM3_DELETE = [&s, &views] { return function_VKM3_DELETE(s, views) != DeleteOutcome::ProgramFailed; };
    o.PlanHasChanges = [&s] { return ClassicPlanHasChanges(s.st); };
    return o;
}

}  // namespace vkm
