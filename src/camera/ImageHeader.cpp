/*
 * Recognizes a picture file by its first bytes and works out the size it declares, so that an
 * oversized picture can be turned down before it is decoded. `readImageHeader` loads the start of
 * the file, picks the format by signature and, for formats other than JPEG, looks for the size;
 * only TIFF goes back to the file for it. `setSize` is called only once both dimensions are known,
 * so a short or odd header leaves `hasSize` false, which `refusalFromHeader` turns into a refusal.
 */
#include "camera/ImageHeader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

namespace corvane {

namespace {

// Headers are small; a few kilobytes hold every one the replay reads except a TIFF's directory,
// which is read where it says it is.
constexpr std::size_t kHeaderBytes = 4096;

using Bytes = std::vector<unsigned char>;

// These helpers do not check bounds: the caller must know that `at` and the bytes after it are
// inside. For the bytes 80 02, le16 gives 0x0280 = 640 and be16 gives 0x8002.
std::uint32_t le16(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t le24(const Bytes& b, std::size_t at) { return le16(b, at) | (std::uint32_t(b[at + 2]) << 16); }
std::uint32_t le32(const Bytes& b, std::size_t at) { return le24(b, at) | (std::uint32_t(b[at + 3]) << 24); }
std::uint32_t be16(const Bytes& b, std::size_t at) { return (b[at] << 8) | b[at + 1]; }
std::uint32_t be32(const Bytes& b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

bool startsWith(const Bytes& b, std::string_view signature, std::size_t at = 0) {
    if (b.size() < at + signature.size()) return false;
    for (std::size_t i = 0; i < signature.size(); ++i) {
        if (b[at + i] != static_cast<unsigned char>(signature[i])) return false;
    }
    return true;
}

// Returns fewer bytes than asked for when the file ends early, so callers check the size before
// indexing. A short read leaves the stream in a failed state; without `clear` the next read would
// fail too, as after loading a file smaller than kHeaderBytes.
Bytes readAt(std::ifstream& file, std::uint64_t offset, std::size_t count) {
    Bytes bytes(count);
    file.clear();
    file.seekg(std::streamoff(offset));
    file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(count));
    bytes.resize(file ? count : std::size_t(std::max<std::streamsize>(file.gcount(), 0)));
    return bytes;
}

void setSize(ImageHeader& header, std::int64_t width, std::int64_t height) {
    header.width = width;
    header.height = height;
    header.hasSize = true;
}

void tiffSize(std::ifstream& file, const Bytes& head, ImageHeader& header) {
    const bool little = head[0] == 'I';
    auto u16 = [little](const Bytes& b, std::size_t at) { return little ? le16(b, at) : be16(b, at); };
    auto u32 = [little](const Bytes& b, std::size_t at) { return little ? le32(b, at) : be32(b, at); };
    const Bytes count = readAt(file, u32(head, 4), 2);
    if (count.size() < 2) return;
    const std::size_t entries = u16(count, 0);
    // The offset at byte 4 leads to a 16-bit entry count, then 12 bytes an entry: tag, type,
    // count, value. The count is at most 65535, so this buffer stays below 800 KB whatever the
    // file claims.
    const Bytes directory = readAt(file, std::uint64_t(u32(head, 4)) + 2, entries * 12);
    if (directory.size() < entries * 12) return;
    std::int64_t width = -1, height = -1;
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t at = i * 12;
        const unsigned tag = u16(directory, at);
        const unsigned type = u16(directory, at + 2);
        if (tag != 256 && tag != 257) continue;
        std::int64_t value;
        if (type == 3) {
            value = u16(directory, at + 8);  // SHORT, left-justified in the value field
        } else if (type == 4) {
            value = u32(directory, at + 8);
        } else {
            // Any other type would need a different reading of the value field; giving up leaves
            // no size, and so a refusal.
            return;
        }
        (tag == 256 ? width : height) = value;
    }
    if (width >= 0 && height >= 0) setSize(header, width, height);
}

void webpSize(const Bytes& b, ImageHeader& header) {
    // The highest byte read below is at 29, so one check covers all three chunk kinds.
    if (b.size() < 30) return;
    if (startsWith(b, "VP8 ", 12)) {
        if (b[23] != 0x9D || b[24] != 0x01 || b[25] != 0x2A) return;
        setSize(header, le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF);
    } else if (startsWith(b, "VP8L", 12)) {
        if (b[20] != 0x2F) return;
        // Width and height minus one, 14 bits each from the low end: 640×480 is stored as 639 |
        // 479 << 14.
        const std::uint32_t bits = le32(b, 21);
        setSize(header, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    } else if (startsWith(b, "VP8X", 12)) {
        setSize(header, std::int64_t(le24(b, 24)) + 1, std::int64_t(le24(b, 27)) + 1);
    }
}

// "P1".."P6", then width and height as decimal text, with # comments to the end of a line.
void pnmSize(const Bytes& b, ImageHeader& header) {
    std::size_t at = 2;
    std::int64_t values[2];
    for (auto& value : values) {
        for (;;) {
            while (at < b.size() && std::isspace(b[at])) ++at;
            if (at < b.size() && b[at] == '#') {
                while (at < b.size() && b[at] != '\n' && b[at] != '\r') ++at;
                continue;
            }
            break;
        }
        if (at >= b.size() || !std::isdigit(b[at])) return;
        value = 0;
        for (; at < b.size() && std::isdigit(b[at]); ++at) {
            value = value * 10 + (b[at] - '0');
            // The cap keeps `value` * 10 from overflowing on a long run of digits, and is far
            // above kLargestFileFrame.
            if (value > (std::int64_t(1) << 40)) return;
        }
    }
    setSize(header, values[0], values[1]);
}

}  // namespace

ImageHeader readImageHeader(const std::string& path) {
    ImageHeader header;
    std::ifstream file(path, std::ios::binary);
    if (!file) return header;
    const Bytes b = readAt(file, 0, kHeaderBytes);
    if (startsWith(b, "\xFF\xD8\xFF")) {
        header.format = ImageHeader::Format::jpeg;  // libjpeg reads its size (readJpeg)
    } else if (startsWith(b, "\x89PNG\r\n\x1A\n")) {
        header.format = ImageHeader::Format::png;
        if (b.size() >= 24 && startsWith(b, "IHDR", 12)) setSize(header, be32(b, 16), be32(b, 20));
    } else if (startsWith(b, "BM")) {
        header.format = ImageHeader::Format::bmp;
        // A 12-byte info header holds 16-bit dimensions; with other lengths they are read as
        // signed 32-bit numbers.
        if (b.size() >= 26 && le32(b, 14) == 12) {
            setSize(header, le16(b, 18), le16(b, 20));
        } else if (b.size() >= 26) {
            const auto width = std::int32_t(le32(b, 18));
            const auto height = std::int32_t(le32(b, 22));  // negative for top-down pictures
            // Taken in 64 bits, where even the lowest 32-bit value has a positive counterpart.
            setSize(header, std::llabs(width), std::llabs(height));
        }
    } else if (startsWith(b, std::string_view("II*\0", 4)) || startsWith(b, std::string_view("MM\0*", 4))) {
        header.format = ImageHeader::Format::tiff;
        if (b.size() >= 8) tiffSize(file, b, header);
    } else if (startsWith(b, "RIFF") && startsWith(b, "WEBP", 8)) {
        header.format = ImageHeader::Format::webp;
        webpSize(b, header);
    } else if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6') {
        header.format = ImageHeader::Format::pnm;
        pnmSize(b, header);
    }
    return header;
}

std::string refusalFromHeader(const ImageHeader& header, int largest) {
    if (header.format == ImageHeader::Format::unknown) return "not a readable image";
    // A JPEG header also ends here, as its size is not read above, so callers must send JPEG files
    // to `readJpeg` instead.
    if (!header.hasSize) return "its header cannot be read";
    if (header.width <= 0 || header.height <= 0) return "declares no pixels";
    if (header.width > largest || header.height > largest) {
        return "declares " + std::to_string(header.width) + "×" + std::to_string(header.height) + " pixels, more than the " +
               std::to_string(largest) + "×" + std::to_string(largest) + " allowed";
    }
    return {};
}

}  // namespace corvane
