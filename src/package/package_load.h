// Loading package files into a session: the readers over the session state,
// the conversions that prepare the programming plan, the per-file loaders of
// every generation and the dialog-driven load.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/session.h"

namespace vkm {

// The open dialog's filter text: 1 .bn, 2 .bn2, 3 .hx, 4 .bin.
constexpr const char* kLoadDialogFilter =
    "Quentaro binary |*.bn|Quentaro binary2 |*.bn2|Motorala S-Record |*.hx|Binary |*.bin";
namespace filter {
constexpr int Bn = 1, Bn2 = 2, Hx = 3, Bin = 4;
}

// Decodes a .bn file. On success returns the image, has appended the file's
// entries to LoadedPackages (after the sectors of the entries loaded before),
// stored PackageIdentity and shown the checksum. On failure returns an empty
// image, shows the fault and leaves the table untouched.
std::vector<uint8_t> BNtoBIN(Session& s, std::span<const uint8_t> file);

// Reads a .bn2 file from disk. True when its entries were appended; false
// for a file that is not a .bn2 file (no message) or a damaged one
// ("BN2 file error!!!").
bool BN2parser(Session& s, const std::string& path);

// S-record text to an image; sets ProgramSectors, SectorRecords and the
// checksum display. Empty on fault "0019".
std::vector<uint8_t> HexToBin_Conv(Session& s, std::span<const uint8_t> text);

// Pads a raw image to whole sectors (0xFF) in place; sets ProgramSectors,
// SectorRecords and the checksum display (over the unpadded bytes).
void Bin_Conv(Session& s, std::vector<uint8_t>& image);

// Writes a card image (whole sectors, at least 3) as a .bn file, with
// DeviceIdentity as its identity. Keys come from a generator seeded with
// `seed`; the overload without seed uses the millisecond of the day.
std::vector<uint8_t> BINtoBN(Session& s, std::span<const uint8_t> image, uint32_t seed);
std::vector<uint8_t> BINtoBN(Session& s, std::span<const uint8_t> image);

// The dialog-driven load and its buttons.
void Function_Load(Session& s);
void Button_LoadFileClick(Session& s);  // also shows the duration "<n> ms"

// Loads one file with the current filter (LoadFilter); hands over to
// VKM6_Function_LoadFromFile on generation VI.
// Done when the file was loaded; otherwise the load fault with the reader's
// reason (LoadProblem).
OpResult Function_LoadFromFile(Session& s, const std::string& path);
bool VKM6_Function_LoadFromFile(Session& s, const std::string& path);

// Package text in the session's legacy code page to UTF-8.
std::string PackageTextToUtf8(const Session& s, std::string_view ansi);

}  // namespace vkm
