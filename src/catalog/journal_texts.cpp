/*
 * Holds every journal message as a compile-time table of numbered rows, each carrying the same
 * text in four languages, plus a separate table of operation names keyed by their English
 * spelling. A lookup picks a row by jtext number and a column by language, falling back to column
 * 0 for an unknown language. FillTemplate scans a template once and replaces each "{n}" that
 * PlaceholderAt recognises with the n-th argument; TemplatePlaceholders uses the same recogniser
 * to list the numbers only. JournalText chains the lookup and the fill, and JournalList joins
 * items using the ListComma and ListAnd rows.
 */
#include "catalog/journal_texts.h"

#include <array>

namespace vkm {
namespace {

// Column count of every Row. JournalTemplate and JournalOperationName treat any language at or
// above it as column 0.
constexpr size_t kLanguages = 4;

struct Row {
    // Indexed by language number. The views point at string literals, so they stay valid for the
    // whole program and can be returned without copying.
    std::string_view text[kLanguages];
};

// A row tagged with the jtext number it must sit at.
struct Numbered {
    // Only InOrder reads this, to check that row i holds text number i; lookups index by position
    // instead.
    int id;
    Row row;
};

// One row per jtext number, in its order: English, traditional Chinese,
// simplified Chinese, Japanese.
constexpr std::array<Numbered, jtext::Count> kTexts = {{
    {jtext::RunName,
     {{"the {0}{1} started at {2}",
       "於 {2} 開始的{0}{1}",
       "于 {2} 开始的{0}{1}",
       "{2} に開始した{0}{1}"}}},
    {jtext::RunDetail,
     {{" ({0})",
       "（{0}）",
       "（{0}）",
       "（{0}）"}}},
    {jtext::StateBefore,
     {{"as it was before {0}",
       "{0}之前的狀態",
       "{0}之前的状态",
       "{0}の前の状態"}}},
    {jtext::StateAfter,
     {{"as {0} left it",
       "{0}之後的狀態",
       "{0}之后的状态",
       "{0}の後の状態"}}},
    {jtext::Finished,
     {{"The {0} of {1} had written everything before it was cut off; the card reads as after it. Its journal entry "
       "{2} is complete.",
       "{1} 的{0}在中斷前已全部寫入；卡匣的讀取結果與完成後相同。其日誌項目 {2} 已完成。",
       "{1} 的{0}在中断前已全部写入；卡匣的读取结果与完成后相同。其日志条目 {2} 已完成。",
       "{1} の{0}は、中断される前にすべて書き込み終えていました。カートリッジは完了後の状態で読み取れます。"
       "ジャーナルエントリ {2} は完了しました。"}}},
    {jtext::Untouched,
     {{"The {0} of {1} stopped before it changed the card; the card is as it was before. Its journal entry {2} is "
       "closed.",
       "{1} 的{0}在變更卡匣前即已停止；卡匣維持原狀。其日誌項目 {2} 已關閉。",
       "{1} 的{0}在更改卡匣前即已停止；卡匣保持原状。其日志条目 {2} 已关闭。",
       "{1} の{0}は、カートリッジを変更する前に停止しました。カートリッジは元のままです。"
       "ジャーナルエントリ {2} は閉じられました。"}}},
    {jtext::LostAtDetection,
     {{"This card's {0} started at {1} did not finish. {2} {3}",
       "此卡匣於 {1} 開始的{0}未完成。{2}{3}",
       "此卡匣于 {1} 开始的{0}未完成。{2}{3}",
       "このカートリッジで {1} に開始した{0}が完了しませんでした。{2}{3}"}}},
    {jtext::Interrupted,
     {{"On this card, {0} did not finish: the cable was pulled, the card lost power or the program ended during the "
       "run. {1} {2}",
       "此卡匣上{0}未完成：執行期間傳輸線被拔除、卡匣斷電或程式已結束。{1}{2}",
       "此卡匣上{0}未完成：执行期间数据线被拔除、卡匣断电或程序已结束。{1}{2}",
       "このカートリッジで、{0}が完了しませんでした。実行中にケーブルが抜かれたか、カートリッジの電源が切れたか、"
       "プログラムが終了しました。{1}{2}"}}},
    {jtext::TableUnreadableRestore,
     {{"This card's mapping table does not read. {0}",
       "此卡匣的對應表無法讀取。{0}",
       "此卡匣的映射表无法读取。{0}",
       "このカートリッジのマッピングテーブルを読み取れません。{0}"}}},
    {jtext::CatalogueUnreadableRestore,
     {{"This card's catalogue does not read. {0}",
       "此卡匣的檔案配置表無法讀取。{0}",
       "此卡匣的档案配置表无法读取。{0}",
       "このカートリッジのファイルアロケーションテーブルを読み取れません。{0}"}}},
    {jtext::RestoreQuestion,
     {{"{0} Restore the card now?",
       "{0}要立即還原卡匣嗎？",
       "{0}要立即还原卡匣吗？",
       "{0}今すぐカートリッジを復元しますか？"}}},
    {jtext::NowTableUnreadable,
     {{"The card's mapping table does not read, so the card lists nothing, although its packages are still in the "
       "flash.",
       "卡匣的對應表無法讀取，因此卡匣未列出任何檔案，但其軟體仍在快閃記憶體中。",
       "卡匣的映射表无法读取，因此卡匣未列出任何档案，但其软件仍在闪存中。",
       "カートリッジのマッピングテーブルを読み取れないため、何も一覧表示されませんが、"
       "ソフトウェアはフラッシュメモリに残っています。"}}},
    {jtext::NowCatalogueUnreadable,
     {{"The card's catalogue does not read, so the card lists nothing.",
       "卡匣的檔案配置表無法讀取，因此卡匣未列出任何檔案。",
       "卡匣的档案配置表无法读取，因此卡匣未列出任何档案。",
       "カートリッジのファイルアロケーションテーブルを読み取れないため、何も一覧表示されません。"}}},
    {jtext::NowSectorsOverwritten,
     {{"The card lists what it listed before the run, but sectors it names were overwritten.",
       "卡匣列出的內容與執行前相同，但其中所指的磁區已被覆寫。",
       "卡匣列出的内容与执行前相同，但其中所指的扇区已被覆盖。",
       "カートリッジには実行前と同じ内容が一覧表示されますが、そこで指しているセクタは上書きされています。"}}},
    {jtext::NowCatalogueOther,
     {{"The card's catalogue is neither the one it had before the run nor the one the run was writing.",
       "卡匣的檔案配置表既不是執行前的內容，也不是執行中正在寫入的內容。",
       "卡匣的档案配置表既不是执行前的内容，也不是执行中正在写入的内容。",
       "カートリッジのファイルアロケーションテーブルは、実行前のものでも、実行中に書き込んでいたものでもありません。"}}},
    {jtext::LostErase,
     {{"What the card held cannot be written back from the journal.{0}",
       "無法從日誌寫回卡匣原有的內容。{0}",
       "无法从日志写回卡匣原有的内容。{0}",
       "カートリッジにあった内容はジャーナルから書き戻せません。{0}"}}},
    {jtext::LostImage,
     {{"The whole-card image {0} was being programmed: program it again.{1}",
       "當時正在燒錄整張卡匣的映像檔 {0}：請重新燒錄。{1}",
       "当时正在烧录整张卡匣的镜像文件 {0}：请重新烧录。{1}",
       "カートリッジ全体のイメージ {0} を書き込み中でした。もう一度書き込んでください。{1}"}}},
    {jtext::LostNotEnough,
     {{"The journal does not keep enough to restore the card.{0}",
       "日誌保存的資料不足以還原卡匣。{0}",
       "日志保存的数据不足以还原卡匣。{0}",
       "ジャーナルには、カートリッジを復元するのに十分な内容が保存されていません。{0}"}}},
    {jtext::LostNotEnoughNote,
     {{"The journal does not keep enough to restore the card ({0}).{1}",
       "日誌保存的資料不足以還原卡匣（{0}）。{1}",
       "日志保存的数据不足以还原卡匣（{0}）。{1}",
       "ジャーナルには、カートリッジを復元するのに十分な内容が保存されていません（{0}）。{1}"}}},
    {jtext::LostCatalogueKept,
     {{" The catalogue the card had is kept in {0}.",
       "卡匣原有的檔案配置表保存在 {0}。",
       "卡匣原有的档案配置表保存在 {0}。",
       "カートリッジにあったファイルアロケーションテーブルは {0} に保存されています。"}}},
    {jtext::NoteNotRead,
     {{"The card had not been read before the run.",
       "執行前未曾讀取卡匣",
       "执行前未曾读取卡匣",
       "実行前にカートリッジが読み取られていませんでした"}}},
    {jtext::KeptCatalogue,
     {{"the catalogue sector ({0})",
       "檔案配置表磁區（{0}）",
       "档案配置表扇区（{0}）",
       "ファイルアロケーションテーブルのセクタ（{0}）"}}},
    {jtext::KeptMapping,
     {{"the mapping table ({0})",
       "對應表（{0}）",
       "映射表（{0}）",
       "マッピングテーブル（{0}）"}}},
    {jtext::KeptSectorOne,
     {{"{0} sector an erase or a write took ({1})",
       "被清除或覆寫前的 {0} 個磁區（{1}）",
       "被清除或覆盖前的 {0} 个扇区（{1}）",
       "消去または上書きされる前の {0} 個のセクタ（{1}）"}}},
    {jtext::KeptSectorMany,
     {{"{0} sectors an erase or a write took ({1})",
       "被清除或覆寫前的 {0} 個磁區（{1}）",
       "被清除或覆盖前的 {0} 个扇区（{1}）",
       "消去または上書きされる前の {0} 個のセクタ（{1}）"}}},
    {jtext::KeptCompactionImage,
     {{"the card image the compaction read ({0})",
       "可用空間整理時讀取的卡匣映像檔（{0}）",
       "可用空间整理时读取的卡匣镜像文件（{0}）",
       "空き容量の整理で読み取ったカートリッジイメージ（{0}）"}}},
    {jtext::ListComma,
     {{", ",
       "、",
       "、",
       "、"}}},
    {jtext::ListAnd,
     {{" and ",
       "及",
       "及",
       "と"}}},
    {jtext::KeptBare,
     {{"The journal keeps {0} as the card held them before the {1}, in {2}",
       "日誌在 {2} 保存了{1}之前卡匣上的{0}",
       "日志在 {2} 保存了{1}之前卡匣上的{0}",
       "ジャーナルには、{1}の前にカートリッジにあった{0}が {2} に保存されています"}}},
    {jtext::KeptSentence,
     {{"The journal keeps {0} as the card held them before the {1}, in {2}.",
       "日誌在 {2} 保存了{1}之前卡匣上的{0}。",
       "日志在 {2} 保存了{1}之前卡匣上的{0}。",
       "ジャーナルには、{1}の前にカートリッジにあった{0}が {2} に保存されています。"}}},
    {jtext::KeptRestore,
     {{"The journal keeps {0} as the card held them before the {1}, in {2}; restoring writes them back and reads the "
       "card again.",
       "日誌在 {2} 保存了{1}之前卡匣上的{0}；還原時會將其寫回，並重新讀取卡匣。",
       "日志在 {2} 保存了{1}之前卡匣上的{0}；还原时会将其写回，并重新读取卡匣。",
       "ジャーナルには、{1}の前にカートリッジにあった{0}が {2} に保存されています。"
       "復元するとそれらを書き戻し、カートリッジを読み直します。"}}},
    {jtext::KeptNothing,
     {{"The journal entry {0} keeps nothing of the card.",
       "日誌項目 {0} 未保存卡匣的任何內容。",
       "日志条目 {0} 未保存卡匣的任何内容。",
       "ジャーナルエントリ {0} にはカートリッジの内容が何も保存されていません。"}}},
    {jtext::AfterRestore,
     {{"The journal keeps {0} as the card held them after {1}, in {2}; restoring writes them back and reads the card "
       "again.",
       "日誌在 {2} 保存了{1}之後卡匣上的{0}；還原時會將其寫回，並重新讀取卡匣。",
       "日志在 {2} 保存了{1}之后卡匣上的{0}；还原时会将其写回，并重新读取卡匣。",
       "ジャーナルには、{1}の後にカートリッジにあった{0}が {2} に保存されています。"
       "復元するとそれらを書き戻し、カートリッジを読み直します。"}}},
    {jtext::RestoredOne,
     {{"The card was restored {0} ({1} write), read back and compared. {2}",
       "卡匣已還原為{0}（寫入 {1} 次），並已讀回比對。{2}",
       "卡匣已还原为{0}（写入 {1} 次），并已读回比对。{2}",
       "カートリッジを {0}に復元しました（書き込み {1} 回）。読み戻して照合済みです。{2}"}}},
    {jtext::RestoredMany,
     {{"The card was restored {0} ({1} writes), read back and compared. {2}",
       "卡匣已還原為{0}（寫入 {1} 次），並已讀回比對。{2}",
       "卡匣已还原为{0}（写入 {1} 次），并已读回比对。{2}",
       "カートリッジを {0}に復元しました（書き込み {1} 回）。読み戻して照合済みです。{2}"}}},
    {jtext::RestoreFailed,
     {{"The card could not be restored {0}: {1}. The journal entry {2} stays as it is; try again once the card "
       "answers.",
       "無法將卡匣還原為{0}：{1}。日誌項目 {2} 保持不變；請待卡匣有回應後再試一次。",
       "无法将卡匣还原为{0}：{1}。日志条目 {2} 保持不变；请待卡匣有响应后再试一次。",
       "カートリッジを {0}に復元できませんでした：{1}。ジャーナルエントリ {2} はそのまま残ります。"
       "カートリッジが応答するようになったら、もう一度お試しください。"}}},
    {jtext::EntryOtherCard,
     {{"The journal entry {0} is for a card of another kind; nothing was written.",
       "日誌項目 {0} 屬於其他種類的卡匣；未寫入任何資料。",
       "日志条目 {0} 属于其他种类的卡匣；未写入任何数据。",
       "ジャーナルエントリ {0} は別の種類のカートリッジのものです。何も書き込まれませんでした。"}}},
    {jtext::NotRestorable,
     {{"On this card, {0} did not finish. {1} Its journal entry {2} is closed.",
       "此卡匣上{0}未完成。{1}其日誌項目 {2} 已關閉。",
       "此卡匣上{0}未完成。{1}其日志条目 {2} 已关闭。",
       "このカートリッジで、{0}が完了しませんでした。{1}ジャーナルエントリ {2} は閉じられました。"}}},
    {jtext::NoCatalogue,
     {{"The journal entry {0} does not hold the card's catalogue; nothing was written.",
       "日誌項目 {0} 未保存卡匣的檔案配置表；未寫入任何資料。",
       "日志条目 {0} 未保存卡匣的档案配置表；未写入任何数据。",
       "ジャーナルエントリ {0} にはカートリッジのファイルアロケーションテーブルが保存されていません。"
       "何も書き込まれませんでした。"}}},
    {jtext::NoCatalogueTable,
     {{"The journal entry {0} does not hold the card's catalogue and mapping table; nothing was written.",
       "日誌項目 {0} 未保存卡匣的檔案配置表及對應表；未寫入任何資料。",
       "日志条目 {0} 未保存卡匣的档案配置表及映射表；未写入任何数据。",
       "ジャーナルエントリ {0} にはカートリッジのファイルアロケーションテーブルとマッピングテーブルが保存されていません。"
       "何も書き込まれませんでした。"}}},
    {jtext::WhyCompactionImage,
     {{"the compaction's card image {0} cannot be read: {1}",
       "無法讀取可用空間整理的卡匣映像檔 {0}：{1}",
       "无法读取可用空间整理的卡匣镜像文件 {0}：{1}",
       "空き容量の整理のカートリッジイメージ {0} を読み取れません：{1}"}}},
    {jtext::WhyKeptSector,
     {{"the kept sector {0} cannot be read",
       "無法讀取保存的磁區 {0}",
       "无法读取保存的扇区 {0}",
       "保存したセクタ {0} を読み取れません"}}},
    {jtext::WhySectorRead,
     {{"sector {0} cannot be read",
       "無法讀取磁區 {0}",
       "无法读取扇区 {0}",
       "セクタ {0} を読み取れません"}}},
    {jtext::WhyPairPartner,
     {{"sector {0} cannot be read and kept before its pair is erased",
       "清除磁區組之前，無法讀取並保存磁區 {0}",
       "清除扇区对之前，无法读取并保存扇区 {0}",
       "ペアを消去する前にセクタ {0} を読み取って保存できません"}}},
    {jtext::WhySectorWrite,
     {{"sector {0} could not be written",
       "無法寫入磁區 {0}",
       "无法写入扇区 {0}",
       "セクタ {0} に書き込めませんでした"}}},
    {jtext::WhyReadBack,
     {{"sector {0} did not read back as written",
       "磁區 {0} 讀回的內容與寫入的不符",
       "扇区 {0} 读回的内容与写入的不符",
       "セクタ {0} を読み戻した内容が書き込んだ内容と一致しません"}}},
    {jtext::WhyPhysicalWrite,
     {{"physical sector {0} could not be written",
       "無法寫入實體磁區 {0}",
       "无法写入物理扇区 {0}",
       "物理セクタ {0} に書き込めませんでした"}}},
    {jtext::WhyTableWrite,
     {{"the mapping table could not be written",
       "無法寫入對應表",
       "无法写入映射表",
       "マッピングテーブルに書き込めませんでした"}}},
    {jtext::WhyNotAsRestored,
     {{"the card does not read back as restored",
       "卡匣讀回的內容與還原的內容不符",
       "卡匣读回的内容与还原的内容不符",
       "カートリッジを読み戻した内容が復元した内容と一致しません"}}},
}};

// Each row sits at its own number.
constexpr bool InOrder() {
    // Rows left out at the end of kTexts are value-initialised with id 0, so a missing row also
    // fails this check at any index above 0.
    for (size_t i = 0; i < kTexts.size(); ++i)
        if (kTexts[i].id != static_cast<int>(i)) return false;
    return true;
}
// A row inserted, removed or reordered without the enum changing with it stops the build here,
// instead of showing the wrong message at run time.
static_assert(InOrder(), "kTexts rows must follow the jtext numbers");

// Every operation a run of the journal is named by.
constexpr std::array<Row, 12> kOperations = {{
    {{"install", "安裝", "安装", "インストール"}},
    {{"delete", "刪除", "删除", "削除"}},
    {{"install and delete", "安裝與刪除", "安装与删除", "インストールと削除"}},
    {{"catalogue write", "檔案配置表寫入", "档案配置表写入", "ファイルアロケーションテーブルの書き込み"}},
    {{"compaction", "可用空間整理", "可用空间整理", "空き容量の整理"}},
    {{"compaction and install", "可用空間整理與安裝", "可用空间整理与安装", "空き容量の整理とインストール"}},
    {{"compaction and delete", "可用空間整理與刪除", "可用空间整理与删除", "空き容量の整理と削除"}},
    {{"compaction and install and delete", "可用空間整理、安裝與刪除", "可用空间整理、安装与删除",
      "空き容量の整理、インストールと削除"}},
    {{"image", "映像檔燒錄", "镜像文件烧录", "イメージの書き込み"}},
    {{"program", "燒錄", "烧录", "書き込み"}},
    {{"erase", "清除", "清除", "消去"}},
    {{"mapping table", "對應表寫入", "映射表写入", "マッピングテーブルの書き込み"}},
}};

// Built at compile time by an immediately called lambda, so JournalOperationNames can hand out a
// span over static storage that never dangles.
constexpr std::array<std::string_view, kOperations.size()> kOperationNames = [] {
    std::array<std::string_view, kOperations.size()> names{};
    // Column 0 is the English name, the same spelling JournalOperationName matches against.
    for (size_t i = 0; i < kOperations.size(); ++i) names[i] = kOperations[i].text[0];
    return names;
}();

// A placeholder at tmpl[at] ("{" digits "}"): its number and length.
bool PlaceholderAt(std::string_view tmpl, size_t at, size_t* number, size_t* length) {
    // The caller must pass at < tmpl.size(). At most four digits are taken: "{12}" gives number 12
    // and length 4, while "{12345}" is rejected because the character after four digits is '5',
    // not '}'. The limit also keeps n far from overflowing.
    constexpr size_t kMaxDigits = 4;
    if (tmpl[at] != '{') return false;
    size_t end = at + 1, n = 0;
    while (end < tmpl.size() && end - at - 1 < kMaxDigits && tmpl[end] >= '0' && tmpl[end] <= '9')
        n = n * 10 + static_cast<size_t>(tmpl[end++] - '0');
    // Rejects "{}" (no digits), a '{' whose digits run to the end of the template, and digits not
    // closed by '}'. In each case the caller treats the '{' as plain text.
    if (end == at + 1 || end >= tmpl.size() || tmpl[end] != '}') return false;
    *number = n;
    *length = end - at + 1;
    return true;
}

}  // namespace

std::string_view JournalTemplate(int id, uint8_t lang) {
    // An out-of-range number yields an empty view, which FillTemplate turns into an empty string
    // rather than failing.
    if (id < 0 || id >= jtext::Count) return {};
    // Example: lang 7 with id RunDetail falls back to column 0 and gives " ({0})".
    return kTexts[static_cast<size_t>(id)].row.text[lang < kLanguages ? lang : 0];
}

std::string FillTemplate(std::string_view tmpl, std::span<const std::string_view> args) {
    std::string out;
    // Reserves only the template's length. Arguments usually make the result longer, and the
    // string then grows as usual.
    out.reserve(tmpl.size());
    for (size_t i = 0; i < tmpl.size();) {
        size_t n = 0, len = 0;
        // A placeholder with no matching argument fails this test, so only its '{' is copied
        // below. Its digits and '}' follow one at a time on later turns, leaving "{3}" verbatim
        // when three args are given. Argument text is appended to out and never rescanned.
        if (PlaceholderAt(tmpl, i, &n, &len) && n < args.size()) {
            out += args[n];
            i += len;
        } else {
            // Copies byte by byte. UTF-8 characters outside ASCII pass through intact, because
            // their bytes are all at or above 0x80 and never match '{', a digit or '}'.
            out += tmpl[i++];
        }
    }
    return out;
}

// Keeps order and repeats, so "{1} then {0}, {1}" gives [1, 0, 1]. Text that PlaceholderAt
// rejects, such as "{}" or a run of five digits, is skipped.
std::vector<int> TemplatePlaceholders(std::string_view tmpl) {
    std::vector<int> out;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        size_t n = 0, len = 0;
        if (PlaceholderAt(tmpl, i, &n, &len)) {
            out.push_back(static_cast<int>(n));
            // Together with the loop's ++i, this moves past the whole placeholder, so the digits
            // of "{12}" are not scanned again as a new start.
            i += len - 1;
        }
    }
    return out;
}

