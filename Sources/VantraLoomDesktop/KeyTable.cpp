#include "KeyTable.h"

#include <array>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace vld {
namespace {

constexpr std::array<unsigned long, 128> table = [] {
    std::array<unsigned long, 128> keys{};
    const unsigned long letters[] = {XK_a, XK_s, XK_d, XK_f, XK_h, XK_g, XK_z, XK_x, XK_c, XK_v};
    for (int i = 0; i < 10; ++i) {
        keys[i] = letters[i];
    }
    keys[11] = XK_b;
    keys[12] = XK_q;
    keys[13] = XK_w;
    keys[14] = XK_e;
    keys[15] = XK_r;
    keys[16] = XK_y;
    keys[17] = XK_t;
    keys[18] = XK_1;
    keys[19] = XK_2;
    keys[20] = XK_3;
    keys[21] = XK_4;
    keys[22] = XK_6;
    keys[23] = XK_5;
    keys[24] = XK_equal;
    keys[25] = XK_9;
    keys[26] = XK_7;
    keys[27] = XK_minus;
    keys[28] = XK_8;
    keys[29] = XK_0;
    keys[30] = XK_bracketright;
    keys[31] = XK_o;
    keys[32] = XK_u;
    keys[33] = XK_bracketleft;
    keys[34] = XK_i;
    keys[35] = XK_p;
    keys[36] = XK_Return;
    keys[37] = XK_l;
    keys[38] = XK_j;
    keys[39] = XK_apostrophe;
    keys[40] = XK_k;
    keys[41] = XK_semicolon;
    keys[42] = XK_backslash;
    keys[43] = XK_comma;
    keys[44] = XK_slash;
    keys[45] = XK_n;
    keys[46] = XK_m;
    keys[47] = XK_period;
    keys[48] = XK_Tab;
    keys[49] = XK_space;
    keys[50] = XK_grave;
    keys[51] = XK_BackSpace;
    keys[53] = XK_Escape;
    keys[54] = XK_Control_R; // right Command
    keys[55] = XK_Control_L; // Command
    keys[56] = XK_Shift_L;
    keys[57] = XK_Caps_Lock;
    keys[58] = XK_Alt_L; // Option
    keys[59] = XK_Control_L;
    keys[60] = XK_Shift_R;
    keys[61] = XK_Alt_R;
    keys[62] = XK_Control_R;
    keys[64] = XK_F17;
    keys[65] = XK_KP_Decimal;
    keys[67] = XK_KP_Multiply;
    keys[69] = XK_KP_Add;
    keys[71] = XK_Clear;
    keys[72] = XF86XK_AudioRaiseVolume;
    keys[73] = XF86XK_AudioLowerVolume;
    keys[74] = XF86XK_AudioMute;
    keys[75] = XK_KP_Divide;
    keys[76] = XK_KP_Enter;
    keys[78] = XK_KP_Subtract;
    keys[79] = XK_F18;
    keys[80] = XK_F19;
    keys[81] = XK_KP_Equal;
    const unsigned long keypad[] = {XK_KP_0, XK_KP_1, XK_KP_2, XK_KP_3, XK_KP_4, XK_KP_5, XK_KP_6, XK_KP_7};
    for (int i = 0; i < 8; ++i) {
        keys[82 + i] = keypad[i];
    }
    keys[90] = XK_F20;
    keys[91] = XK_KP_8;
    keys[92] = XK_KP_9;
    keys[96] = XK_F5;
    keys[97] = XK_F6;
    keys[98] = XK_F7;
    keys[99] = XK_F3;
    keys[100] = XK_F8;
    keys[101] = XK_F9;
    keys[103] = XK_F11;
    keys[105] = XK_F13;
    keys[106] = XK_F16;
    keys[107] = XK_F14;
    keys[109] = XK_F10;
    keys[111] = XK_F12;
    keys[113] = XK_F15;
    keys[114] = XK_Insert; // Help sits where PC keyboards have Insert
    keys[115] = XK_Home;
    keys[116] = XK_Page_Up;
    keys[117] = XK_Delete;
    keys[118] = XK_F4;
    keys[119] = XK_End;
    keys[120] = XK_F2;
    keys[121] = XK_Page_Down;
    keys[122] = XK_F1;
    keys[123] = XK_Left;
    keys[124] = XK_Right;
    keys[125] = XK_Down;
    keys[126] = XK_Up;
    return keys;
}();

} // namespace

unsigned long keysymForCode(int code) {
    return code >= 0 && code < 128 ? table[code] : 0;
}

} // namespace vld
