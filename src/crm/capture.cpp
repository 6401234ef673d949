/*
 * Turns screen captures into JPEG files. ConvertCapture picks the format from the file name, and
 * Convert reads the capture within a size range. A packed raw4 capture is expanded to one byte a
 * pixel, and a raw15 capture is turned into RGB. EncodeJpeg then runs libjpeg into a memory buffer
 * through EncodeInto, and the JPEG is written atomically. Only after that is the capture deleted,
 * unless it is kept. libjpeg errors come back through JpegError by longjmp into EncodeInto, which
 * destroys the compressor and returns false.
 */
#include "crm/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "app/atomic_file.h"
#include "app/plain_file.h"

namespace vkm::crm {

namespace {

// Only ASCII A-Z are lowered; every other byte is kept as it is, so non-ASCII letters match only
// in the case they are written.
std::string Lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// The capture's bytes, when it is a plain file of least to most bytes.
bool ReadCapture(const std::string& path, size_t least, size_t most, const char* format, std::vector<uint8_t>& out,
                 std::string& why) {
    const PlainFileRead r = ReadPlainFile(path, least, most, out);
    switch (r.status) {
        case PlainFileRead::Status::Ok: return true;
        case PlainFileRead::Status::CannotOpen: why = path + ": cannot open the capture: " + std::strerror(r.err); break;
        case PlainFileRead::Status::ReadFailed: why = path + ": cannot read the capture: " + std::strerror(r.err); break;
        case PlainFileRead::Status::NotPlain: why = path + ": not a plain file, so not a capture"; break;
        case PlainFileRead::Status::BadSize:
            // least equals most for raw15, so only one size is named. A 1000-byte raw4 file reads
            // "a raw4 capture is 384000 bytes (800 x 480 pixels) or 192000 bytes packed, this file
            // has 1000 bytes".
            why = path + ": a " + format + " capture is " + std::to_string(most) + " bytes (800 x 480 pixels)" +
                  (least != most ? " or " + std::to_string(least) + " bytes packed" : std::string()) +
                  ", this file has " + std::to_string(r.size) + " bytes";
            break;
        case PlainFileRead::Status::Changed: why = path + ": the capture changed its size while it was read"; break;
    }
    return false;
}

ConvertResult Convert(const std::string& path, const ConvertOptions& opt, CaptureFormat format) {
    ConvertResult r;
    const bool raw15 = format == CaptureFormat::Raw15;
    std::vector<uint8_t> capture;
    if (raw15) {
        // least and most are equal, so only exactly 768,000 bytes pass.
        if (!ReadCapture(path, kRaw15Bytes, kRaw15Bytes, "raw15", capture, r.error)) return r;
    } else {
        // A raw4 picture as the card stores it (packed) or as it was read back.
        if (!ReadCapture(path, kRaw4PackedBytes, kRaw4Bytes, "raw4", capture, r.error)) return r;
        // ReadCapture accepts any size from 192,000 to 384,000 bytes. A 200,000-byte file
        // therefore gets through it and is refused here instead.
        if (capture.size() == kRaw4PackedBytes) {
            capture = ExpandRaw4(capture);
        } else if (capture.size() != kRaw4Bytes) {
            r.error = path + ": a raw4 capture is " + std::to_string(kRaw4Bytes) + " bytes (800 x 480 pixels) or " +
                      std::to_string(kRaw4PackedBytes) + " bytes packed, this file has " +
                      std::to_string(capture.size()) + " bytes";
            return r;
        }
    }
    std::string why;
    // raw4: every byte of a row is a pixel, the row's 800th byte included.
    const std::vector<uint8_t> jpeg =
        raw15 ? EncodeJpeg(Raw15ToRgb(capture), kCaptureWidth, kCaptureHeight, 3, kJpegQuality, &why)
              : EncodeJpeg(capture, kCaptureWidth, kCaptureHeight, 1, kJpegQuality, &why);
    // Empty means the encoder failed, either because the pixels did not fit the size or because
    // libjpeg reported an error; why holds which.
    if (jpeg.empty()) {
        r.error = path + ": cannot encode the JPEG image: " + why;
        return r;
    }
    // The default keeps the whole capture name, so "shot.raw15" becomes "shot.raw15.jpg".
    r.jpegPath = opt.jpegPath.empty() ? path + ".jpg" : opt.jpegPath;
    if (FileWriteResult w = WriteFileAtomic(r.jpegPath, jpeg); !w) {
        r.writeFailed = true;
        r.error = r.jpegPath + ": cannot write the JPEG image: " + w.error;
        return r;
    }
    // The capture is removed only after the JPEG is written, so a failed write leaves it in place.
    // A failed removal still counts as converted and only adds a warning.
    if (!opt.keepCapture && ::unlink(path.c_str()) != 0) {
        // The image is there; only the capture is left behind.
        r.warning = path + ": converted, but the capture could not be removed: " + std::strerror(errno);
    }
    r.ok = true;
    return r;
}

// libjpeg reports errors through error_exit, which must not return: it
// jumps back to the encoder's entry with the message kept.
struct JpegError {
    // mgr must stay the first member: cinfo->err points at it, and OnJpegError casts that pointer
    // back to the whole JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void OnJpegError(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Everything the encoder touches between setjmp and longjmp is plain data,
// so the jump skips no destructor.
bool EncodeInto(const uint8_t* pixels, int width, int height, int components, int quality, unsigned char** buf,
                unsigned long* len, JpegError* err) {
    jpeg_compress_struct cinfo;
    cinfo.err = jpeg_std_error(&err->mgr);
    err->mgr.error_exit = OnJpegError;
    // Cleared so that a failure which leaves no message reports an empty string rather than stale
    // bytes.
    err->message[0] = 0;
    // setjmp returns 0 on the first pass; it returns nonzero only when OnJpegError jumps back, and
    // the compressor is then destroyed.
    if (setjmp(err->jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    // With *buf null on entry, libjpeg allocates the output with malloc and sets *buf and *len;
    // EncodeJpeg frees it.
    jpeg_mem_dest(&cinfo, buf, len);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // jpeg_set_defaults reads in_color_space, so the colour space must be set before this call.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // Bytes per row, e.g. 800 x 3 = 2,400 for RGB, 800 for grey.
    const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(components);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + stride * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

CaptureFormat CaptureFormatOf(std::string_view fileName) {
    const std::string name = Lower(fileName);
    // raw15 is tested first, so a name holding both, such as "raw4_raw15.bin", counts as Raw15.
    if (name.find("raw15") != std::string::npos) return CaptureFormat::Raw15;
    if (name.find("raw4") != std::string::npos) return CaptureFormat::Raw4;
    return CaptureFormat::Unknown;
}

std::vector<uint8_t> Raw15ToRgb(std::span<const uint8_t> capture) {
    // An odd trailing byte is dropped. Bit 15 of each word is ignored.
    const size_t pixels = capture.size() / 2;
    std::vector<uint8_t> rgb(pixels * 3);
    for (size_t i = 0; i < pixels; ++i) {
        // Low byte first: the bytes 0x1F, 0x00 give w = 0x001F, which is blue 31, scaled to 255.
        const unsigned w = capture[2 * i] | unsigned{capture[2 * i + 1]} << 8;
        rgb[3 * i] = static_cast<uint8_t>(((w >> 10) & 31) * 255 / 31);
        rgb[3 * i + 1] = static_cast<uint8_t>(((w >> 5) & 31) * 255 / 31);
        rgb[3 * i + 2] = static_cast<uint8_t>((w & 31) * 255 / 31);
    }
    return rgb;
}

std::vector<uint8_t> EncodeJpeg(std::span<const uint8_t> pixels, int width, int height, int components, int quality,
                                std::string* why) {
    // For example 800 x 480 with 3 components needs exactly 1,152,000 bytes.
    if ((components != 1 && components != 3) || width <= 0 || height <= 0 ||
        pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(components)) {
        if (why) *why = "the pixels do not make a " + std::to_string(width) + " x " + std::to_string(height) + " image";
        return {};
    }
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    JpegError err;
    const bool ok = EncodeInto(pixels.data(), width, height, components, quality, &buf, &len, &err);
    std::vector<uint8_t> out;
    // out is filled only on success; buf may stay null after a failure, and freeing null does
    // nothing.
    if (ok && buf) out.assign(buf, buf + len);
    std::free(buf);
    if (!ok && why) *why = err.message;
    return out;
}

ConvertResult ConvertRaw15(const std::string& path, const ConvertOptions& opt) {
    return Convert(path, opt, CaptureFormat::Raw15);
}

std::vector<uint8_t> ExpandRaw4(std::span<const uint8_t> packed) {
    std::vector<uint8_t> grey(kRaw4Bytes, 0);
    // Clamped so that an overlong input cannot write past the 384,000-byte picture.
    const size_t n = std::min(packed.size(), kRaw4PackedBytes);
    for (size_t i = 0; i < n; ++i) {
        // The byte 0xA3 gives the levels 10 x 17 = 170 on the left and 3 x 17 = 51 on the right.
        grey[2 * i] = static_cast<uint8_t>((packed[i] >> 4) * 17);
        grey[2 * i + 1] = static_cast<uint8_t>((packed[i] & 0x0F) * 17);
    }
    return grey;
}

ConvertResult ConvertRaw4(const std::string& path, const ConvertOptions& opt) {
    return Convert(path, opt, CaptureFormat::Raw4);
}

ConvertResult ConvertCapture(const std::string& path, const ConvertOptions& opt) {
    // Only the last path component is examined, so "/tmp/raw15/shot.raw4" is Raw4.
    const size_t slash = path.find_last_of('/');
    const CaptureFormat f = CaptureFormatOf(slash == std::string::npos ? path : path.substr(slash + 1));
    if (f == CaptureFormat::Unknown) {
        ConvertResult r;
        r.error = path + ": the name says neither raw15 nor raw4, so the capture's format is unknown";
        return r;
    }
    return Convert(path, opt, f);
}

}  // namespace vkm::crm
