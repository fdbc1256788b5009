/*
 * Turns lists of float vectors into a binary property list and back, and keeps them as one item in
 * a SecureStore. Loading hands the stored bytes to the decoder, which accepts all of a list or
 * none of it, so a damaged item reads as an empty list without a failure, just like an absent one.
 * Replacing encodes before it writes, and if either step fails it deletes the item, so that its
 * outcome tells whether old data may remain.
 */
#include "vision/FaceStore.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include <plist/plist.h>

namespace corvane {

namespace {

// Frees a node with everything below it, so only a root belongs in a PlistPtr; nodes inside an
// array are freed with that array.
struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistDeleter>;

}  // namespace

std::optional<SecureStore::Bytes> FaceStore::encode(const std::vector<std::vector<float>>& embeddings) {
    PlistPtr root(plist_new_array());
    for (const auto& embedding : embeddings) {
        plist_t inner = plist_new_array();
        // Attached while still empty, so that the early return below frees it together with the
        // root.
        plist_array_append_item(root.get(), inner);
        for (float value : embedding) {
            if (!std::isfinite(value)) return std::nullopt;
            plist_array_append_item(inner, plist_new_real(value));
        }
    }
    char* buffer = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &buffer, &length);
    if (!buffer) return std::nullopt;
    SecureStore::Bytes bytes(buffer, buffer + length);
    std::free(buffer);
    return bytes;
}

std::vector<std::vector<float>> FaceStore::decode(const SecureStore::Bytes& data) {
    // libplist takes a 32-bit length; a larger size would be cut short by the cast below.
    if (data.empty() || data.size() > std::numeric_limits<uint32_t>::max()) return {};
    plist_t parsed = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(data.data()), static_cast<uint32_t>(data.size()), &parsed);
    PlistPtr root(parsed);
    if (!root || plist_get_node_type(root.get()) != PLIST_ARRAY) return {};

    std::vector<std::vector<float>> embeddings;
    const uint32_t count = plist_array_get_size(root.get());
    for (uint32_t i = 0; i < count; ++i) {
        plist_t inner = plist_array_get_item(root.get(), i);
        if (!inner || plist_get_node_type(inner) != PLIST_ARRAY) return {};
        std::vector<float> embedding;
        const uint32_t length = plist_array_get_size(inner);
        embedding.reserve(length);
        for (uint32_t j = 0; j < length; ++j) {
            plist_t item = plist_array_get_item(inner, j);
            double value = 0;
            if (item && plist_get_node_type(item) == PLIST_REAL) {
                plist_get_real_val(item, &value);
            } else if (item && plist_get_node_type(item) == PLIST_UINT) {
                uint64_t raw = 0;
                plist_get_uint_val(item, &raw);
                // Integer nodes are read as signed: a raw 2^64 − 1 becomes −1.
                value = static_cast<double>(static_cast<int64_t>(raw));
            } else {
                return {};
            }
            // Checked as a double, before narrowing: 1e39 is finite here but beyond the largest
            // float, about 3.4e38.
            if (!std::isfinite(value) || std::abs(value) > std::numeric_limits<float>::max()) return {};
            embedding.push_back(static_cast<float>(value));
        }
        // The first embedding sets the length for the rest: after one of 128 values, one of 127
        // rejects the whole list.
        if (embedding.empty() || (!embeddings.empty() && embedding.size() != embeddings.front().size())) return {};
        embeddings.push_back(std::move(embedding));
    }
    return embeddings;
}

FaceStore::Loaded FaceStore::loadEmbeddings(const SecureStore& store) {
    const auto read = store.read(kEmbeddingsAccount);
    if (read.failure) return {{}, read.failure};
    if (!read.item) return {};
    return {decode(*read.item), std::nullopt};
}

FaceStore::Outcome FaceStore::replaceEmbeddings(SecureStore& store, const std::vector<std::vector<float>>& embeddings) {
    if (embeddings.empty()) return forget(store);
    // The feature prints are never read: one left behind is no owner.
    store.remove(kPrintsAccount);
    // A value that is not finite gives no data, which skips the write and ends in the same
    // deletion as a failed write.
    const auto data = encode(embeddings);
    if (data && store.write(*data, kEmbeddingsAccount)) return Outcome::done;
    // Never leave an older owner behind in place of this one.
    return store.remove(kEmbeddingsAccount) ? Outcome::failed : Outcome::failedLeavingOld;
}

FaceStore::Outcome FaceStore::forget(SecureStore& store) {
    // Both removals run before their results are combined; called inside the && below, the second
    // would be skipped when the first fails.
    const bool prints = store.remove(kPrintsAccount);
    const bool embeddings = store.remove(kEmbeddingsAccount);
    return prints && embeddings ? Outcome::done : Outcome::failedLeavingOld;
}

}  // namespace corvane
