#include "ui/classic_catalogue.h"

namespace vkm {

CardCatalogue ClassicCardCatalogue(const SessionState& st) {
    CardCatalogue c;
    c.Generation = st.Generation;
    c.entries = st.WorkingFat;
    c.newlyInstalled = st.NewEntryMarks;
    c.SectorCount = st.SectorCount;
    return c;
}

}  // namespace vkm
