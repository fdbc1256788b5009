#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/SecureStore.h"

namespace corvane {

// The enrolled owner's face embeddings in the secret store, as a binary property list: an array
// with one array of reals per embedding, in capture order.
class FaceStore {
public:
    FaceStore() = delete;

    static constexpr const char* kEmbeddingsAccount = "rurareduz-ur-sface-prints";
    // Image feature prints of the platform this replaces; never made here, only ever deleted.
    static constexpr const char* kPrintsAccount = "rurareduz-ur-face-prints";

    // None when a value is not finite (nothing may be written then).
    static std::optional<SecureStore::Bytes> encode(const std::vector<std::vector<float>>& embeddings);
    // Empty unless the data is such a property list of finite numbers, all embeddings of one
    // non-zero length.
    static std::vector<std::vector<float>> decode(const SecureStore::Bytes& data);

    enum class Outcome {
        done,               // the store mirrors what was asked
        failed,             // nothing was stored, and nothing of an earlier owner is left either
        failedLeavingOld,   // nothing was stored, and an earlier owner's prints may still be there
    };

    struct Loaded {
        // Empty when nothing usable is stored, or when the store could not be read.
        std::vector<std::vector<float>> embeddings;
        // Why the store could not be read; none when what it holds is known.
        std::optional<std::string> failure;
    };
    static Loaded loadEmbeddings(const SecureStore& store);
    // Makes the store hold exactly these embeddings and no feature prints: an empty list deletes
    // the item. A write that fails deletes the earlier owner's embeddings instead.
    static Outcome replaceEmbeddings(SecureStore& store, const std::vector<std::vector<float>>& embeddings);
    // Deletes both items: done, or failedLeavingOld.
    static Outcome forget(SecureStore& store);
};

}  // namespace corvane
