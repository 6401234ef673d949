// Qt's own texts (the Yes, No and OK buttons, the file dialog, the context
// menus) in the edition's language, from the system's Qt translations.
#pragma once

#include <QString>
#include <QTranslator>
#include <cstdint>
#include <memory>

namespace vkm::gui {

// The locale name of Qt's translation for a catalogue language: "zh_TW",
// "zh_CN", "ja"; empty for English, which needs none.
QString QtLocaleName(uint8_t uiLanguage);

// Installs Qt's translation for the language in the application while it
// lives, and removes it again. Where the translation is not installed the
// standard texts stay English: `loaded()` is false and `problem()` says which
// file was missing.
class QtTranslations {
public:
    explicit QtTranslations(uint8_t uiLanguage, const QString& folder = {});
    ~QtTranslations();
    QtTranslations(const QtTranslations&) = delete;
    QtTranslations& operator=(const QtTranslations&) = delete;

    bool loaded() const { return installed_; }
    const QString& problem() const { return problem_; }

private:
    std::unique_ptr<QTranslator> translator_;
    bool installed_ = false;
    QString problem_;
};

}  // namespace vkm::gui
