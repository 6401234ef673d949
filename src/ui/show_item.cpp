/*
 * Builds the rows a pane shows from catalogue entries. Stored texts are checked as UTF-8 and
 * converted from the legacy code page only when they are not well-formed. Each entry's folder path
 * is read from its description bytes. A row can take in the following entries that share its Kind,
 * StartSector and path.
 */
#include "ui/show_item.h"

#include <cstring>

namespace vkm {

namespace {

// Length of the well-formed UTF-8 prefix of text. `cut` tells whether the
// first fault is a character that the end of the text breaks off (every byte
// present so far fits the sequence).
size_t Utf8Prefix(std::string_view text, bool& cut) {
    cut = false;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t follow;
        // Only the second byte has a narrower range; these bounds rule out overlong forms,
        // surrogates and values above U+10FFFF.
        uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            follow = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            follow = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            follow = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // A stray continuation byte, 0xC0, 0xC1 or 0xF5 and above cannot start a character.
            return i;
        }
        for (size_t k = 1; k <= follow; ++k) {
            // Running out of bytes sets cut. For example, "A" followed by 0xC3 gives prefix 1 with
            // cut true.
            if (i + k >= n) {
                cut = true;
                return i;
            }
            const uint8_t c = p[i + k];
            const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) return i;
        }
        i += follow + 1;
    }
    return n;
}

std::string_view StoredText(const char* data, size_t field) {
    const void* nul = std::memchr(data, 0, field);
    // The text ends at the first NUL inside the field, or fills the whole field.
    return {data, nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : field};
}

std::string TitleDisplay(const VKM_FatData& e, int line, const AnsiToUtf8& toUtf8) {
    const auto& l = e.Title[static_cast<size_t>(line)];
    return DisplayText(StoredText(l.data(), l.size()), l.size(), toUtf8);
}

// Bytes 1 to L - 1 of the description hold the path; L is 28 for Kind 1.
size_t PathField(const VKM_FatData& e) { return e.Kind == 1 ? 27 : 95; }

bool SamePath(const VKM_FatData& a, const VKM_FatData& b) {
    const bool pa = a.Description[1] != 0, pb = b.Description[1] != 0;
    // Two entries with no path (byte 1 is NUL) match without comparing bytes.
    if (!pa && !pb) return true;
    return std::memcmp(a.Description.data() + 1, b.Description.data() + 1, PathField(a)) == 0;
}

bool Merges(const VKM_FatData& row, const VKM_FatData& other) {
    return other.Kind == row.Kind && other.StartSector == row.StartSector && SamePath(row, other);
}

}  // namespace

bool IsWellFormedUtf8(std::string_view text) {
    bool cut = false;
    return Utf8Prefix(text, cut) == text.size();
}

std::string DisplayText(std::string_view stored, size_t fieldSize, const AnsiToUtf8& toUtf8) {
    bool cut = false;
    const size_t valid = Utf8Prefix(stored, cut);
    if (valid == stored.size()) return std::string(stored);
    // A field that is full and broken only at its end keeps its valid start. The valid > 0 check
    // sends a wholly broken field to conversion instead.
    if (cut && stored.size() == fieldSize && valid > 0) return std::string(stored.substr(0, valid));
    // Without a converter the valid prefix is all that is kept.
    return toUtf8 ? toUtf8(stored) : std::string(stored.substr(0, valid));
}

std::vector<std::string> DescriptionPath(const VKM_FatData& e, const AnsiToUtf8& toUtf8) {
    std::vector<std::string> parts;
    if (e.Description[1] == 0) return parts;
    const size_t field = PathField(e);
    const std::string text =
        DisplayText(StoredText(reinterpret_cast<const char*>(e.Description.data() + 1), field), field, toUtf8);
    // Split after converting: a legacy double-byte character may carry the
    // byte of "\" as its second half.
    size_t from = 0;
    // Splitting ends once kMaxShowDepth components are found; the rest of the text is dropped.
    while (from <= text.size() && parts.size() < kMaxShowDepth) {
        size_t to = text.find('\\', from);
        if (to == std::string::npos) to = text.size();
        if (to > from) parts.emplace_back(text, from, to - from);
        from = to + 1;
    }
    return parts;
}

std::vector<FAT_ShowItem> BuildItemTable(std::span<const VKM_FatData> entries, const AnsiToUtf8& toUtf8) {
    std::vector<FAT_ShowItem> rows;
    rows.reserve(entries.size());
    const size_t n = entries.size();
    // Entries of one folder usually follow one another: the path of the
    // previous entry is reused while its description bytes stay the same.
    const VKM_FatData* lastPathOf = nullptr;
    std::vector<std::string> path;
    size_t i = 0;
    while (i < n) {
        const VKM_FatData& e = entries[i];
        if (e.Kind == 0) {
            ++i;
            continue;
        }
        FAT_ShowItem& row = rows.emplace_back();
        row.ShowName = TitleDisplay(e, 0, toUtf8);
        row.ShowInfo = TitleDisplay(e, 1, toUtf8) + " " + TitleDisplay(e, 2, toUtf8);
        // The path is parsed again only when the field length or its bytes differ from the cached
        // entry.
        if (lastPathOf == nullptr || PathField(*lastPathOf) != PathField(e) ||
            std::memcmp(lastPathOf->Description.data() + 1, e.Description.data() + 1, PathField(e)) != 0) {
            path = DescriptionPath(e, toUtf8);
            lastPathOf = &e;
        }
        row.ShowDepth = static_cast<uint8_t>(path.size());
        for (size_t k = 0; k < path.size(); ++k) row.ShowPath[k] = path[k];
        // Entry numbers are 1-based, so entries[i] is recorded as i + 1.
        row.ShowEntries.push_back(static_cast<uint32_t>(i + 1));
        row.ShowSectors = e.SectorLength;

        size_t j = i + 1;
        // Only Kinds 1 to 3 merge; other kinds always make a row of their own.
        if (e.Kind >= 1 && e.Kind <= 3) {
            for (; j < n; ++j) {
                const VKM_FatData& f = entries[j];
                // Kind 0 entries between merged entries are skipped without ending the run.
                if (f.Kind == 0) continue;
                if (!Merges(e, f)) break;
                row.ShowName += " / ";
                row.ShowName += TitleDisplay(f, 0, toUtf8);
                row.ShowEntries.push_back(static_cast<uint32_t>(j + 1));
                // Each merged entry overwrites ShowSectors, so the last one's length stays.
                row.ShowSectors = f.SectorLength;
            }
        }
        // Merged entries are consumed here, so none starts a row of its own.
        i = j;
    }
    return rows;
}

}  // namespace vkm
