/*
 * Maps a catalogue language to a Qt locale and installs that locale's qtbase translation for the
 * object's lifetime. A failed load or install leaves the texts in English and records the reason
 * in problem_.
 */
#include "translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>

namespace vkm::gui {

QString QtLocaleName(uint8_t uiLanguage) {
    switch (uiLanguage) {
        case 1: return QStringLiteral("zh_TW");
        case 2: return QStringLiteral("zh_CN");
        case 3: return QStringLiteral("ja");
        default: return {};
    }
}

QtTranslations::QtTranslations(uint8_t uiLanguage, const QString& folder) {
    const QString locale = QtLocaleName(uiLanguage);
    if (locale.isEmpty()) return;
    // An empty folder means Qt's own translations path.
    const QString dir = folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
    const QString name = QStringLiteral("qtbase_") + locale;
    auto t = std::make_unique<QTranslator>();
    if (!t->load(name, dir)) {
        problem_ = QDir(dir).filePath(name + QStringLiteral(".qm")) +
                   QStringLiteral(" is not installed: Qt's own buttons and dialogs stay English");
        return;
    }
    installed_ = QCoreApplication::installTranslator(t.get());
    // The translator is kept only once installed. Otherwise t frees it at the end of the
    // constructor.
    if (installed_) translator_ = std::move(t);
    else problem_ = QStringLiteral("Qt's translation ") + name + QStringLiteral(" could not be installed");
}

QtTranslations::~QtTranslations() {
    // Removed before translator_ deletes the object the application still points to.
    if (installed_) QCoreApplication::removeTranslator(translator_.get());
}

}  // namespace vkm::gui
