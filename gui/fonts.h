// Fonts per language: the Chinese and Japanese layouts draw their captions
// with a CJK family of the matching script, so Han characters take the
// regional forms; English keeps the font as it is.
#pragma once

#include <QFont>
#include <cstdint>

namespace vkm::gui {

// f with the family list of uiLanguage (0 en, 1 zh-TW, 2 zh-CN, 3 ja) put in
// front of its own family.
QFont LanguageFont(QFont f, uint8_t uiLanguage);

}  // namespace vkm::gui
