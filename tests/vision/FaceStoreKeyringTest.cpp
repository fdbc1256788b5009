/*
 * Stores face embeddings through a SecretServiceStore, reads them back, replaces them and forgets
 * them. The steps share that one store and run in order, each building on what the one before left
 * in it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/SecureStore.h"
#include "vision/FaceStore.h"

namespace corvane {
namespace {

// Runs only under tests/app/with-keyring, which provides a private, unlocked gnome-keyring.
TEST(FaceStoreKeyring, EmbeddingsRoundTripThroughTheSecretService) {
    if (!std::getenv("CORVANE_PRIVATE_KEYRING")) GTEST_SKIP() << "needs the private keyring of with-keyring";
    SecretServiceStore store;
    FaceStore::forget(store);
    EXPECT_TRUE(FaceStore::loadEmbeddings(store).embeddings.empty());

    const std::vector<std::vector<float>> embeddings{{0.25f, -1.5f, 3.0e-3f}, {1, 2, 3}};
    // An old entry under the prints account: replaceEmbeddings has to remove it besides storing
    // the new vectors, or the read of that account below would still find these three bytes.
    store.write({'o', 'l', 'd'}, FaceStore::kPrintsAccount);
    ASSERT_EQ(FaceStore::replaceEmbeddings(store, embeddings), FaceStore::Outcome::done);
    EXPECT_EQ(FaceStore::loadEmbeddings(store).embeddings, embeddings);
    EXPECT_EQ(store.read(FaceStore::kPrintsAccount), SecureStore::Read::absent());

    const std::vector<std::vector<float>> newer{{9, 8, 7}};
    ASSERT_EQ(FaceStore::replaceEmbeddings(store, newer), FaceStore::Outcome::done);
    EXPECT_EQ(FaceStore::loadEmbeddings(store).embeddings, newer);

    FaceStore::forget(store);
    EXPECT_EQ(store.read(FaceStore::kEmbeddingsAccount), SecureStore::Read::absent());
    EXPECT_TRUE(FaceStore::loadEmbeddings(store).embeddings.empty());
}

}  // namespace
}  // namespace corvane
