// Catalogue texts as Qt strings.
#pragma once

#include <QString>
#include <cstdint>

#include "app/messages.h"
#include "app/window_messages.h"

namespace vkm::gui {

// Message m of the main catalogue (or c) in language lang; CR LF and lone
// CR become line breaks.
inline QString Text(int m, uint8_t lang, Catalog c = Catalog::Main) {
    const std::string_view t = MessageText(m, lang, c);
    QString s = QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    s.replace(QChar('\r'), QChar('\n'));
    return s;
}

// Text m of the window's own catalogue in language lang.
inline QString WText(int m, uint8_t lang) {
    const std::string_view t = WindowText(m, lang);
    return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}

inline QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace vkm::gui
