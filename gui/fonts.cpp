#include "fonts.h"

#include <QStringList>

namespace vkm::gui {

QFont LanguageFont(QFont f, uint8_t uiLanguage) {
    QString cjk;
    switch (uiLanguage) {
        case 1: cjk = QStringLiteral("Noto Sans CJK TC"); break;
        case 2: cjk = QStringLiteral("Noto Sans CJK SC"); break;
        case 3: cjk = QStringLiteral("Noto Sans CJK JP"); break;
        default: return f;
    }
    // Latin text keeps the base family; the CJK family serves the rest.
    QStringList families{f.family(), cjk};
    f.setFamilies(families);
    return f;
}

}  // namespace vkm::gui
