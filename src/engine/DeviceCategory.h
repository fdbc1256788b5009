#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/RawValue.h"

namespace corvane {

enum class DeviceCategory {
    phone,
    tablet,
    computer,
    watch,
    band,
    earphones,
    headphones,
    speaker,
    mouse,
    keyboard,
    gameController,
    tv,
    other,
};

inline constexpr std::array<DeviceCategory, 13> allDeviceCategories{
    DeviceCategory::phone, DeviceCategory::tablet,    DeviceCategory::computer,       DeviceCategory::watch,
    DeviceCategory::band,  DeviceCategory::earphones, DeviceCategory::headphones,     DeviceCategory::speaker,
    DeviceCategory::mouse, DeviceCategory::keyboard,  DeviceCategory::gameController, DeviceCategory::tv,
    DeviceCategory::other,
};

std::string_view rawValue(DeviceCategory category);
template <>
std::optional<DeviceCategory> fromRawValue<DeviceCategory>(std::string_view text);

// Icon name of the category (our icon set is keyed by these names).
std::string_view symbol(DeviceCategory category);
// English title; views pass it through translation with the context "DeviceCategory".
std::string_view title(DeviceCategory category);

struct DeviceCategoryKeywords {
    DeviceCategory category;
    std::vector<std::string_view> keywords;
};
// Name keywords by category, in matching order.
const std::vector<DeviceCategoryKeywords>& deviceCategoryKeywords();

// The keyword rule alone.
std::optional<DeviceCategory> categoryFromName(const std::optional<std::string>& name);
// The class-of-device rule alone; `minor` is the 6-bit minor class.
std::optional<DeviceCategory> categoryFromClass(std::uint32_t major, std::uint32_t minor);

// Stored as the raw text.
void to_json(nlohmann::json& j, DeviceCategory c);
void from_json(const nlohmann::json& j, DeviceCategory& c);

}  // namespace corvane
