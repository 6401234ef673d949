// The texts the journal shows at detection and after a restore, as
// numbered templates in the four UI languages (0 English, 1 traditional
// Chinese, 2 simplified Chinese, 3 Japanese; UTF-8), with placeholders
// {0}, {1}, ... that JournalText fills. The operation names of the journal
// ("install", "erase", ...) in the same languages.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vkm {

namespace jtext {
enum : int {
    // A run, and the card's state before or after it.
    RunName,      // {0} operation, {1} RunDetail or empty, {2} start time
    RunDetail,    // {0} what the run adds and removes
    StateBefore,  // {0} RunName
    StateAfter,   // {0} RunName
    // Detection.
    Finished,                    // {0} operation, {1} start time, {2} entry folder
    Untouched,                   // {0} operation, {1} start time, {2} entry folder
    LostAtDetection,             // {0} operation, {1} start time, {2} CardNow text, {3} Lost text
    Interrupted,                 // {0} RunName, {1} CardNow text, {2} restore text
    TableUnreadableRestore,      // {0} restore text
    CatalogueUnreadableRestore,  // {0} restore text
    RestoreQuestion,             // {0} the finding
    // What the card shows now.
    NowTableUnreadable,
    NowCatalogueUnreadable,
    NowSectorsOverwritten,
    NowCatalogueOther,
    // Nothing can be restored.
    LostErase,           // {0} LostCatalogueKept or empty
    LostImage,           // {0} image file, {1} LostCatalogueKept or empty
    LostNotEnough,       // {0} LostCatalogueKept or empty
    LostNotEnoughNote,   // {0} the entry's note, {1} LostCatalogueKept or empty
    LostCatalogueKept,   // {0} path of the kept catalogue
    NoteNotRead,         // an entry's note: the card had not been read
    // What an entry keeps.
    KeptCatalogue,        // {0} file name
    KeptMapping,          // {0} file name
    KeptSectorOne,        // {0} count, {1} file names
    KeptSectorMany,       // {0} count, {1} file names
    KeptCompactionImage,  // {0} file name or path
    ListComma,            // between the items of a list
    ListAnd,              // before its last item
    KeptBare,             // {0} list, {1} operation, {2} entry folder (no closing stop)
    KeptSentence,         // {0} list, {1} operation, {2} entry folder
    KeptRestore,          // {0} list, {1} operation, {2} entry folder
    KeptNothing,          // {0} entry folder
    AfterRestore,         // {0} list, {1} RunName, {2} entry folder
    // The restore's report.
    RestoredOne,        // {0} StateBefore/StateAfter, {1} count, {2} what the journal keeps
    RestoredMany,       // {0} StateBefore/StateAfter, {1} count, {2} what the journal keeps
    RestoreFailed,      // {0} StateBefore/StateAfter, {1} why, {2} entry folder
    EntryOtherCard,     // {0} entry folder
    NotRestorable,      // {0} RunName, {1} Lost text, {2} entry folder
    NoCatalogue,        // {0} entry folder
    NoCatalogueTable,   // {0} entry folder
    // Why a restore failed.
    WhyCompactionImage,  // {0} path, {1} system error
    WhyKeptSector,       // {0} path
    WhySectorRead,       // {0} sector number
    WhyPairPartner,      // {0} sector number
    WhySectorWrite,      // {0} sector number
    WhyReadBack,         // {0} sector number
    WhyPhysicalWrite,    // {0} sector number
    WhyTableWrite,
    WhyNotAsRestored,
    Count
};
}  // namespace jtext

constexpr int kJournalTextCount = jtext::Count;

// Template `id` in language `lang` (English for a language outside 0..3);
// empty for a number outside the table.
std::string_view JournalTemplate(int id, uint8_t lang);

// Fills the placeholders {0}, {1}, ... of a template with args[0], args[1],
// ..., each inserted as it is: what an argument holds (a path with "{1}" in
// it) is never read as a placeholder. A placeholder with no argument, and
// any other brace, stays as written.
std::string FillTemplate(std::string_view tmpl, std::span<const std::string_view> args);

// The placeholder numbers of a template, in the order they appear.
std::vector<int> TemplatePlaceholders(std::string_view tmpl);

// Template `id` in `lang`, filled with args.
std::string JournalText(int id, uint8_t lang, std::initializer_list<std::string_view> args = {});

// Items joined as a list in `lang`: "a", "a and b", "a, b and c".
std::string JournalList(const std::vector<std::string>& items, uint8_t lang);

// A journal operation name ("install", "compaction and delete", "erase",
// ...) in `lang`; a name the table does not know stays as it is.
std::string JournalOperationName(std::string_view operation, uint8_t lang);

// The operation names the journal writes, in English (for checks).
std::span<const std::string_view> JournalOperationNames();

}  // namespace vkm
