/*
 * Builds the card-side catalogue for the classic generations from the session's card and working
 * catalogue.
 */
#include "ui/classic_catalogue.h"

namespace vkm {

CardCatalogue ClassicCardCatalogue(const SessionState& st) {
    CardCatalogue c;
    c.Generation = st.card.Generation;
    c.entries = st.classic.WorkingFat;
    c.newlyInstalled = st.classic.NewEntryMarks;
    c.SectorCount = st.card.SectorCount;
    return c;
}

}  // namespace vkm
