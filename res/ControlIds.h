// Ids of the controls of dialog template 100 that the program's code names.
#pragma once

namespace kinetra {

inline constexpr int IDC_CHART = 1000;
inline constexpr int IDC_OPEN = 1001;       // Open/Close
inline constexpr int IDC_CHART_VIEW = 1002; // waveform / spectrum picture button
inline constexpr int IDC_COM = 1003;        // port list
inline constexpr int IDC_BAUD = 1004;       // port baud rate
inline constexpr int IDC_DEV_BAUD = 1005;   // device baud rate
inline constexpr int IDC_MODEL = 1006;
inline constexpr int IDC_SAVE = 1007;       // 68 protocol only
inline constexpr int IDC_START_STOP = 1008; // recording
inline constexpr int IDC_SET_BAUD = 1009;
inline constexpr int IDC_DEV_RATE = 1010; // output frequency
inline constexpr int IDC_SET_RATE = 1011;
inline constexpr int IDC_DEV_ADDR = 1012; // new address
inline constexpr int IDC_SET_ADDR = 1013;
inline constexpr int IDC_ADDR = 1014; // current address
inline constexpr int IDC_TRACE = 1015;
inline constexpr int IDC_BROWSE = 1016;
inline constexpr int IDC_PARITY = 1017; // port parity
inline constexpr int IDC_MODE = 1020;
inline constexpr int IDC_SET_PARITY = 1021; // Modbus only
inline constexpr int IDC_RATE = 1022;       // output rate label
inline constexpr int IDC_ERRORS = 1023;     // miscount label
inline constexpr int IDC_DEV_PARITY = 1024; // Modbus only
inline constexpr int IDC_PROTOCOL = 1025;
inline constexpr int IDC_CONNECT = 1026;
inline constexpr int IDC_COM_LABEL = 1035;      // "Com :" (English copy)
inline constexpr int IDC_COM_LABEL_CHINESE = 1; // the Chinese copy's "端口号:"
inline constexpr int IDC_MODE_LABEL = 1041;
inline constexpr int IDC_DRAW_LENGTH = 1052;
inline constexpr int IDC_UNIT_G = 1055;
inline constexpr int IDC_UNIT_MPS2 = 1057;
inline constexpr int IDC_LINK = 1058;
inline constexpr int IDC_VALUES = 1062;
inline constexpr int IDC_TOOLBAR_PLACE = 1070;
inline constexpr int IDC_DATA_FILE = 1073;
// The cursor readout below the chart.
inline constexpr int IDC_READOUT_X = 1075;      // cross-hair's X
inline constexpr int IDC_READOUT_Y = 1076;      // cross-hair's Y
inline constexpr int IDC_READOUT_X_DIFF = 1077; // from the vertical ruler
inline constexpr int IDC_READOUT_Y_DIFF = 1078; // from the horizontal ruler
// Help markers, each with its tip.
inline constexpr int IDC_HELP_PORT = 1088;
inline constexpr int IDC_HELP_DEVICE = 1089;
inline constexpr int IDC_HELP_BUS = 1090;
inline constexpr int IDC_HELP_SAVE = 1091;
inline constexpr int IDC_HELP_VALUES = 1092;
inline constexpr int IDC_HELP_TRACE = 1093;
inline constexpr int IDC_HELP_CHART = 1094;
inline constexpr int IDC_DEV_PARITY_LABEL = 1095;
inline constexpr int IDC_LANG_CHINESE = 1097;
inline constexpr int IDC_LANG_ENGLISH = 1098;
// Made by the window beside Open/Close, not by the template: the sensor search.
inline constexpr int IDC_FIND = 1099;

} // namespace kinetra
