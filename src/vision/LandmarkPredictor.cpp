/*
 * Loads a dlib shape predictor into flat arrays and runs its cascade on a face box. Loading reads
 * the whole file, checks every index the evaluation will later follow without checks, and copies
 * splits and leaves into contiguous blocks. Evaluation starts from the initial shape, and each
 * level corrects it with the sum of one leaf per tree before the next level samples the image
 * again. The leaf block comes from a page-aligned allocator whose two functions must agree on the
 * rounded size.
 */
#include "vision/LandmarkPredictor.h"

#include <malloc.h>
#include <sys/mman.h>

#include <fstream>
#include <stdexcept>

#include <dlib/serialize.h>

namespace corvane {

namespace {

constexpr std::size_t kHugePage = 2 << 20;

// Rounds up to whole 2 MB pages: 1 byte gives 2 MB, and 2 MB + 1 byte gives 4 MB. Allocating and
// freeing both use it, so the unmapped length equals the one kept.
std::size_t hugePagesFor(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* LandmarkPredictor::allocateHuge(std::size_t bytes) {
    // Mapped one page over and trimmed, so that the region starts on a 2 MB boundary.
    const std::size_t size = hugePagesFor(bytes);
    void* mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    // For a size of 4 MB mapped at 5 MB, the 6 MB mapping ends at 11 MB: the start moves to 6 MB,
    // 1 MB is cut in front, and the tail of 5 + 2 − 6 = 1 MB is cut behind.
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) munmap(mapped, aligned - start);
    if (const std::size_t tail = start + kHugePage - aligned) munmap(reinterpret_cast<void*>(aligned + size), tail);
    // Only a hint, so its result is ignored: if refused, the region still works with ordinary
    // pages.
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void LandmarkPredictor::freeHuge(void* p, std::size_t bytes) { munmap(p, hugePagesFor(bytes)); }

void LandmarkPredictor::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    // The layout of dlib's shape_predictor serialisation, version 1.
    int version = 0;
    dlib::deserialize(version, in);
    if (version != 1) throw dlib::serialization_error("unsupported shape predictor version");
    dlib::matrix<float, 0, 1> initial;
    std::vector<std::vector<dlib::impl::regression_tree>> forests;
    std::vector<std::vector<unsigned long>> anchors;
    std::vector<std::vector<dlib::vector<float, 2>>> deltas;
    dlib::deserialize(initial, in);
    dlib::deserialize(forests, in);
    dlib::deserialize(anchors, in);
    dlib::deserialize(deltas, in);

    const auto size = static_cast<std::size_t>(initial.size());
    // The shape holds an x and a y per landmark, hence an even size, and each forest needs its own
    // anchors and deltas.
    if (size == 0 || size % 2 != 0 || anchors.size() != forests.size() || deltas.size() != forests.size())
        throw dlib::serialization_error("inconsistent shape predictor");
    // Counted ahead so that the leaf block is reserved once; growing it would copy it and briefly
    // hold two blocks.
    std::size_t leafCount = 0;
    for (const auto& forest : forests)
        for (const auto& tree : forest) leafCount += tree.leaf_values.size();
    std::vector<float, HugePages<float>> leaves;
    leaves.reserve(leafCount * size);
    std::vector<Level> levels(forests.size());
    for (std::size_t l = 0; l < forests.size(); ++l) {
        Level& level = levels[l];
        if (anchors[l].size() != deltas[l].size()) throw dlib::serialization_error("inconsistent shape predictor");
        // An anchor is a landmark index, half the range of the values: with 136 values, 67 is the
        // last valid one.
        for (unsigned long anchor : anchors[l])
            if (anchor >= size / 2) throw dlib::serialization_error("shape predictor anchor out of range");
        level.anchors = std::move(anchors[l]);
        level.deltas = std::move(deltas[l]);
        for (const auto& tree : forests[l]) {
            // The walk relies on this: with n splits it stops at a node from n to 2n, which is one
            // of n + 1 leaves.
            if (tree.leaf_values.size() != tree.splits.size() + 1)
                throw dlib::serialization_error("incomplete shape predictor tree");
            // Recorded before this tree's entries are appended, so the current sizes are its
            // starting offsets. Offsets stay valid when the split vector grows.
            level.trees.push_back({level.splits.size(), tree.splits.size(), leaves.size()});
            for (const auto& split : tree.splits) {
                if (split.idx1 >= level.deltas.size() || split.idx2 >= level.deltas.size())
                    throw dlib::serialization_error("shape predictor feature out of range");
                level.splits.push_back({split.idx1, split.idx2, split.thresh});
            }
            for (const auto& leaf : tree.leaf_values) {
                if (static_cast<std::size_t>(leaf.size()) != size) throw dlib::serialization_error("shape predictor leaf size");
                leaves.insert(leaves.end(), leaf.begin(), leaf.end());
            }
        }
        // Each level's copy is made before the next, and dlib's hundreds of thousands of small
        // blocks of it are given back at once: the model is not held twice over.
        forests[l] = {};
        malloc_trim(0);
    }
    // Members change only after every check has passed, so a rejected file leaves the earlier
    // model in use.
    initialShape_ = std::move(initial);
    levels_ = std::move(levels);
    leaves_ = std::move(leaves);
}

dlib::full_object_detection LandmarkPredictor::operator()(const dlib::cv_image<unsigned char>& image,
                                                          const dlib::rectangle& box) const {
    if (levels_.empty()) return dlib::full_object_detection(box);
    const long size = initialShape_.size();
    dlib::matrix<float, 0, 1> shape = initialShape_;
    std::vector<float> features;
    std::vector<const float*> chosen;
    // How many leaves ahead of the one being added are fetched, and the cache line size.
    constexpr std::size_t kAhead = 8;
    constexpr long kLine = 64 / sizeof(float);

    for (const Level& level : levels_) {
        // Pixels are sampled around the shape left by the previous level, so levels must run in
        // order. Trees within a level share these values and don't see each other's leaves, which
        // lets all walks finish before any leaf is added.
        dlib::impl::extract_feature_pixel_values(image, box, shape, initialShape_, level.anchors, level.deltas, features);
        chosen.clear();
        for (const Tree& tree : level.trees) {
            const Split* splits = level.splits.data() + tree.splits;
            std::size_t node = 0;
            // Splits are stored as a heap, with children at 2n + 1 and 2n + 2. With 3 splits,
            // going right twice visits 0, 2 and 6, and 6 − 3 = 3 picks the last of the 4 leaves.
            while (node < tree.splitCount) {
                const Split& s = splits[node];
                node = features[s.first] - features[s.second] > s.threshold ? 2 * node + 1 : 2 * node + 2;
            }
            chosen.push_back(leaves_.data() + tree.leaves + (node - tree.splitCount) * size);
        }
        float* out = &shape(0);
        for (std::size_t t = 0; t < chosen.size(); ++t) {
            if (t + kAhead < chosen.size()) {
                for (long i = 0; i < size; i += kLine) __builtin_prefetch(chosen[t + kAhead] + i);
            }
            const float* leaf = chosen[t];
            // Added in tree order, because float sums depend on the order and the result has to
            // match dlib's.
            for (long i = 0; i < size; ++i) out[i] += leaf[i];
        }
    }

    // Until here the shape is relative to the box, with (0, 0) and (1, 1) at opposite corners;
    // this maps it to image pixels.
    const dlib::point_transform_affine toImage = dlib::impl::unnormalizing_tform(box);
    std::vector<dlib::point> parts(static_cast<std::size_t>(size / 2));
    for (std::size_t i = 0; i < parts.size(); ++i) parts[i] = toImage(dlib::impl::location(shape, i));
    return dlib::full_object_detection(box, parts);
}

}  // namespace corvane
