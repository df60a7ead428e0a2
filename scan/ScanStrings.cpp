/*
 * Holds each search text in English and Chinese and turns an id into its text, with named marks
 * filled in. scanString finds the id's row in a fixed table and picks the column for the language.
 * fillScanString starts from that text and replaces each {key} mark with its value, one key after
 * another.
 */
#include "scan/ScanStrings.h"

namespace kinetra {

namespace {

// One text in both languages, found by its id.
struct Row {
    ScanText id;
    const char* english;
    const char* chinese;
};

// Rows are searched by id, so their order carries no meaning; an id without a row gives an empty
// text.
constexpr Row kRows[] = {
    {ScanText::FindButton, "Find", "查找"},
    {ScanText::FindButtonName, "Find the sensor", "查找传感器"},
    {ScanText::DialogTitle, "Find the sensor", "查找传感器"},
    {ScanText::Search, "Search", "搜索"},
    {ScanText::Cancel, "Cancel", "取消"},
    {ScanText::Use, "Use", "使用"},
    {ScanText::Close, "Close", "关闭"},
    {ScanText::FullScan, "Ask every address (slower)", "询问全部地址（较慢）"},
    {ScanText::Opening, "Opening {port}", "正在打开 {port}"},
    {ScanText::Listening, "{port}  {line}: listening", "{port}  {line}：监听"},
    {ScanText::Asking, "{port}  {line}: {protocol}, address {address}",
     "{port}  {line}：{protocol}，地址 {address}"},
    {ScanText::ProgressText, "{done} of {total}, at most {seconds} s left",
     "{done} / {total}，最多还需 {seconds} 秒"},
    {ScanText::ColumnPort, "Port", "端口"},
    {ScanText::ColumnBaud, "Baud", "波特率"},
    {ScanText::ColumnParity, "Parity", "校验位"},
    {ScanText::ColumnProtocol, "Protocol", "协议"},
    {ScanText::ColumnAddress, "Addr", "地址"},
    {ScanText::ColumnOutput, "Output", "输出"},
    {ScanText::ColumnModel, "Model", "型号"},
    {ScanText::StreamingAt, "Auto-output {rate} Hz", "自动输出 {rate} Hz"},
    {ScanText::Polled, "Answer-output", "问答输出"},
    {ScanText::NothingFound, "No sensor found.", "未找到传感器。"},
    {ScanText::FoundCount, "Sensors found: {count}.", "找到的传感器：{count} 个。"},
    {ScanText::PortBusy, "{port} is used by another program: skipped.", "{port} 被其他程序占用，已跳过。"},
    {ScanText::PortNotOpened, "{port} did not open: {reason}", "{port} 无法打开：{reason}"},
    {ScanText::Cancelled, "Search cancelled.", "搜索已取消。"},
    {ScanText::OfferText, "The sensor does not answer at these settings. Search the serial ports for it?",
     "传感器在当前设置下没有应答。是否在串口上搜索传感器？"},
    {ScanText::OfferCaption, "Find the sensor", "查找传感器"},
    {ScanText::ModelOr, " or ", " 或 "},
    {ScanText::ProgressName, "Search progress", "搜索进度"},
    {ScanText::StatusName, "Being tried", "正在尝试"},
    {ScanText::FoundListName, "Sensors found", "找到的传感器"},
};

} // namespace

const char* scanString(ScanText id, Language language) {
    // A linear search over the table; any language other than English gets the Chinese column.
    for (const Row& r : kRows)
        if (r.id == id) return language == Language::English ? r.english : r.chinese;
    return "";
}

std::string fillScanString(ScanText id, Language language,
                           const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out = scanString(id, language);
    // A key absent from the text changes nothing, and a mark with no value stays as it is.
    for (const auto& [key, value] : values) {
        const std::string mark = "{" + key + "}";
        // The search resumes just past the inserted value, so a value that holds its own mark is
        // not expanded again; "Opening {port}" with port "P1" becomes "Opening P1".
        for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + value.size()))
            out.replace(at, mark.size(), value);
    }
    return out;
}

} // namespace kinetra
