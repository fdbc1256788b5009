/*
 * Turns advertised bytes into a readable beacon identity and shortens such an identity for
 * display. identity() checks length and marker bytes before decoding, and tries the manufacturer
 * data before the Eddystone data. shortName() works on the text alone, splitting it at spaces.
 */
#include "engine/Beacon.h"

#include <algorithm>

namespace corvane {

namespace {

// High byte first: 0x01 0x2C gives 300. at() throws when the position is past the end.
unsigned bigEndian16(const Beacon::Bytes& data, std::size_t at) {
    return static_cast<unsigned>(data.at(at)) << 8 | data.at(at + 1);
}

// UUID, major and minor of an iBeacon or AltBeacon; the caller has checked for 24 bytes.
std::string beaconIdentity(const Beacon::Bytes& data) {
    // Bytes 4 to 19 hold the UUID, 20 and 21 the major, 22 and 23 the minor, hence the 24 bytes.
    // The span itself checks no length.
    std::span<const std::uint8_t, 16> uuidBytes(data.data() + 4, 16);
    return Beacon::uuid(uuidBytes) + " " + std::to_string(bigEndian16(data, 20)) + "/" +
           std::to_string(bigEndian16(data, 22));
}

// Length in bytes of the UTF-8 sequence starting with `lead` (1 for stray continuation bytes).
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

std::optional<std::string> Beacon::identity(const std::optional<Bytes>& manufacturerData,
                                            const std::optional<Bytes>& eddystoneData) {
    if (manufacturerData && manufacturerData->size() >= 24) {
        const auto& m = *manufacturerData;
        if (m[0] == 0x4C && m[1] == 0x00 && m[2] == 0x02 && m[3] == 0x15) return "iBeacon " + beaconIdentity(m);
        // Bytes 0 and 1 are not looked at here, so an AltBeacon may carry any company identifier.
        if (m[2] == 0xBE && m[3] == 0xAC) return "AltBeacon " + beaconIdentity(m);
    }
    // The 18 bytes cover the last one read: 2 to 11 are the namespace, 12 to 17 the instance. Byte
    // 1 is skipped.
    if (eddystoneData && eddystoneData->size() >= 18 && (*eddystoneData)[0] == 0x00) {
        std::span<const std::uint8_t> e(*eddystoneData);
        return "Eddystone " + hex(e.subspan(2, 10)) + "/" + hex(e.subspan(12, 6));
    }
    return std::nullopt;
}

std::string Beacon::hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::string Beacon::uuid(std::span<const std::uint8_t, 16> bytes) {
    auto h = hex(bytes);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string Beacon::shortName(std::string_view identity) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Empty pieces are dropped, so repeated spaces do not count as words. At the last word the end
    // is the text's size, which moves the start past it and ends the loop.
    while (start <= identity.size()) {
        auto end = identity.find(' ', start);
        if (end == std::string_view::npos) end = identity.size();
        if (end > start) pieces.push_back(identity.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.size() < 2) return std::string(identity);

    // Eight characters, not bytes: never cut a multi-byte character.
    auto second = pieces[1];
    std::size_t cut = 0;
    // Each step moves over one whole character. The minimum keeps a sequence cut short at the end
    // of the text from running past it.
    for (int count = 0; count < 8 && cut < second.size(); ++count)
        cut = std::min(second.size(), cut + sequenceLength(static_cast<unsigned char>(second[cut])));
    return std::string(pieces[0]) + " " + std::string(second.substr(0, cut));
}

}  // namespace corvane
