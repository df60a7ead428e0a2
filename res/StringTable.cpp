/*
 * Keeps the main window's texts as rows of an id with an English and a Chinese UTF-8 string, and
 * looks them up by id and language. loadString walks the rows in table order and returns one
 * column of the first row whose id matches, or nullptr when none does. The rows cover part of ids
 * 101 to 140 and, beyond that range, ids 201 to 213 for messages and accessible names.
 */
#include "res/StringTable.h"

namespace kinetra {
namespace {

// Both texts point at string literals with static storage, so the pointers loadString returns stay
// valid for the whole run and need no freeing.
struct StringRow {
    int id;
    const char* english;
    const char* chinese;
};

// The texts the main window takes from its string table, by id. Ids of the range
// that are not listed have no text in either language.
constexpr StringRow kStrings[] = {
    {101, "About Kinetra(&A)...", "关于 Kinetra(&A)..."},
    {102, "Serial port open failed", "串口打开失败"},
    {103, "Open", "打开"},
    {104, "Close", "关闭"},
    {105, "Start", "开始"},
    {106, "Stop", "停止"},
    {107,
     "First, please select the corresponding serial port configuration parameters, and then click the OPEN "
     "button to connect data.",
     "选择连接设备的端口、波特率及校验位"},
    {108, "Select equipment addr, output mode and protocol used.", "选择设备地址、输出模式及所用协议"},
    {109,
     "Make changes to the device configuration, click the SAVE button after setting, and then power off and "
     "power cycle. please remember the configuration parameters after you changed!",
     "设置设备地址、波特率、输出频率（依据当前输出模式）等参数，设置结束请保存"},
    {110, "Save the data selection and select the corresponding save directory.",
     "选择保存目录，点击开始即可保存数据"},
    {111, "Data display area, can switch different pages", "数据曲线绘制区"},
    {112, "Device real-time data", "设备实时数据"},
    {113, "Serial data printing", "串口数据打印"},
    {114, "Answer-output", "问答输出"},
    {115, "Auto-output", "自动输出"},
    {119, "Generate picture", "截图"},
    {121, "Start drawing", "开始绘制"},
    {122, "Stop drawing", "停止绘制"},
    {123, "Show mouse", "显示鼠标"},
    {124, "Enable cross-hair cursor", "显示十字光标"},
    {125, "Enable X-axis ruler", "启用X轴卡尺"},
    {126, "Enable Y-axis ruler", "启用Y轴卡尺"},
    {127, "Enable abscissa axis", "启用横坐标轴"},
    {128, "Enable ordinates axis", "启用纵坐标轴"},
    {129, "Hide X data", "关闭X轴数据"},
    {130, "Hide Y data", "关闭Y轴数据"},
    {131, "Disable cross-hair cursor", "关闭十字光标"},
    {132, "Disable X-axis ruler", "关闭X轴卡尺"},
    {133, "Disable Y-axis ruler", "关闭Y轴卡尺"},
    {134, "Disable abscissa axis", "关闭横坐标轴"},
    {135, "Disable ordinates axis", "关闭纵坐标轴"},
    {136, "Show X data", "显示X轴数据"},
    {137, "Show Y data", "显示Y轴数据"},
    {138, "Operation successful !", "操作成功!!"},
    {139, "Show Z data", "显示Z轴数据"},
    {140, "Hide Z data", "关闭Z轴数据"},
    {201,
     "No permission to open {path}: it belongs to the group \"{group}\". Add your user to that group with "
     "\"sudo usermod -aG {group} $USER\", then log out and in again.",
     "没有打开 {path} 的权限：该设备属于用户组 \"{group}\"。请用命令 \"sudo usermod -aG {group} $USER\" "
     "将当前用户加入该组，然后注销并重新登录。"},
    {202, "Reason: {reason} ({path})", "原因：{reason}（{path}）"},
    {203, "Waiting for device...", "等待设备..."},
    {204,
     "The command could not be sent to the sensor: the line stayed busy or the port is not connected. Please "
     "press the button again.",
     "命令未能发送到设备：串口一直忙或未连接。请再按一次按钮。"},
    {205, "Chart", "图表"},
    {206, "Chart view: waveform or spectrum", "图表视图：波形或频谱"},
    {207, "Serial trace", "串口收发记录"},
    {208, "Values", "数值表"},
    {209, "Data file", "数据文件"},
    {210, "Set baud rate", "设置波特率"},
    {211, "Set output frequency", "设置输出频率"},
    {212, "Set address", "设置地址"},
    {213, "Set parity", "设置校验位"},
};

} // namespace

const char* loadString(int id, Language language) {
    // Each call scans the whole table in order, and the first row with the id wins. Any language
    // other than Chinese takes the English column: loadString(103, Language::English) gives
    // "Open", and with Language::Chinese it gives "打开".
    for (const StringRow& row : kStrings)
        if (row.id == id) return language == Language::Chinese ? row.chinese : row.english;
    // Reached for ids without a row, such as 116 or 141 within the range, or 0. Callers must check
    // for nullptr before using the text.
    return nullptr;
}

} // namespace kinetra
