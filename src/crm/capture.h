// Screen captures read from a card ("raw15" and "raw4" files) turned into
// JPEG images for the CRM program.
//
//   raw15  800 x 480 pixels, 1,600 bytes per row from the top, no header;
//          each pixel a little-endian 16-bit word with red in bits 10-14,
//          green in 5-9 and blue in 0-4 (5 bits each, scaled to 8 bits as
//          v * 255 / 31)
//   raw4   800 x 480 grey levels 0-255, 800 bytes per row from the top;
//          as the card stores it (kRaw4PackedBytes), 4 bits a pixel, two
//          pixels a byte with the left one in the high nibble, level
//          v * 17 -- the read-back expands it, and a packed file converts too
//
// The JPEG is encoded straight from the pixels at quality kJpegQuality
// (no intermediate bitmap) and written through the atomic writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vkm::crm {

constexpr int kCaptureWidth = 800;
constexpr int kCaptureHeight = 480;
constexpr size_t kRaw15Bytes = size_t{kCaptureWidth} * kCaptureHeight * 2;  // 768,000
constexpr size_t kRaw4Bytes = size_t{kCaptureWidth} * kCaptureHeight;       // 384,000
constexpr size_t kRaw4PackedBytes = kRaw4Bytes / 2;                         // 192,000
// Screen text stays legible at this quality; the files stay small (tens of KB).
constexpr int kJpegQuality = 90;

enum class CaptureFormat : uint8_t { Unknown, Raw15, Raw4 };

// The format a capture's file name says: "raw15" anywhere in it (letter case
// ignored) is the 16-bit format, else "raw4" the grey one.
CaptureFormat CaptureFormatOf(std::string_view fileName);

// The RGB bytes (3 per pixel, rows from the top) of a raw15 capture; the
// input must be kRaw15Bytes long.
std::vector<uint8_t> Raw15ToRgb(std::span<const uint8_t> capture);

// The grey bytes of a raw4 picture from its packed form (two pixels a byte,
// high nibble first, 0..15 scaled to 0..255); a short input leaves the rest
// of the picture black, bytes beyond kRaw4PackedBytes are ignored.
std::vector<uint8_t> ExpandRaw4(std::span<const uint8_t> packed);

// A JPEG image of width x height pixels of `components` bytes each (1: grey,
// 3: RGB). Empty when the encoder failed; *why then says why.
std::vector<uint8_t> EncodeJpeg(std::span<const uint8_t> pixels, int width, int height, int components, int quality,
                                std::string* why = nullptr);

struct ConvertOptions {
    // Where the JPEG goes; empty: the capture's path + ".jpg".
    std::string jpegPath;
    // Keep the capture after converting it (the print workflow deletes it).
    bool keepCapture = false;
};

struct ConvertResult {
    bool ok = false;
    bool writeFailed = false;  // the capture was fine; the JPEG could not be written
    std::string jpegPath;      // the file written
    std::string error;         // why not, naming the file
    std::string warning;       // converted, but the capture could not be removed (why)
    explicit operator bool() const { return ok; }
};

// Converts the capture at path to a JPEG image and, unless kept, deletes
// the capture. A file of the wrong size, or one that is not a plain file,
// is refused and left as it is.
ConvertResult ConvertRaw15(const std::string& path, const ConvertOptions& opt = {});
ConvertResult ConvertRaw4(const std::string& path, const ConvertOptions& opt = {});
// By the format its name says; a name that says neither is refused.
ConvertResult ConvertCapture(const std::string& path, const ConvertOptions& opt = {});

}  // namespace vkm::crm
