/*
 * Translates between X keysyms and Carbon virtual key codes with one table searched in both
 * directions. On the way to a key code, a keysym is first reduced to what its key types without
 * Shift, so the table needs one entry per key. The way back therefore gives the unshifted keysym,
 * which the shortcut recorder relies on to label a key. The XK_ macros must be defined before the
 * include, as they select the groups of names it declares.
 */
#include "support/CarbonKeys.h"

#define XK_MISCELLANY
#define XK_LATIN1
#define XK_XKB_KEYS
#include <X11/keysymdef.h>

#include <utility>

namespace corvane {
namespace {

// Pairs of Carbon key code and keysym. Each code and each keysym occurs once, so both searches
// have a single answer; with a duplicate, the earlier row would win.
constexpr std::pair<std::uint32_t, std::uint32_t> kTable[] = {
    {0, XK_a},           {1, XK_s},           {2, XK_d},          {3, XK_f},          {4, XK_h},
    {5, XK_g},           {6, XK_z},           {7, XK_x},          {8, XK_c},          {9, XK_v},
    {10, XK_section},    {11, XK_b},          {12, XK_q},         {13, XK_w},         {14, XK_e},
    {15, XK_r},          {16, XK_y},          {17, XK_t},         {18, XK_1},         {19, XK_2},
    {20, XK_3},          {21, XK_4},          {22, XK_6},         {23, XK_5},         {24, XK_equal},
    {25, XK_9},          {26, XK_7},          {27, XK_minus},     {28, XK_8},         {29, XK_0},
    {30, XK_bracketright}, {31, XK_o},        {32, XK_u},         {33, XK_bracketleft}, {34, XK_i},
    {35, XK_p},          {36, XK_Return},     {37, XK_l},         {38, XK_j},         {39, XK_apostrophe},
    {40, XK_k},          {41, XK_semicolon},  {42, XK_backslash}, {43, XK_comma},     {44, XK_slash},
    {45, XK_n},          {46, XK_m},          {47, XK_period},    {48, XK_Tab},       {49, XK_space},
    {50, XK_grave},      {51, XK_BackSpace},  {53, XK_Escape},    {64, XK_F17},       {65, XK_KP_Decimal},
    {67, XK_KP_Multiply}, {69, XK_KP_Add},    {71, XK_Clear},     {75, XK_KP_Divide}, {76, XK_KP_Enter},
    {78, XK_KP_Subtract}, {79, XK_F18},       {80, XK_F19},       {81, XK_KP_Equal},  {82, XK_KP_0},
    {83, XK_KP_1},       {84, XK_KP_2},       {85, XK_KP_3},      {86, XK_KP_4},      {87, XK_KP_5},
    {88, XK_KP_6},       {89, XK_KP_7},       {90, XK_F20},       {91, XK_KP_8},      {92, XK_KP_9},
    {96, XK_F5},         {97, XK_F6},         {98, XK_F7},        {99, XK_F3},        {100, XK_F8},
    {101, XK_F9},        {103, XK_F11},       {105, XK_F13},      {106, XK_F16},      {107, XK_F14},
    {109, XK_F10},       {111, XK_F12},       {113, XK_F15},      {114, XK_Help},     {115, XK_Home},
    {116, XK_Prior},     {117, XK_Delete},    {118, XK_F4},       {119, XK_End},      {120, XK_F2},
    {121, XK_Next},      {122, XK_F1},        {123, XK_Left},     {124, XK_Right},    {125, XK_Down},
    {126, XK_Up},
};

// Shifted symbols of the US layout and the unshifted symbol on the same key.
constexpr std::pair<std::uint32_t, std::uint32_t> kShifted[] = {
    {XK_exclam, XK_1},       {XK_at, XK_2},           {XK_numbersign, XK_3}, {XK_dollar, XK_4},
    {XK_percent, XK_5},      {XK_asciicircum, XK_6},  {XK_ampersand, XK_7},  {XK_asterisk, XK_8},
    {XK_parenleft, XK_9},    {XK_parenright, XK_0},   {XK_underscore, XK_minus}, {XK_plus, XK_equal},
    {XK_braceleft, XK_bracketleft}, {XK_braceright, XK_bracketright}, {XK_bar, XK_backslash},
    {XK_colon, XK_semicolon}, {XK_quotedbl, XK_apostrophe}, {XK_less, XK_comma}, {XK_greater, XK_period},
    {XK_question, XK_slash}, {XK_asciitilde, XK_grave}, {XK_ISO_Left_Tab, XK_Tab},
};

}  // namespace

// Key code 0 is a valid result (the A key), so callers must test whether there is a value, not
// whether it is zero.
std::optional<std::uint32_t> carbonKeyCodeForKeysym(std::uint32_t keysym) {
    // Letters have no rows in kShifted; the fixed distance between the cases folds them, XK_A
    // (0x41) to XK_a (0x61).
    if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
    // XK_exclam becomes XK_1 and then yields 18. The loop may run on after a match because no base
    // symbol is itself listed as shifted, so nothing is mapped twice. Keypad keys have keysyms of
    // their own: XK_plus ends at 24, XK_KP_Add at 69.
    for (const auto& [shifted, base] : kShifted) {
        if (shifted == keysym) keysym = base;
    }
    for (const auto& [carbon, sym] : kTable) {
        if (sym == keysym) return carbon;
    }
    // Keys without a row end here, such as XK_KP_Home, which the keypad sends with Num Lock off;
    // the recorder refuses such a press.
    return std::nullopt;
}

// Not an exact inverse: XK_exclam gives 18, and 18 gives XK_1. Codes absent from the table, such
// as 52, give no value.
std::optional<std::uint32_t> keysymForCarbonKeyCode(std::uint32_t keyCode) {
    for (const auto& [carbon, keysym] : kTable) {
        if (carbon == keyCode) return keysym;
    }
    return std::nullopt;
}

}  // namespace corvane
