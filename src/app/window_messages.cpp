#include "app/window_messages.h"

#include <array>

namespace vkm {
namespace {

struct Row {
    std::string_view text[4];
};

constexpr std::array<Row, 15> kWindow = {{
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
    /* 11 */ {{" is not a .bn2 package (it does not begin with the package signature); nothing was installed.",
             " 不是 .bn2 套件（開頭不是套件簽章），未安裝任何檔案。",
             " 不是 .bn2 套件（开头不是套件签名），未安装任何档案。",
             " は .bn2 パッケージではありません（先頭がパッケージの署名ではありません）。何もインストールされませんでした。"}},
    /* 12 */ {{"Not installed, the package file was not found: ",
             "未安裝，找不到套件檔案：",
             "未安装，找不到套件档案：",
             "パッケージファイルが見つからないため、インストールされませんでした："}},
    /* 13 */ {{"Install all",
             "全部安裝",
             "全部安装",
             "すべてインストール"}},
    /* 14 */ {{"Install a .bn2 file...",
             "安裝 .bn2 檔案...",
             "安装 .bn2 档案...",
             ".bn2 ファイルをインストール..."}},
}};

static_assert(kWindow.size() == kWindowMessageCount);

}  // namespace

std::string_view WindowText(int m, uint8_t lang) {
    if (lang >= 4 || m < 0 || m >= kWindowMessageCount) return {};
    return kWindow[static_cast<size_t>(m)].text[lang];
}

}  // namespace vkm
