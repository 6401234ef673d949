/*
 * Maps a card's auxiliary number, given as text, to one of two logo images through a small range
 * table, and names each image and its data file. LogoForAux scans the table in order and returns
 * on the first hit.
 */
#include "tools/logo.h"

#include <array>

namespace vkm {

namespace {

struct LogoRange {
    std::string_view from, to;
    LogoImage image;
};

// Overlapping rows are resolved by order: the first match wins.
constexpr std::array<LogoRange, 5> kLogoRanges = {{
    {"00 01 80 00", "00 01 8F FF", LogoImage::A},
    {"00 03 00 00", "00 03 0F FF", LogoImage::B},
    {"00 03 F4 80", "00 03 F4 FF", LogoImage::A},
    {"00 03 F4 00", "00 03 F4 7F", LogoImage::B},
    {"00 03 10 00", "00 03 1F FF", LogoImage::B},
}};

}  // namespace

const char* LogoImageName(LogoImage image) {
    switch (image) {
        case LogoImage::A: return "A";
        case LogoImage::B: return "B";
        case LogoImage::None: break;
    }
    return "none";
}

std::string LogoFileName(LogoImage image) {
    switch (image) {
        case LogoImage::A: return "startup_a.raw";
        case LogoImage::B: return "startup_b.raw";
        case LogoImage::None: break;
    }
    return {};
}

// The comparison is plain string ordering, so it only works for text in the table's exact form:
// spaced and upper-case hex. For example, "00 03 f4 90" sorts above every upper bound because 'f'
// is greater than 'F', and it yields None.
LogoImage LogoForAux(std::string_view auxText) {
    for (const LogoRange& r : kLogoRanges)
        if (auxText >= r.from && auxText <= r.to) return r.image;
    return LogoImage::None;
}

}  // namespace vkm