std::string JournalText(int id, uint8_t lang, std::initializer_list<std::string_view> args) {
    // The span views the initializer_list's backing array. That array lives until the end of the
    // full expression containing the call, which is long enough for FillTemplate to copy from it.
    return FillTemplate(JournalTemplate(id, lang), std::span<const std::string_view>(args.begin(), args.size()));
}

std::string JournalList(const std::vector<std::string>& items, uint8_t lang) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        // Every separator but the last is ListComma, and the last is ListAnd. For "a", "b", "c" in
        // English this gives "a, b and c"; in the Chinese and Japanese columns the separators
        // carry no spaces. An empty vector gives an empty string, and a single item comes back
        // unchanged.
        if (i > 0) out += JournalTemplate(i + 1 == items.size() ? jtext::ListAnd : jtext::ListComma, lang);
        out += items[i];
    }
    return out;
}

std::string JournalOperationName(std::string_view operation, uint8_t lang) {
    // Exact, case-sensitive comparison against the English column; the first matching row wins.
    for (const Row& r : kOperations)
        if (r.text[0] == operation) return std::string(r.text[lang < kLanguages ? lang : 0]);
    // An unknown name comes back as given, so any operation string still shows, only untranslated.
    return std::string(operation);
}

// Returns the English column of kOperations in table order, viewed in place rather than copied.
std::span<const std::string_view> JournalOperationNames() { return kOperationNames; }

}  // namespace vkm
