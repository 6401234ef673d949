/*
 * Holds the program's own message texts as one constant table, with a row per window message
 * number and a column per language, and WindowText picks one cell from it. The winmsg numbers are
 * row indices, so a new message needs a row appended here at its number, with kWindowMessageCount
 * raised to match. The texts are string literals with static storage, so the returned views stay
 * valid for the whole run.
 */
#include "app/window_messages.h"

#include <array>

namespace vkm {
namespace {

// Four views in the language order of the header, index 0 English through 3 Japanese; every row
// fills all four, and a cell left out would be an empty view.
struct Row {
    std::string_view text[4];
};

// Row order must follow the winmsg numbers, which the index comments mark. With fewer rows than
// kWindowMessageCount the last rows would hold empty texts, and with more the array does not
// compile. Some texts are pieces joined at the call site: rows 3 and 17 begin with a space so they
// can follow a count or a file name, and rows 13, 15 and 18 end with a colon so details, a command
// or a name can follow. Long texts are adjacent literals that the compiler joins into one.
constexpr std::array<Row, kWindowMessageCount> kWindow = {{
    /*  0 */ {{"Vehicle brand",
             "車輛品牌",
             "车辆品牌",
             "車両メーカー"}},
    /*  1 */ {{"Version information",
             "版本資訊",
             "版本信息",
             "バージョン情報"}},
    /*  2 */ {{"Space",
             "空間",
             "空间",
             "容量"}},
    /*  3 */ {{" files",
             " 個檔案",
             " 个档案",
             " ファイル"}},
    /*  4 */ {{"Detect",
             "偵測",
             "侦测",
             "検出"}},
    /*  5 */ {{"Erase the whole card? Every file on it will be lost.",
             "要清除整張卡匣嗎？卡匣上的所有檔案都將遺失。",
             "要清除整张卡匣吗？卡匣上的所有档案都将丢失。",
             "カートリッジ全体を消去しますか？カートリッジ上のすべてのファイルが失われます。"}},
    /*  6 */ {{"The file system tables of this card do not agree (an install or delete may have been cut off), so "
              "nothing can be written to it now. Repair them first? The repair keeps every file the directory still "
              "names and rebuilds the free space.",
             "此卡匣的檔案系統表格不一致（安裝或刪除可能曾被中斷），因此目前無法寫入。要先修復嗎？修復會保留目錄中仍列出的所有檔案，並重建可用空間。",
             "此卡匣的档案系统表格不一致（安装或删除可能曾被中断），因此目前无法写入。要先修复吗？修复会保留目录中仍列出的所有档案，并重建可用空间。",
             "このカートリッジのファイルシステムの表が一致していません（インストールまたは削除が中断された可能性があります）。"
             "そのため、現在は書き込みできません。先に修復しますか？修復では、ディレクトリに残っているすべてのファイルを保持し、空き領域を再構築します。"}},
    /*  7 */ {{"Nothing was written to the card.",
             "未寫入任何資料至卡匣。",
             "未写入任何数据至卡匣。",
             "カートリッジには何も書き込まれませんでした。"}},
    /*  8 */ {{"The file system tables of this card do not agree (an install or delete may have been cut off). Repair "
              "them instead? The repair keeps every file the directory still names and rebuilds the free space; "
              "Re-Initialize erases all software.",
             "此卡匣的檔案系統表格不一致（安裝或刪除可能曾被中斷）。要改為修復嗎？修復會保留目錄中仍列出的所有檔案，並重建可用空間；重新初始化則會清除所有軟體。",
             "此卡匣的档案系统表格不一致（安装或删除可能曾被中断）。要改为修复吗？修复会保留目录中仍列出的所有档案，并重建可用空间；重新初始化则会清除所有软件。",
             "このカートリッジのファイルシステムの表が一致していません（インストールまたは削除が中断された可能性があります）。"
             "代わりに修復しますか？修復では、ディレクトリに残っているすべてのファイルを保持し、空き領域を再構築します。再初期化はすべてのソフトウェアを消去します。"}},
    /*  9 */ {{"The file system could not be written completely. Check the connection and try again.",
             "無法完整寫入檔案系統。請檢查連線後再試一次。",
             "无法完整写入档案系统。请检查连线后再试一次。",
             "ファイルシステムを完全に書き込めませんでした。接続を確認して、もう一度お試しください。"}},
    /* 10 */ {{"Do you want do the Re-Initialize function, it will clear up all software!!!",
             "是否要執行重新初始化？這將清除所有軟體！！！",
             "是否要执行重新初始化？这将清除所有软件！！！",
             "再初期化を実行しますか？すべてのソフトウェアが消去されます！！！"}},
    /* 11 */ {{"Clear the card's catalogue? The card will list no software. The journal keeps the catalogue, so "
              "'vkm recover' can put it back.",
             "要清除卡匣的目錄嗎？卡匣將不再列出任何軟體。日誌會保留目錄，可用「vkm recover」還原。",
             "要清除卡匣的目录吗？卡匣将不再列出任何软件。日志会保留目录，可用“vkm recover”还原。",
             "カートリッジのカタログを消去しますか？カートリッジにはソフトウェアが表示されなくなります。"
             "カタログはジャーナルに保存されるため、「vkm recover」で元に戻せます。"}},
    /* 12 */ {{"The card's udev rule is installed. Please un-plug the USB cable and plug it in again.",
             "卡匣的 udev 規則已安裝。請拔除 USB 連接線後再重新插上。",
             "卡匣的 udev 规则已安装。请拔除 USB 连接线后再重新插上。",
             "カートリッジの udev ルールをインストールしました。USB ケーブルを抜いて、もう一度差し込んでください。"}},
    /* 13 */ {{"The card's serial port is not set up for this program:",
             "卡匣的序列埠尚未為本程式設定好：",
             "卡匣的串口尚未为本程序设置好：",
             "カートリッジのシリアルポートがこのプログラム用に設定されていません："}},
    /* 14 */ {{"Install the program's udev rule now? You will be asked for an administrator password.",
             "要立即安裝本程式的 udev 規則嗎？系統將要求輸入管理員密碼。",
             "要立即安装本程序的 udev 规则吗？系统将要求输入管理员密码。",
             "このプログラムの udev ルールを今すぐインストールしますか？管理者パスワードの入力を求められます。"}},
    /* 15 */ {{"The udev rule could not be installed. Run this command in a terminal, then un-plug the card and plug it "
              "in again:",
             "無法安裝 udev 規則。請在終端機中執行下列命令，然後拔除卡匣再重新插上：",
             "无法安装 udev 规则。请在终端中执行下列命令，然后拔除卡匣再重新插上：",
             "udev ルールをインストールできませんでした。端末で次のコマンドを実行してから、カートリッジを抜いてもう一度差し込んでください："}},
    /* 16 */ {{"The flash test overwrites the sectors it tests: what they hold is lost. Go on?",
             "快閃記憶體測試會覆寫受測的磁區，其中的資料將遺失。要繼續嗎？",
             "闪存测试会覆写受测的扇区，其中的数据将丢失。要继续吗？",
             "フラッシュテストはテストするセクターを上書きします。その内容は失われます。続行しますか？"}},
    /* 17 */ {{" is not a .bn2 package (it does not begin with the package signature); nothing was installed.",
             " 不是 .bn2 套件（開頭不是套件簽章），未安裝任何檔案。",
             " 不是 .bn2 套件（开头不是套件签名），未安装任何档案。",
             " は .bn2 パッケージではありません（先頭がパッケージの署名ではありません）。何もインストールされませんでした。"}},
    /* 18 */ {{"Not installed, the package file was not found: ",
             "未安裝，找不到套件檔案：",
             "未安装，找不到套件档案：",
             "パッケージファイルが見つからないため、インストールされませんでした："}},
    /* 19 */ {{"Install all",
             "全部安裝",
             "全部安装",
             "すべてインストール"}},
    /* 20 */ {{"Install a .bn2 file...",
             "安裝 .bn2 檔案...",
             "安装 .bn2 档案...",
             ".bn2 ファイルをインストール..."}},
}};

static_assert(kWindow.size() == kWindowMessageCount);

}  // namespace

std::string_view WindowText(int m, uint8_t lang) {
    // lang is unsigned, so only its upper bound needs a check. A number outside 0..20 or a
    // language above 3 gives an empty view: WindowText(21, 0) and WindowText(3, 4) are both empty.
    if (lang >= 4 || m < 0 || m >= kWindowMessageCount) return {};
    // The cast comes only after the range check, so the index always lies in
    // 0..kWindowMessageCount-1.
    return kWindow[static_cast<size_t>(m)].text[lang];
}

}  // namespace vkm
