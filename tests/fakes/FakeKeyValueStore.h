/*
 * Keeps values in a map of variants, so a read succeeds only for the kind last written under that
 * key. The setters go through one helper that counts writes; remove() bypasses it and is not
 * counted.
 */
#pragma once

#include <map>
#include <string>
#include <variant>

#include "app/ports/KeyValueStore.h"

namespace corvane {

// Stored values in memory, each remembering its kind like the real store.
class FakeKeyValueStore final : public KeyValueStore {
public:
    // A type of its own keeps bytes distinct from text in the variant: after setString(), data()
    // on the same key gives nullopt.
    struct Data {
        std::string bytes;
        bool operator==(const Data&) const = default;
    };
    using Value = std::variant<Data, bool, std::string>;

    std::optional<std::string> data(std::string_view key) const override {
        if (auto* v = find<Data>(key)) return v->bytes;
        return std::nullopt;
    }
    std::optional<bool> boolean(std::string_view key) const override {
        if (auto* v = find<bool>(key)) return *v;
        return std::nullopt;
    }
    std::optional<std::string> string(std::string_view key) const override {
        if (auto* v = find<std::string>(key)) return *v;
        return std::nullopt;
    }

    void setData(std::string_view key, std::string_view bytes) override { set(key, Data{std::string(bytes)}); }
    void setBool(std::string_view key, bool value) override { set(key, value); }
    void setString(std::string_view key, std::string_view value) override { set(key, std::string(value)); }
    void remove(std::string_view key) override { values.erase(std::string(key)); }
    void sync() override { ++syncCount; }
    std::optional<std::string> saveProblem() const override { return failing; }

    // The transparent comparator lets find() take a string_view without building a string.
    std::map<std::string, Value, std::less<>> values;
    // Why writes do not reach the disk; the values are kept in memory all the same, like the real one.
    std::optional<std::string> failing;
    int writeCount = 0;
    int syncCount = 0;

private:
    template <class T>
    const T* find(std::string_view key) const {
        auto it = values.find(key);
        // get_if gives null when the stored kind differs, so a wrong kind reads the same as a
        // missing key.
        return it == values.end() ? nullptr : std::get_if<T>(&it->second);
    }
    void set(std::string_view key, Value value) {
        ++writeCount;
        // Replaces the old value together with its kind.
        values.insert_or_assign(std::string(key), std::move(value));
    }
};

}  // namespace corvane
